#!/usr/bin/env bash
# Builds the server and runs it in the foreground on a working default: a local
# data folder (./var), a virtual modem on a pseudo-terminal as COM1 of pool POOL1,
# listening on TCP 6000. Try it with: telnet localhost 6000, then ATI.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$top/build"

bin="$top/build/bin"
export QUORIN_DATA_DIR="${QUORIN_DATA_DIR:-$top/var}"
mkdir -p "$QUORIN_DATA_DIR/Logs"

# The virtual modem: a pty that answers AT commands; its slave path becomes COM1.
link="$QUORIN_DATA_DIR/vmodem-COM1"
"$bin/quorin-vmodem" --link "$link" --transcript "$QUORIN_DATA_DIR/vmodem-COM1.transcript" \
  >/dev/null &
vmodem_pid=$!
trap 'kill "$vmodem_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do [ -e "$link" ] && break; sleep 0.1; done
[ -e "$link" ] || { echo "run.sh: the virtual modem did not start" >&2; exit 1; }

# The port map names the modem COM1 (rewritten each run: the pty path changes).
printf '[SERIALCOMM]\r\n%s=COM1\r\n' "$link" > "$QUORIN_DATA_DIR/ComPorts.ini"

# A first Server.ini with one pool holding COM1; an existing one is kept as it is.
# Pool names in upper case, as the monitor stores them: its first OK keeps the name.
ini="$QUORIN_DATA_DIR/Server.ini"
if [ ! -s "$ini" ]; then
  cat > "$ini" <<INI
[TCPIP]
IPPortNumber=6000
[LOG]
Enable ASCII Logging=1
Path=$QUORIN_DATA_DIR/Logs
[Pool1]
Name=POOL1
Desc=Virtual modem demo pool
Auth=0
1=COM1
INI
fi

echo "Quorin Server: data folder $QUORIN_DATA_DIR, logs in $QUORIN_DATA_DIR/Logs"
echo "Connect with: telnet localhost 6000   (then type ATI)   -- Ctrl+C stops the server"
"$bin/QuorinSvc" &
svc_pid=$!
trap 'kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; kill "$vmodem_pid" 2>/dev/null || true' EXIT INT TERM
wait "$svc_pid"
