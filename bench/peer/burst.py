#!/usr/bin/python3
"""Opens N connections at once to a server and holds them: how many got a first
byte, how long that took (p50/p99/max), how many the server closed, how many
failed to connect. One JSON line out.

    /usr/bin/python3 bench/peer/burst.py [--port 6000] [--conns 2000] [--hold 5]
"""
import argparse
import json
import selectors
import socket
import statistics
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=6000)
    ap.add_argument("--conns", type=int, default=2000)
    ap.add_argument("--hold", type=float, default=5.0)
    a = ap.parse_args()
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    socks, failed = {}, 0
    for _ in range(a.conns):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect_ex(("127.0.0.1", a.port))
        except OSError:
            failed += 1
            s.close()
            continue
        socks[s] = None
        sel.register(s, selectors.EVENT_READ)
    first, closed, reset = [], 0, 0
    deadline = start + a.hold
    while time.monotonic() < deadline and sel.get_map():
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except (ConnectionResetError, ConnectionRefusedError):
                reset += 1
                data = b""
            if socks[s] is None and data:
                socks[s] = time.monotonic() - start
                first.append(socks[s])
            if not data:
                closed += 1
                sel.unregister(s)
    never = sum(1 for v in socks.values() if v is None)
    first.sort()
    out = {"conns": a.conns, "connect_failed": failed, "got_first_byte": len(first),
           "never_answered": never, "closed_by_server": closed, "reset": reset,
           "first_byte_p50_ms": round(statistics.median(first) * 1000, 1) if first else None,
           "first_byte_p99_ms": round(first[int(len(first) * 0.99) - 1] * 1000, 1) if first else None,
           "first_byte_max_ms": round(first[-1] * 1000, 1) if first else None}
    for s in socks:
        s.close()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
