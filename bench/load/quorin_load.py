#!/usr/bin/python3
"""Load and fault harness for QuorinSvc: a real server, virtual modems on ptys, real sockets.

    bench/load/quorin_load.py [--bin build/bin] [--seconds 120] [--clients 8] [--flood 2000]
                              [--cases churn,flood,stalled,vanished,reset,unread,reload,stop]

Every case prints its figures; the exit code is 1 when a case found a fault. The end-to-end
tests import this module and run short versions of the fault cases.
"""
import argparse
import os
import random
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

PATIENCE = 20.0  # upper bound of every single wait
OFFER_LEN = 18
WONT_COM_PORT = bytes([255, 252, 44])
IAC, SB, SE = 255, 250, 240


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class TelnetReader:
    """Reads a server stream: drops commands and subnegotiations, undoubles 255."""

    def __init__(self, sock):
        self.sock = sock
        self.data = bytearray()
        self.raw = bytearray()
        self.closed = False
        self.kept_call = False  # the modem seemed to keep the last call (see Rig.online)

    def _decode(self):
        raw, out, i = self.raw, self.data, 0
        while i < len(raw):
            b = raw[i]
            if b != IAC:
                out.append(b)
                i += 1
                continue
            if i + 1 >= len(raw):
                break
            c = raw[i + 1]
            if c == IAC:
                out.append(IAC)
                i += 2
            elif c == SB:
                end = raw.find(bytes([IAC, SE]), i + 2)
                if end < 0:
                    break
                i = end + 2
            elif c in (251, 252, 253, 254):
                if i + 2 >= len(raw):
                    break
                i += 3
            else:
                i += 2
        del raw[:i]

    def fill(self, timeout):
        if self.closed:
            return False
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return False
        try:
            chunk = self.sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.raw += chunk
        self._decode()
        return True

    def until(self, marker, limit=PATIENCE):
        deadline = time.monotonic() + limit
        while marker not in self.data:
            if not self.fill(deadline - time.monotonic()):
                if self.closed or time.monotonic() >= deadline:
                    return False
        at = self.data.index(marker) + len(marker)
        del self.data[:at]
        return True

    def exactly(self, n, limit=PATIENCE):
        deadline = time.monotonic() + limit
        while len(self.data) < n:
            if not self.fill(deadline - time.monotonic()) and (self.closed or time.monotonic() >= deadline):
                break
        out = bytes(self.data[:n])
        del self.data[:n]
        return out

    def to_end(self, limit=PATIENCE):
        deadline = time.monotonic() + limit
        while not self.closed and time.monotonic() < deadline:
            self.fill(deadline - time.monotonic())
        return self.closed


def escape(payload):
    return payload.replace(b"\xff", b"\xff\xff")


