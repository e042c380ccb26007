#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need.
# Quick when everything is there already.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  libsystemd-dev
  libldap-dev libsasl2-dev libpam0g-dev slapd ldap-utils libpam-wrapper libnss-wrapper
  qt6-base-dev
  python3 python3-pytest python3-serial
  telnet netcat-openbsd socat procps
  unixodbc unixodbc-dev odbc-postgresql libsqliteodbc postgresql sqlite3
  ckermit gensio-bin inetutils-telnet
  man-db groff-base
  librsvg2-bin dpkg-dev file lintian desktop-file-utils
  libmicrohttpd-dev python3-prometheus-client jq
  ser2net
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends "${missing[@]}" || {
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}
