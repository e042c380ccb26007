#!/usr/bin/env bash
# Builds the harness's C tools (echo_pty, loadclient, houseclient, epoll_relay) when their sources are newer,
# beside this script or in a scratch folder when it is read-only; prints that folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$here; [ -w "$here" ] || bin=${TMPDIR:-/tmp}/peer-bench-bin
mkdir -p "$bin"
for t in echo_pty loadclient houseclient epoll_relay; do
    if [ ! -x "$bin/$t" ] || [ "$here/$t.c" -nt "$bin/$t" ] || [ "$here/telnet_peer.h" -nt "$bin/$t" ]; then
        cc -O2 -Wall -Wextra -pthread -o "$bin/$t" "$here/$t.c" >&2
    fi
done
echo "$bin"