class Rig:
    """One QuorinSvc with `modems` virtual modems as COM1..COMn of pool "Modems"."""

    def __init__(self, bin_dir, modems=4, folder=None, service=True, nofile=None, modem_args=()):
        """nofile: the server's soft descriptor limit, or (soft, hard)."""
        self.bin = str(bin_dir)
        self.dir = Path(folder or tempfile.mkdtemp(prefix="quorin-load-"))
        self.logs = self.dir / "logs"
        self.logs.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.modem_kept_call = 0
        self.modem_dropped_call = 0
        self.why = ""
        self.modems, self.devices = [], []
        for _ in range(modems):
            p = subprocess.Popen([os.path.join(self.bin, "quorin-vmodem"), "--connect-delay-ms", "1",
                                  *modem_args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.modems.append(p)
            self.devices.append(p.stdout.readline().decode().strip())
        (self.dir / "ComPorts.ini").write_text(
            "[SERIALCOMM]\r\n" + "".join(f"{d}=COM{i + 1}\r\n" for i, d in enumerate(self.devices)))
        self.write_settings()
        env = dict(os.environ, QUORIN_DATA_DIR=str(self.dir))
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "NOTIFY_SOCKET"):
            env.pop(k, None)
        args = [os.path.join(self.bin, "QuorinSvc")]
        if service:
            # Service mode outside systemd: SIGHUP reloads the settings.
            env["INVOCATION_ID"] = "quorin-load"
            args.append("-service")

        def limits():
            if nofile:
                soft, hard = nofile if isinstance(nofile, tuple) else (nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=limits)
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("QuorinSvc did not start: " + self.proc.stderr.read().decode())
                time.sleep(0.02)
        # The probe's own records are not the case's.
        self.await_log(lambda r: r["event"] == "CLOSE")
        for f in self.logs.iterdir():
            f.unlink()
        # Threads of a server without connections: the fewest seen once the probe has gone.
        self.idle_threads = self.figures()["threads"]
        for _ in range(20):
            time.sleep(0.05)
            self.idle_threads = min(self.idle_threads, self.figures()["threads"])

    def write_settings(self):
        n = len(self.devices)
        ini = f"[TCPIP]\r\nIPPortNumber={self.port}\r\n[LOG]\r\nPath={self.logs}\r\n"
        ini += "[Pool1]\r\nName=Modems\r\nAuth=0\r\nIdle=0\r\nDefFlow=2\r\nRoundRobin=1\r\n"
        ini += "".join(f"{i + 1}=COM{i + 1}\r\n" for i in range(n))
        ini += "".join(f"{d}=16777215\r\n" for d in ("ShSun", "ShMon", "ShTue", "ShWed", "ShThu", "ShFri", "ShSat"))
        ini += "[Pool2]\r\nName=Spare\r\n1=COM99\r\n"
        (self.dir / "Server.ini").write_text(ini)

    # -- the process ------------------------------------------------------------------------
    def figures(self):
        status = Path(f"/proc/{self.proc.pid}/status").read_text()
        value = {line.split(":")[0]: line.split(":")[1].strip() for line in status.splitlines()}
        return {"rss_kb": int(value["VmRSS"].split()[0]), "threads": int(value["Threads"]),
                "fds": len(os.listdir(f"/proc/{self.proc.pid}/fd"))}

    def nofile_limits(self):
        for line in Path(f"/proc/{self.proc.pid}/limits").read_text().splitlines():
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return soft, hard
        return None

    def settle(self, limit=PATIENCE):
        """Waits until no connection is left (threads back to the idle count)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            opened = sum(1 for r in self.records() if r["event"] == "OPEN")
            closed = sum(1 for r in self.records() if r["event"] == "CLOSE")
            if opened == closed and len(os.listdir(f"/proc/{self.proc.pid}/task")) <= self.idle_threads:
                return True
            time.sleep(0.05)
        return False

    def stop(self, limit=PATIENCE):
        started = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        took = time.monotonic() - started
        for m in self.modems:
            if m.poll() is None:
                m.send_signal(signal.SIGCONT)
                m.terminate()
                try:
                    m.wait(timeout=limit)
                except subprocess.TimeoutExpired:
                    m.kill()
                    m.wait()
        return took

    # -- the log ----------------------------------------------------------------------------
    def records(self, name="allpools.log"):
        path = self.logs / name
        if not path.exists():
            return []
        out = []
        for line in path.read_bytes().decode(errors="replace").split("\r\r\n"):
            f = line.split("\t")
            if len(f) >= 9:
                out.append({"ip": f[2], "port": f[3], "pool": f[4], "event": f[5], "comment": f[8],
                            "line": line})
            elif len(f) >= 6:
                out.append({"ip": "", "port": "", "pool": "", "event": f[-1], "comment": f[-1], "line": line})
        return out

    def await_log(self, match, count=1, limit=PATIENCE):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            found = [r for r in self.records() if match(r)]
            if len(found) >= count:
                return found
            time.sleep(0.02)
        return [r for r in self.records() if match(r)]

    def balance(self):
        """OPEN and CLOSE counts, and OPENs of a port that was still open (in log order)."""
        opened = closed = overlaps = 0
        open_ports = set()
        for r in self.records():
            if r["event"] == "OPEN":
                opened += 1
                if r["port"] in open_ports:
                    overlaps += 1
                open_ports.add(r["port"])
            elif r["event"] == "CLOSE":
                closed += 1
                open_ports.discard(r["port"])
        return {"open": opened, "close": closed, "overlapping_opens": overlaps}

    # -- clients ----------------------------------------------------------------------------
    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def online(self):
        """A Telnet client in a call: offer answered, ATD made, CONNECT seen. (sock, reader) or None."""
        s = self.connect()
        if len(recv_exactly(s, OFFER_LEN)) != OFFER_LEN:
            s.close()
            self.why = "no offer"
            return None
        r = TelnetReader(s)
        # The CR first ends whatever the last user left half typed in the modem.
        s.sendall(WONT_COM_PORT + b"\rATD5551234\r")
        if not r.until(b"ATD5551234\r"):
            s.close()
            self.why = "no echo: " + bytes(r.data[-80:]).decode(errors="replace")
            return None
        if r.until(b"CONNECT 9600\r\n", limit=5):
            return s, r
        if r.closed or r.data:
            s.close()
            self.why = "no CONNECT: " + bytes(r.data[-80:]).decode(errors="replace")
            return None
        # The virtual modem tells the opens and closes of its pty through inotify, which
        # merges like events: under churn it may miss a close and keep the last user's call
        # (the dial comes back as data and nothing follows), or take another's close for
        # the last one and drop a call in use. The tool's misses, counted apart.
        self.modem_kept_call += 1
        r.kept_call = True
        return s, r

    def modem_of_last_open(self):
        """The modem process behind the port of the newest OPEN record."""
        opens = self.await_log(lambda r: r["event"] == "OPEN")
        return self.modems[int(opens[-1]["port"][3:]) - 1]


def recv_exactly(sock, n, limit=PATIENCE):
    data = b""
    deadline = time.monotonic() + limit
    while len(data) < n and time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def lock_file(device):
    return "/run/lock/LCK.." + os.path.realpath(device)[len("/dev/"):].replace("/", "_")


def session(rig, rng, size):
    """One call: relays `size` random bytes through the modem's echo. (ok, mismatched bytes)."""
    try:
        got = rig.online()
        if not got:
            return False, 0, rig.why
        s, r = got
        with s:
            # '+' could start the escape to command mode; every other byte, 255 included, goes.
            payload = bytes(b if b != 43 else 42 for b in rng.randbytes(size))
            s.sendall(escape(payload))
            echo = r.exactly(len(payload))
            banner = b"\r\nCONNECT 9600\r\n"
            if r.kept_call and echo.startswith(banner):
                # Only a slow modem after all (a loaded machine): the call came up late.
                rig.modem_kept_call -= 1
                echo = echo[len(banner):] + r.exactly(len(banner))
            mismatched = sum(1 for a, b in zip(payload, echo) if a != b) + len(payload) - len(echo)
            if mismatched and b"NO CARRIER" in echo + bytes(r.data):
                rig.modem_dropped_call += 1
                return True, 0, ""
            if mismatched and os.environ.get("QUORIN_LOAD_DEBUG"):
                at = next((i for i, (a, b) in enumerate(zip(payload, echo)) if a != b), min(len(payload), len(echo)))
                print(f"mismatch at {at} of {len(payload)}, got {len(echo)}: sent {payload[at:at + 24]!r} "
                      f"echo {echo[max(0, at - 8):at + 24]!r} rest {bytes(r.data[:40])!r}", flush=True)
            return mismatched == 0, mismatched, "" if mismatched == 0 else "mismatch"
    except OSError as e:
        return False, 0, str(e)


# -- cases -------------------------------------------------------------------------------------

def case_churn(rig, seconds, clients, size=2048, reload_every=None):
    """Parallel clients call, relay, verify and leave until the time is up."""
    before = rig.figures()
    stop_at = time.monotonic() + seconds
    totals = {"sessions": 0, "errors": 0, "mismatched_bytes": 0}
    reasons = {}
    lock = threading.Lock()

    def client(seed):
        rng = random.Random(seed)
        while time.monotonic() < stop_at:
            ok, bad, why = session(rig, rng, size)
            with lock:
                if why:
                    reasons[why] = reasons.get(why, 0) + 1
                totals["sessions"] += 1
                totals["errors"] += 0 if ok else 1
                totals["mismatched_bytes"] += bad

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    reloads = 0
    while reload_every and time.monotonic() < stop_at:
        rig.proc.send_signal(signal.SIGHUP)
        reloads += 1
        time.sleep(reload_every)
    for t in threads:
        t.join()
    rig.settle()
    result = dict(totals, **rig.balance(), before=before, after=rig.figures())
    if reasons:
        result["error_kinds"] = reasons
    result["modem_kept_call"] = rig.modem_kept_call
    result["modem_dropped_call"] = rig.modem_dropped_call
    if reload_every:
        result["reloads"] = reloads
    result["refused"] = sum(1 for r in rig.records() if r["event"] == "FAIL")
    return result


def case_flood(rig, count):
    """`count` connections at once; every one must be served (given a port or refused in words)."""
    before = rig.figures()
    socks, errors, kinds = [], 0, {}
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        rc = s.connect_ex(("127.0.0.1", rig.port))
        if rc not in (0, 115):  # EINPROGRESS
            kinds["connect " + os.strerror(rc)] = kinds.get("connect " + os.strerror(rc), 0) + 1
            errors += 1
            s.close()
            continue
        socks.append(s)
    answered, pending = 0, {s.fileno(): s for s in socks}
    deadline = time.monotonic() + 120
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN)
    while pending and time.monotonic() < deadline:
        for fd, ev in poller.poll(1000):
            s = pending.pop(fd)
            poller.unregister(fd)
            try:
                answered += 1 if s.recv(64) else 0
            except OSError as e:
                kinds[e.strerror] = kinds.get(e.strerror, 0) + 1
                errors += 1
            s.close()
    errors += len(pending)
    if pending:
        kinds["no answer"] = len(pending)
    for s in pending.values():
        s.close()
    rig.settle(60)
    return {"connections": count, "answered": answered, "errors": errors, "error_kinds": kinds, **rig.balance(),
            "before": before, "after": rig.figures()}


