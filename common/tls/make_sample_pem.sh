#!/bin/sh
# Makes sample.pem: a self-signed certificate (CN "Quorin Server", RSA 2048, 10 years)
# followed by its key, encrypted with AES-256 under the default certificate password.
# The password reaches openssl on its standard input, never on a command line.
# Usage: make-sample-pem <file>. The file appears in one step, readable by its owner only.
set -eu
[ $# -eq 1 ] || { echo "usage: ${0##*/} <file>" >&2; exit 2; }
out="$1"
password=qindralu

case "$out" in
*/*) dir="${out%/*}" ;;
*) dir=. ;;
esac
umask 077
work=$(mktemp -d "${dir:-/}/.sample-pem.XXXXXX")
trap 'rm -rf "$work"' EXIT

printf '%s\n' "$password" | openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
    -aes-256-cbc -pass stdin -out "$work/key.pem" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
printf '%s\n' "$password" | openssl req -new -x509 -key "$work/key.pem" -passin stdin \
    -subj "/CN=Quorin Server" -days 3650 -sha256 -out "$work/cert.pem" 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
cat "$work/cert.pem" "$work/key.pem" >"$work/sample.pem"
mv "$work/sample.pem" "$out"
