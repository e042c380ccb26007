#!/usr/bin/python3
"""System calls of the server per Telnet set-up (strace -c), QuorinSvc against ser2net.

Each target serves 8 echoing ptys; strace follows the server (every thread) while
loadclient does --reps set-ups (connect, Telnet answers, probe echo, close), then
prints the calls per set-up, the most frequent first. The server's own idle work
in that time (the 1 s heartbeat) is counted too.

    /usr/bin/python3 bench/peer/setup_syscalls.py [--reps 50] [--quorin build/bin/QuorinSvc]
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import compare
import driver

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def count(args, target, gather, reps, tmp):
    opts = argparse.Namespace(port=args.port, stride=0 if target.startswith("cmd:") else 1,
                              target=target, ser2net_tcp=compare.SER2NET_TCP,
                              ser2net_options=compare.SER2NET_OPTIONS)
    dev, ttys = driver.start_devices(8, echo_pty=os.path.join(args.bin, "echo_pty"))
    srv = log = None
    env_gather = {"QUORIN_GATHER": gather} if gather is not None else {}
    try:
        srv, log, pid = driver.start_server(opts, tmp, ttys, env_gather)
        time.sleep(1.0)
        out = os.path.join(tmp, "strace.txt")
        st = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(pid)],
                              stderr=subprocess.DEVNULL)
        time.sleep(1.0)         # strace attached to every thread
        subprocess.run([os.path.join(args.bin, "loadclient"), "-p", str(args.port), "-n", "answer",
                        "-r", str(reps), "-T", "120", "setup"], capture_output=True, timeout=180)
        time.sleep(0.5)
        st.send_signal(signal.SIGINT)
        st.wait(timeout=30)
        calls = {}
        for line in open(out):
            f = line.split()
            if len(f) >= 5 and re.fullmatch(r"[\d.]+", f[0]) and f[-1] != "total":
                calls[f[-1]] = int(f[3])
        return calls
    finally:
        driver.stop((driver.descendants(srv.pid)[::-1] if srv else []) + [dev.pid])
        dev.stdin.close()
        if log:
            log.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=50)
    ap.add_argument("--port", type=int, default=7500)
    ap.add_argument("--quorin", default=os.path.join(ROOT, "build", "bin", "QuorinSvc"))
    args = ap.parse_args()
    args.bin = subprocess.run([os.path.join(HERE, "build-tools.sh")], check=True,
                              capture_output=True, text=True).stdout.strip()
    quorin = "cmd:QUORIN_BIN=%s %s" % (os.path.abspath(args.quorin),
                                       os.path.join(HERE, "quorin-target.sh"))
    targets = [("QuorinSvc", quorin, None), ("QuorinSvc GatherDelay=0", quorin, "0"),
               ("ser2net", "ser2net-telnet", None)]
    results = {}
    with tempfile.TemporaryDirectory(prefix="syscalls.") as tmp:
        for name, target, gather in targets:
            results[name] = count(args, target, gather, args.reps, tmp)
    names = sorted({k for c in results.values() for k in c},
                   key=lambda k: -max(c.get(k, 0) for c in results.values()))
    print("| system call, per set-up | %s |" % " | ".join(results))
    print("|---|%s" % ("---|" * len(results)))
    print("| all | %s |" % " | ".join("%.1f" % (sum(c.values()) / args.reps)
                                     for c in results.values()))
    for k in names[:30]:
        print("| %s | %s |" % (k, " | ".join("%.1f" % (c.get(k, 0) / args.reps)
                                            for c in results.values())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
