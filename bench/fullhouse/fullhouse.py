#!/usr/bin/python3
"""The full house: every port of the largest configuration relaying at once.

QuorinSvc with --pools pools (BENCH1, BENCH2, ...) of --ports ports each, every
port a pty behind an echoing device (bench/peer/echo_pty, one process for all);
one Telnet client per port (bench/peer/houseclient, one epoll thread) asks for
its pool, gets a port and then does round trips of --len bytes, all clients at
once, for --seconds. Prints: clients that got a port, refused or failed ones,
wrong bytes, aggregate round trips/s and bytes/s, p50/p99 round trip, and the
server's memory (RSS), threads and descriptors at rest, with every client
connected, and at their peak while relaying, per connection.

It raises the system limits the size needs (pty count, open files, threads,
process ids, memory maps) for the run, says what it changed, and puts the
sysctls back at the end. Needs root for those; loopback only.

    /usr/bin/python3 bench/fullhouse/fullhouse.py                  # 16 x 256 = 4,096 ports
    /usr/bin/python3 bench/fullhouse/fullhouse.py --pools 2 --ports 16 --seconds 5
"""
import argparse
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PEER = os.path.join(ROOT, "bench", "peer")
sys.path.insert(0, PEER)
import compare  # noqa: E402  (ser2net's tuned settings)
import driver  # noqa: E402  (descendants, stop, status_of, listening_inode, ser2net_config)


def read_int(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


class Limits:
    """Raises sysctls to at least a value and remembers the old ones."""

    def __init__(self):
        self.changed, self.old = [], {}

    def at_least(self, path, want):
        have = read_int(path)
        if have is None or have >= want:
            return
        try:
            with open(path, "w") as f:
                f.write(str(want))
        except OSError as e:
            self.changed.append("%s: %d, could not raise to %d (%s)" % (path, have, want, e))
            return
        self.old[path] = have
        self.changed.append("%s: %d -> %d" % (path, have, want))

    def nofile(self, want):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft >= want:
            return
        new_hard = max(hard, want)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, new_hard))
            self.changed.append("RLIMIT_NOFILE: %d/%d -> %d/%d (this run's processes)"
                                % (soft, hard, want, new_hard))
        except (ValueError, OSError) as e:
            self.changed.append("RLIMIT_NOFILE: %d/%d, could not raise to %d (%s)"
                                % (soft, hard, want, e))

    def restore(self):
        for path, v in self.old.items():
            try:
                with open(path, "w") as f:
                    f.write(str(v))
            except OSError:
                pass


def raise_limits(n):
    lim = Limits()
    used = read_int("/proc/sys/kernel/pty/nr") or 0
    reserve = read_int("/proc/sys/kernel/pty/reserve") or 0
    # ptys of a devpts other than the first count against max - reserve
    lim.at_least("/proc/sys/kernel/pty/max", used + n + reserve + 256)
    # the server, a client: its socket, the tty, and the relay loop's epoll set and timer for
    # the port; echo_pty: two ends a port; the client: a socket
    lim.nofile(4 * n + 2048)
    # room for several threads a connection, with their stacks' mappings
    tasks = int(open("/proc/loadavg").read().split()[3].split("/")[1])
    lim.at_least("/proc/sys/kernel/threads-max", tasks + 8 * n + 4096)
    lim.at_least("/proc/sys/kernel/pid_max", tasks + 8 * n + 4096)
    lim.at_least("/proc/sys/vm/max_map_count", 16 * n + 8192)
    return lim