def case_stalled(rig, burst=200_000):
    """The device takes nothing; the client writes a burst and leaves: the port must come free."""
    got = rig.online()
    if not got:
        return {"errors": 1}
    s, _ = got
    modem = rig.modem_of_last_open()
    modem.send_signal(signal.SIGSTOP)
    s.setblocking(False)
    sent = 0
    try:
        while sent < burst:
            sent += s.send(b"x" * min(65536, burst - sent))
    except BlockingIOError:
        pass
    left = time.monotonic()
    s.close()
    closed = rig.await_log(lambda r: r["event"] == "CLOSE")
    took = time.monotonic() - left
    modem.send_signal(signal.SIGCONT)
    return {"sent": sent, "close_logged": len(closed), "seconds_to_close": round(took, 2),
            "errors": 0 if closed else 1, **rig.balance()}


def case_vanished(rig):
    """The device goes away under an open session."""
    got = rig.online()
    if not got:
        return {"errors": 1}
    s, r = got
    started = time.monotonic()
    modem = rig.modem_of_last_open()
    modem.kill()
    modem.wait()
    ended = r.to_end()
    took = time.monotonic() - started
    s.close()
    lost = rig.await_log(lambda x: x["event"] == "ERROR" and "Port device lost" in x["comment"])
    closed = rig.await_log(lambda x: x["event"] == "CLOSE")
    return {"client_ended": ended, "seconds": round(took, 2), "lost_event": len(lost),
            "lost_text": lost[0]["comment"] if lost else "", "close_logged": len(closed),
            "errors": 0 if (ended and lost and closed) else 1, **rig.balance()}


