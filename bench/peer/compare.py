#!/usr/bin/python3
"""QuorinSvc (default and GatherDelay=0) against ser2net, in one run.

Each round runs the three targets one after the other with the same harness
(run.sh beside this file), so a loaded machine weighs on all three alike; the
table shows the median over the rounds and each QuorinSvc figure's ratio to
ser2net's. ser2net is set up for speed: Telnet, 64 KiB buffers, chardelay off,
TCP_NODELAY.

    /usr/bin/python3 bench/peer/compare.py [--rounds 3] [--quorin build/bin/QuorinSvc]
                                           [harness options, e.g. --idle 5 -m 8388608]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

SER2NET = ["--ser2net-options",
           "chardelay: false;dev-to-net-bufsize: 65536;net-to-dev-bufsize: 65536",
           "--ser2net-tcp", "tcp(nodelay)", "ser2net-telnet"]

# name, path in the harness output, unit, True when more is better
FIGURES = [
    ("echo throughput (MB/s each way)", ("throughput", "rx_MBps"), True),
    ("echo throughput, 25% 0xFF (MB/s)", ("throughput_ff", "rx_MBps"), True),
    ("16-byte round trip p50 (us)", ("latency", "p50_us"), False),
    ("16-byte round trip p99 (us)", ("latency", "p99_us"), False),
    ("8 connections, round trips/s", ("connections", "rt_per_s"), True),
    ("set-up of a Telnet client p50 (us)", ("setup", "p50_us"), False),
    ("idle, ctx switches / conn / s", ("idle", "ctxsw_per_conn_s"), False),
    ("idle, CPU ms / conn / s", ("idle", "cpu_ms_per_conn_s"), False),
    ("idle above the idle base, ctx switches / conn / s", ("idle_net", "ctxsw"), False),
    ("idle above the idle base, CPU ms / conn / s", ("idle_net", "cpu_ms"), False),
    ("idle base (no connections), ctx switches / s", ("idle_base_rate", "ctxsw"), False),
    ("peak RSS (kB)", ("server_peak_rss_kb",), False),
]


def add_idle_net(out):
    """What the open connections add to the server's own idle wake-ups."""
    idle, base = out.get("idle"), out.get("idle_base")
    if not isinstance(idle, dict) or not isinstance(base, dict):
        return out
    try:
        n, t, tb = idle["conns"], idle["seconds"], base["seconds"]
        out["idle_net"] = {
            "ctxsw": (idle["server_ctxsw"] - base["server_ctxsw"] * t / tb) / n / t,
            "cpu_ms": (idle["server_cpu_ms"] - base["server_cpu_ms"] * t / tb) / n / t}
        out["idle_base_rate"] = {"ctxsw": base["server_ctxsw"] / tb}
    except (KeyError, TypeError, ZeroDivisionError):
        pass
    return out


def run(target_args, harness, env=None):
    cmd = [os.path.join(HERE, "run.sh")] + harness + target_args
    p = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=1800)
    try:
        return json.loads(p.stdout)
    except json.JSONDecodeError:
        sys.stderr.write(p.stderr[-2000:])
        return {"ok": False}


def pick(result, path):
    v = result
    for k in path:
        if not isinstance(v, dict) or k not in v:
            return None
        v = v[k]
    return v


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quorin", default=os.path.join(ROOT, "build", "bin", "QuorinSvc"))
    ap.add_argument("--json", help="also write every run's output here")
    ap.add_argument("--from-json", help="print the table of an earlier --json file, run nothing")
    a, harness = ap.parse_known_args()
    quorin_cmd = "cmd:QUORIN_BIN=%s %s" % (os.path.abspath(a.quorin),
                                           os.path.join(HERE, "quorin-target.sh"))
    targets = [
        ("QuorinSvc", [quorin_cmd], {}),
        ("QuorinSvc GatherDelay=0", [quorin_cmd], {"QUORIN_GATHER": "0"}),
        ("ser2net", SER2NET, {}),
    ]
    results = {name: [] for name, _, _ in targets}
    if a.from_json:
        with open(a.from_json) as f:
            results = json.load(f)
        a.rounds = 0
    for r in range(a.rounds):
        for name, args, extra in targets:
            env = dict(os.environ, **extra)
            if not extra:
                env.pop("QUORIN_GATHER", None)
            out = run(args, harness, env)
            results[name].append(out)
            print("round %d %-24s ok=%s" % (r + 1, name, out.get("ok")), file=sys.stderr)
    for runs in results.values():
        for o in runs:
            add_idle_net(o)
    rounds = max(len(v) for v in results.values())
    if a.json and not a.from_json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)

    def med(name, path):
        vals = [v for v in (pick(o, path) for o in results[name]) if isinstance(v, (int, float))]
        return statistics.median(vals) if vals else None

    names = [t[0] for t in targets]
    print("| figure | %s | %s (ratio) | %s (ratio) |" % ("ser2net", names[0], names[1]))
    print("|---|---|---|---|")
    for label, path, _more in FIGURES:
        base = med("ser2net", path)
        cells = []
        for n in names[:2]:
            v = med(n, path)
            if v is None:
                cells.append("-")
            elif base:
                cells.append("%.4g (%.2fx)" % (v, v / base))
            else:
                cells.append("%.4g" % v)
        print("| %s | %s | %s | %s |" % (label, "-" if base is None else "%.4g" % base, *cells))
    ok = all(o.get("ok") for runs in results.values() for o in runs)
    print("\nall runs ok: %s; rounds: %d; ratio = QuorinSvc / ser2net" % (ok, rounds))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
