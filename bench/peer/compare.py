#!/usr/bin/python3
"""QuorinSvc (default and GatherDelay=0) against ser2net, in one run.

Each round runs the three targets one after the other with the same harness
(run.sh beside this file), the order turning by one each round, so a loaded
machine weighs on all three alike; the table shows the median over the rounds,
each QuorinSvc figure's ratio to ser2net's of the same round (median and range)
and the goal beside it. ser2net is set up for speed: Telnet, 64 KiB buffers,
chardelay off, TCP_NODELAY. Each run ends with the memory figure: a fresh server
with --mem-conns ports, one open Telnet connection on each.

    /usr/bin/python3 bench/peer/compare.py [--rounds 3] [--quorin build/bin/QuorinSvc]
                                           [--mem-conns 2000] [--json FILE | --from-json FILE]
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

SER2NET_OPTIONS = "chardelay: false;dev-to-net-bufsize: 65536;net-to-dev-bufsize: 65536"
SER2NET_TCP = "tcp(nodelay)"
SER2NET = ["--ser2net-options", SER2NET_OPTIONS, "--ser2net-tcp", SER2NET_TCP, "ser2net-telnet"]

def char_time_ms(line):
    """The default gathering pause's character time: 9 characters (8 data bits) with start and
    stop bits, in whole ms; 0 outside 4..8 data bits or 110..230400 baud."""
    if not line:
        return None
    d, baud, stop = line.get("data_bits"), line.get("baud"), line.get("stop_bits")
    if not d or not 4 <= d <= 8 or not baud or not 110 <= baud <= 230400:
        return 0
    k = int(8.0 / d * 9.0)
    bits = (d + 2) * k + (k if stop == 2 else 0)
    return bits * 1000 // baud


def gather_pause_ms(out):
    """The pause of the default rule on the harness's line: one character time, at least 4 ms."""
    ct = char_time_ms(out.get("line"))
    return None if ct is None else max(4, ct)


def rt_minus_pause(out):
    p50, pause = pick(out, ("latency", "p50_us")), gather_pause_ms(out)
    return None if p50 is None or pause is None else p50 - pause * 1000


def per_second(path, seconds_path):
    def get(out):
        v, t = pick(out, path), pick(out, seconds_path)
        return v / t if isinstance(v, (int, float)) and t else None
    return get


OFF, DEFAULT = "QuorinSvc GatherDelay=0", "QuorinSvc"


def goal(col, text, ratio=None, value=None, every=False, only=False):
    """A goal for column col: ratio / value as (op, limit); every: each round's ratio;
    only: the figure has a meaning in that column alone."""
    return {"col": col, "text": text, "ratio": ratio, "value": value, "every": every,
            "only": only}