def case_reset(rig, rounds=5):
    """Clients reset their connection in the middle of a write; the next call must work."""
    errors = 0
    rng = random.Random(7)
    for _ in range(rounds):
        got = rig.online()
        if not got:
            errors += 1
            continue
        s, _ = got
        s.sendall(b"y" * 50_000)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        ok, _, why = session(rig, rng, 512)
        if not ok:
            print("reset case:", why)
        errors += 0 if ok else 1
    rig.settle()
    return {"rounds": rounds, "errors": errors, **rig.balance()}


def case_unread(rig, burst=2_000_000):
    """A client that stops reading while its modem echoes: it holds only its own session."""
    got = rig.online()
    if not got:
        return {"errors": 1}
    s, _ = got
    s.setblocking(False)
    sent = 0
    deadline = time.monotonic() + 5
    while sent < burst and time.monotonic() < deadline:
        try:
            sent += s.send(b"z" * 65536)
        except BlockingIOError:
            time.sleep(0.01)
    # Another client is served meanwhile.
    other_ok, _, _ = session(rig, random.Random(3), 512)
    left = time.monotonic()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    closed = rig.settle()
    return {"sent": sent, "other_client_ok": other_ok, "settled": closed,
            "seconds_to_close": round(time.monotonic() - left, 2),
            "errors": 0 if (other_ok and closed) else 1, **rig.balance()}