def process_cpu_ms(pid):
    """CPU time of the whole process, ended threads included (clock ticks)."""
    try:
        f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return (int(f[11]) + int(f[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return 0.0


def server_figures(pid):
    out = driver.status_of(pid)
    try:
        out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        pass
    return out


class Sampler(threading.Thread):
    """Peak RSS, threads and descriptors of the server while the clients relay."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, {}, threading.Event()

    def run(self):
        while not self.done.wait(0.5):
            for k, v in server_figures(self.pid).items():
                self.peak[k] = max(v, self.peak.get(k, 0))


def start_server(a, data, ttys, log):
    if a.ser2net:
        cfg = os.path.join(data, "ser2net.yaml")
        opts = argparse.Namespace(port=a.port, ser2net_tcp=compare.SER2NET_TCP,
                                  ser2net_options=compare.SER2NET_OPTIONS)
        with open(cfg, "w") as f:
            f.write(driver.ser2net_config(opts, ttys, True))
        argv = ["ser2net", "-n", "-u", "-c", cfg, "-P", os.path.join(data, "ser2net.pid")]
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    env = dict(os.environ, QUORIN_BIN=os.path.abspath(a.quorin), BENCH_PORT=str(a.port),
               BENCH_TTYS=" ".join(ttys), BENCH_POOL_SIZE=str(a.ports), BENCH_DATA_DIR=data)
    if a.gather is not None:
        env["QUORIN_GATHER"] = a.gather
    else:
        env.pop("QUORIN_GATHER", None)
    return subprocess.Popen([os.path.join(PEER, "quorin-target.sh")], env=env,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)


def log_counts(logdir):
    """Record kinds in the server's log of all pools (every log when it has none):
    OPEN, CLOSE, FAIL, ERROR lines."""
    counts = {"OPEN": 0, "CLOSE": 0, "FAIL": 0, "ERROR": 0}
    first = {}
    names = sorted(os.listdir(logdir)) if os.path.isdir(logdir) else []
    names = [x for x in names if x.lower() == "allpools.log"] or names
    for name in names:
        try:
            text = open(os.path.join(logdir, name), errors="replace").read()
        except OSError:
            continue
        for line in text.splitlines():
            for k in counts:
                if k in line.split():
                    counts[k] += 1
                    if k in ("FAIL", "ERROR") and k not in first:
                        first[k] = line.strip()[:200]
    return counts, first


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pools", type=int, default=16, help="pools (1..16)")
    ap.add_argument("--ports", type=int, default=256, help="ports a pool (1..256)")
    ap.add_argument("--seconds", type=float, default=20, help="seconds of relaying")
    ap.add_argument("--len", type=int, default=16, help="bytes a round trip (1..4096)")
    ap.add_argument("--gather", help="every pool's GatherDelay (default: the pool's own default)")
    ap.add_argument("--concurrency", type=int, default=64, help="clients setting up at once")
    ap.add_argument("--port", type=int, default=6100, help="the server's TCP port")
    ap.add_argument("--quorin", default=os.path.join(ROOT, "build", "bin", "QuorinSvc"))
    ap.add_argument("--ser2net", action="store_true",
                    help="serve the same ports with ser2net instead (tuned as in compare.py: "
                         "one TCP port a device, from --port on), for comparison")
    ap.add_argument("--json", help="also write the figures here")
    a = ap.parse_args()
    if not 1 <= a.pools <= 16 or not 1 <= a.ports <= 256:
        sys.exit("--pools must be 1..16 and --ports 1..256")
    n = a.pools * a.ports
    binpath = subprocess.run([os.path.join(PEER, "build-tools.sh")], check=True,
                             capture_output=True, text=True).stdout.strip()
    echo_pty, house = os.path.join(binpath, "echo_pty"), os.path.join(binpath, "houseclient")

    lim = raise_limits(n)
    print("system limits:", "; ".join(lim.changed) or "nothing to raise", file=sys.stderr)
    res = {"server": "ser2net" if a.ser2net else "QuorinSvc",
           "pools": a.pools, "ports_per_pool": a.ports, "clients": n, "len": a.len,
           "gather": a.gather or "default", "limits_changed": lim.changed,
           "loadavg_before": open("/proc/loadavg").read().split()[:3]}
    data = tempfile.mkdtemp(prefix="fullhouse.")
    dev = srv = hc = None
    try:
        t = time.time()
        dev_err = open(os.path.join(data, "echo_pty.err"), "w+")
        try:
            dev, ttys = driver.start_devices(n, 4096, echo_pty, dev_err)
        except RuntimeError as e:
            raise RuntimeError("%s: %s" % (e, open(dev_err.name).read()[-500:].strip()))
        res["ptys_seconds"] = round(time.time() - t, 2)

        log = open(os.path.join(data, "server.out"), "w")
        t = time.time()
        srv = start_server(a, data, ttys, log)
        last_port = a.port + (n - 1 if a.ser2net else 0)
        while not driver.listening_inode(last_port):
            if srv.poll() is not None or time.time() > t + 60:
                raise RuntimeError("the server did not listen on %d: %s" % (
                    a.port, open(log.name).read()[-1000:]))
            time.sleep(0.1)
        res["server_start_seconds"] = round(time.time() - t, 2)
        pid = driver.owner_of(driver.listening_inode(a.port), srv.pid)
        time.sleep(1.0)
        res["server_at_rest"] = server_figures(pid)

        pick = ["-s", "1"] if a.ser2net else ["-Q", "BENCH", "-S", str(a.ports)]
        hc = subprocess.Popen([house, "-p", str(a.port), "-c", str(n)] + pick + [
                               "-a", str(a.concurrency), "-l", str(a.len),
                               "-d", str(a.seconds), "-T", "600", "-w", "relay"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        opened = json.loads(hc.stdout.readline() or "{}")
        res["connect"] = opened
        print("connected: %s" % json.dumps(opened), file=sys.stderr)
        time.sleep(1.0)
        res["server_all_connected"] = server_figures(pid)
        sampler = Sampler(pid)
        sampler.start()
        cpu0, dcpu0, t0 = process_cpu_ms(pid), process_cpu_ms(dev.pid), time.time()
        hc.stdin.write("go\n")
        hc.stdin.flush()
        try:
            out, _ = hc.communicate(timeout=a.seconds + 120)
            res["relay"] = json.loads(out.strip().splitlines()[-1])
        except (subprocess.TimeoutExpired, IndexError, ValueError) as e:
            hc.kill()
            res["relay"] = {"error": str(e)[:200]}
        secs = time.time() - t0
        res["server_cpu_percent"] = round((process_cpu_ms(pid) - cpu0) / 10 / secs, 1)
        res["echo_pty_cpu_percent"] = round((process_cpu_ms(dev.pid) - dcpu0) / 10 / secs, 1)
        sampler.done.set()
        sampler.join()
        res["server_peak_relaying"] = sampler.peak
        res["loadavg_after"] = open("/proc/loadavg").read().split()[:3]
        k = opened.get("open") or 0
        rest, conn = res["server_at_rest"], res["server_all_connected"]
        if k and "rss_kb" in rest and "rss_kb" in conn:
            res["kb_per_conn_connected"] = round((conn["rss_kb"] - rest["rss_kb"]) / k, 1)
            res["kb_per_conn_relaying_peak"] = round(
                (sampler.peak.get("rss_kb", conn["rss_kb"]) - rest["rss_kb"]) / k, 1)
            res["threads_per_conn"] = round((conn["threads"] - rest["threads"]) / k, 2)
            res["fds_per_conn"] = round((conn.get("fds", 0) - rest.get("fds", 0)) / k, 2)
        t = time.time()
        driver.stop(driver.descendants(srv.pid)[::-1], grace=30)
        res["server_stop_seconds"] = round(time.time() - t, 2)
        srv = None
        if not a.ser2net:
            res["log"], res["log_first"] = log_counts(os.path.join(data, "logs"))
        r = res["relay"]
        res["ok"] = (k == n and r.get("refused") == 0 and r.get("failed") == 0
                     and r.get("bad_bytes") == 0)
    except RuntimeError as e:
        res["ok"], res["error"] = False, str(e)
    finally:
        if hc and hc.poll() is None:
            hc.kill()
        if srv:
            driver.stop(driver.descendants(srv.pid)[::-1], grace=30)
        if dev:
            driver.stop([dev.pid])
            dev.stdin.close()
        lim.restore()
        shutil.rmtree(data, ignore_errors=True)
    report(res)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(res, f, indent=1)
    return 0 if res["ok"] else 1


def report(res):
    r = res.get("relay", {})
    c = res.get("connect", {})
    rest, conn = res.get("server_at_rest", {}), res.get("server_all_connected", {})
    peak = res.get("server_peak_relaying", {})
    rows = [
        ("server", res["server"] + ("" if res["server"] == "ser2net" else
                                    ", GatherDelay " + res["gather"])),
        ("clients (pools x ports)", "%d (%d x %d)" % (res["clients"], res["pools"],
                                                      res["ports_per_pool"])),
        ("got a port / refused / failed", "%s / %s / %s" % (
            c.get("open"), r.get("refused", c.get("refused")), r.get("failed", c.get("failed")))),
        ("wrong bytes", r.get("bad_bytes")),
        ("first problem", r.get("first_problem") or res.get("error") or "none"),
        ("all connected after (s)", c.get("open_seconds")),
        ("aggregate round trips/s (%d bytes)" % res["len"], r.get("rt_per_s")),
        ("aggregate MB/s each way", r.get("MBps_each_way")),
        ("round trip p50 / p99 / max (us)", "%s / %s / %s" % (
            r.get("p50_us"), r.get("p99_us"), r.get("max_us"))),
        ("server RSS at rest / all connected / peak relaying (kB)", "%s / %s / %s" % (
            rest.get("rss_kb"), conn.get("rss_kb"), peak.get("rss_kb"))),
        ("memory per connection, connected / relaying peak (kB)", "%s / %s" % (
            res.get("kb_per_conn_connected"), res.get("kb_per_conn_relaying_peak"))),
        ("server threads at rest / all connected / peak", "%s / %s / %s" % (
            rest.get("threads"), conn.get("threads"), peak.get("threads"))),
        ("threads per connection", res.get("threads_per_conn")),
        ("server descriptors at rest / all connected", "%s / %s" % (
            rest.get("fds"), conn.get("fds"))),
        ("CPU while relaying, server / devices / client (% of a core)", "%s / %s / %s" % (
            res.get("server_cpu_percent"), res.get("echo_pty_cpu_percent"),
            r.get("client_cpu_percent"))),
        ("server stop (s)", res.get("server_stop_seconds")),
        ("log records", " ".join("%s %d" % kv for kv in res.get("log", {}).items()) or "-"),
        ("load average before / after", "%s / %s" % (
            " ".join(res.get("loadavg_before", [])), " ".join(res.get("loadavg_after", [])))),
        ("system limits raised", "; ".join(res.get("limits_changed", [])) or "none"),
    ]
    for k, v in rows:
        print("%-58s %s" % (k, v))
    for k, v in res.get("log_first", {}).items():
        print("first %s record: %s" % (k, v))
    print("full house ok: %s" % res.get("ok"))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