# label, where in a run's output (a path or a function), goal (None: no goal of its own)
FIGURES = [
    ("echo throughput (MB/s each way)", ("throughput", "rx_MBps"),
     goal(OFF, ">= 2x (off)", ratio=(">=", 2))),
    ("echo throughput, 25% 0xFF (MB/s)", ("throughput_ff", "rx_MBps"), None),
    ("16-byte round trip p50 (us)", ("latency", "p50_us"),
     goal(OFF, "<= 0.7x in every run (off)", ratio=("<=", 0.7), every=True)),
    ("16-byte round trip p99 (us)", ("latency", "p99_us"), None),
    ("8 connections, round trips/s", ("connections", "rt_per_s"),
     goal(OFF, ">= 1.5x in every run (off)", ratio=(">=", 1.5), every=True)),
    ("set-up of a Telnet client p50 (us)", ("setup", "p50_us"),
     goal(OFF, "<= 0.8x (off)", ratio=("<=", 0.8))),
    ("idle, ctx switches / conn / s (harness)", ("idle", "ctxsw_per_conn_s"), None),
    ("idle, CPU ms / conn / s (harness)", ("idle", "cpu_ms_per_conn_s"), None),
    ("idle above the idle base, ctx switches / conn / s", ("idle_net", "ctxsw"), None),
    ("idle above the idle base, CPU ms / conn / s", ("idle_net", "cpu_ms"),
     goal(OFF, "<= 1x and <= 0.015 (off)", ratio=("<=", 1), value=("<=", 0.015))),
    ("idle, whole server, 8 connections, CPU ms / s",
     per_second(("idle", "server_cpu_ms"), ("idle", "seconds")),
     goal(OFF, "<= 1x (off)", ratio=("<=", 1))),
    ("idle base (no connections), CPU ms / s",
     per_second(("idle_base", "server_cpu_ms"), ("idle_base", "seconds")), None),
    ("idle base (no connections), ctx switches / s", ("idle_base_rate", "ctxsw"), None),
    ("peak RSS with 8 connections (kB)", ("server_peak_rss_kb",),
     goal(OFF, "<= 1.5x (off)", ratio=("<=", 1.5))),
    ("memory per connection at 2,000 (kB)", ("mem", "kb_per_conn"),
     goal(OFF, "<= 24 kB (off)", value=("<=", 24))),
    ("RSS of that server with no connection (kB)", ("mem", "rss_before_kb"), None),
    ("RSS of that server with 2,000 connections (kB)", ("mem", "rss_held_kb"), None),
    ("threads with 2,000 connections", ("mem", "threads_held"), None),
    ("idle, whole server, 2,000 connections, CPU ms / conn / s",
     ("mem", "idle_cpu_ms_per_conn_s"), None),
    ("default gathering: round trip p50 minus its pause (us)", rt_minus_pause,
     goal(DEFAULT, "<= 300 us (default)", value=("<=", 300), only=True)),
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
    if callable(path):
        return path(result)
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
    ap.add_argument("--baseline", help="another QuorinSvc (an earlier build) run in the same rounds, "
                    "in both modes, for a before/after table")
    ap.add_argument("--mem-conns", type=int, default=2000,
                    help="connections of the memory-per-connection figure (0: skip it)")
    a, harness = ap.parse_known_args()
    if a.mem_conns:
        harness = harness + ["--mem-conns", str(a.mem_conns)]
    quorin_cmd = "cmd:QUORIN_BIN=%s %s" % (os.path.abspath(a.quorin),
                                           os.path.join(HERE, "quorin-target.sh"))
    targets = [
        ("QuorinSvc", [quorin_cmd], {}),
        ("QuorinSvc GatherDelay=0", [quorin_cmd], {"QUORIN_GATHER": "0"}),
        ("ser2net", SER2NET, {}),
    ]
    if a.baseline:
        base_cmd = "cmd:QUORIN_BIN=%s %s" % (os.path.abspath(a.baseline),
                                             os.path.join(HERE, "quorin-target.sh"))
        targets += [("baseline", [base_cmd], {}),
                    ("baseline GatherDelay=0", [base_cmd], {"QUORIN_GATHER": "0"})]
    results = {name: [] for name, _, _ in targets}
    if a.from_json:
        with open(a.from_json) as f:
            results.update(json.load(f))
        a.rounds = 0
    for r in range(a.rounds):
        for name, args, extra in targets[r % len(targets):] + targets[:r % len(targets)]:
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

    def values(name, path):
        return [pick(o, path) for o in results.get(name, [])]

    def med(vals):
        vals = [v for v in vals if isinstance(v, (int, float))]
        return statistics.median(vals) if vals else None

    def ratios(name, path):
        """Each round's figure over ser2net's of the same round."""
        return [v / b for v, b in zip(values(name, path), values("ser2net", path))
                if isinstance(v, (int, float)) and isinstance(b, (int, float)) and b]

    def holds(op, x, limit):
        return x <= limit if op == "<=" else x >= limit

    def met(g, path):
        if not g:
            return ""
        v, rs = med(values(g["col"], path)), ratios(g["col"], path)
        checks = []
        if g["value"]:
            checks.append(v is not None and holds(g["value"][0], v, g["value"][1]))
        if g["ratio"]:
            pool = rs if g["every"] else ([statistics.median(rs)] if rs else [])
            checks.append(bool(pool) and all(holds(g["ratio"][0], r, g["ratio"][1]) for r in pool))
        return "yes" if checks and all(checks) else "no"

    names = [t[0] for t in targets if t[0] != "ser2net"]
    print("| figure | ser2net | %s | goal | met |" % " | ".join("%s (ratio)" % n for n in names))
    print("|---|---|%s---|---|" % ("---|" * len(names)))
    mem_n = next((o["mem"]["conns"] for runs in results.values() for o in runs
                  if isinstance(o.get("mem"), dict) and "conns" in o["mem"]), 2000)
    for label, path, g in FIGURES:
        label = label.replace("2,000", "{:,}".format(mem_n))
        only = g["col"] if g and g["only"] else None
        base = None if only else med(values("ser2net", path))
        cells = []
        for n in names:
            v, rs = med(values(n, path)), [] if only else ratios(n, path)
            if only and n != only:
                cells.append("-")
            elif v is None:
                cells.append("-")
            elif rs:
                spread = " %.2f-%.2f" % (min(rs), max(rs)) if len(rs) > 1 else ""
                cells.append("%.4g (%.2fx%s)" % (v, statistics.median(rs), spread))
            else:
                cells.append("%.4g" % v)
        print("| %s | %s | %s | %s | %s |" % (
            label, "-" if base is None else "%.4g" % base, " | ".join(cells),
            g["text"] if g else "", met(g, path)))
    pauses = sorted({gather_pause_ms(o) for o in results.get(names[0], [])} - {None})
    lines = [o.get("line") for o in results.get(names[0], []) if o.get("line")]
    if lines:
        print("\nQuorinSvc's line: %(baud)s baud, %(data_bits)s data bits, %(stop_bits)s stop bit(s);"
              % lines[0] + " the default gathering pause: %s ms" % "/".join(map(str, pauses)))
    ok = all(o.get("ok") for runs in results.values() for o in runs)
    print("all runs ok: %s; rounds: %d; ratio = QuorinSvc / ser2net, median of the rounds' "
          "ratios and their range" % (ok, rounds))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