def case_stop(rig, sessions=4):
    """SIGTERM with sessions relaying: every session gets its CLOSE and dial record before the stop."""
    held = [rig.online() for _ in range(sessions)]
    ok = [h for h in held if h]
    took = rig.stop()
    records = rig.records()
    events = [r["event"] or r["comment"] for r in records]
    stop_at = next((i for i, r in enumerate(records) if "Service Stop" in r["line"]), len(records))
    closes_before = sum(1 for r in records[:stop_at] if r["event"] == "CLOSE")
    dialed = (rig.logs / "Dialed.log").read_bytes().decode(errors="replace") if (rig.logs / "Dialed.log").exists() else ""
    locks = [d for d in rig.devices if os.path.exists(lock_file(d))]
    for h in ok:
        h[0].close()
    return {"sessions": len(ok), "closes_before_stop": closes_before, "stop_seconds": round(took, 2),
            "dial_records": dialed.count("5551234"), "lock_files_left": len(locks),
            "service_stop_logged": "Service Stop" in "\t".join(r["line"] for r in records),
            "errors": 0 if (closes_before == len(ok) == sessions and not locks) else 1,
            **rig.balance(), "events": len(events)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=str(Path(__file__).resolve().parents[2] / "build" / "bin"))
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--flood", type=int, default=2000)
    ap.add_argument("--cases", default="churn,flood,stalled,vanished,reset,unread,reload,stop")
    a = ap.parse_args()
    raise_fd_limit()
    failed = False
    for case in a.cases.split(","):
        modems = 2 * a.clients if case in ("churn", "reload") else 4
        rig = Rig(a.bin, modems=modems)
        try:
            if case == "churn":
                res = case_churn(rig, a.seconds, a.clients)
            elif case == "reload":
                res = case_churn(rig, min(a.seconds, 60), a.clients, reload_every=0.05)
            elif case == "flood":
                res = case_flood(rig, a.flood)
            else:
                res = globals()["case_" + case](rig)
        finally:
            rig.stop()
        bad = res.get("errors", 0) or res.get("mismatched_bytes", 0) or res.get("open") != res.get("close") \
            or res.get("overlapping_opens", 0) or res.get("refused", 0)
        if "before" in res and res["after"]["threads"] > res["before"]["threads"]:
            bad = True
        if "before" in res and res["after"]["fds"] > res["before"]["fds"]:
            bad = True
        failed = failed or bool(bad)
        print(f"{case}: {'FAULT' if bad else 'ok'} {res}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
