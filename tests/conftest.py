"""Helpers every Python test of the tree shares: loopback ports, bounded reads, and a
QuorinSvc with virtual modems on ptys as its ports."""
import os
import select
import signal
import socket
import subprocess
import time

import pytest

BIN = os.environ.get("QUORIN_BIN_DIR", "")
PATIENCE = 15.0  # upper bound of every wait; a passing run never comes near it

OFFER = bytes([255, 253, 44, 255, 251, 44, 255, 253, 0, 255, 251, 0, 255, 253, 3, 255, 251, 3])
WIPE = b"\b" * 16 + b" " * 16 + b"\b" * 16


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True once a socket listens on the TCP port, as the kernel tells it (no connection is made)."""
    suffix = f":{port:04X}"
    for table in ("/proc/net/tcp6", "/proc/net/tcp"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            if fields[1].endswith(suffix) and fields[3] == "0A":  # 0A: LISTEN
                return True
    return False


def _fd(stream):
    return stream if isinstance(stream, int) else stream.fileno()


def read_until(stream, marker, limit=PATIENCE):
    """Reads a socket, pipe or descriptor until marker came, it closed or limit seconds passed."""
    fd = _fd(stream)
    data = b""
    deadline = time.monotonic() + limit
    while marker not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        data += chunk
    return data


def wait_for(check, limit=PATIENCE):
    """Polls check until it answers something true or limit seconds have passed; its last answer."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    return check()


def read_exactly(stream, n):
    """Reads n bytes of a socket, pipe or descriptor, or what came before it closed or patience ended."""
    fd = _fd(stream)
    data = b""
    deadline = time.monotonic() + PATIENCE
    while len(data) < n and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = os.read(fd, n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def stop_server(proc):
    """SIGTERM, as systemd stops the service; killed when it does not end in time."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

class Server:
    def __init__(self, tmp_path, modems=1, ssl=None, pool_keys=None, env_extra=None, transcripts=False,
                 log_keys=None, files=None, tcpip_keys=None):
        self.dir = tmp_path
        self.logs = tmp_path / "logs"
        self.logs.mkdir()
        self.port = free_port()
        self.modems = []
        # Every byte each modem received, when asked for.
        self.transcripts = [tmp_path / f"com{i + 1}.transcript" for i in range(modems)] if transcripts else []
        ports = []
        for i in range(modems):
            args = [os.path.join(BIN, "quorin-vmodem")]
            if transcripts:
                args += ["--transcript", str(self.transcripts[i])]
            p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.modems.append(p)
            ports.append(p.stdout.readline().decode().strip())
        self.devices = ports
        (tmp_path / "ComPorts.ini").write_text(
            "[SERIALCOMM]\r\n" + "".join(f"{d}=COM{i + 1}\r\n" for i, d in enumerate(ports)))
        for name, content in (files or {}).items():
            (tmp_path / name).write_bytes(content)
        ini = f"[TCPIP]\r\nIPPortNumber={self.port}\r\n"
        ini += "".join(f"{k}={v}\r\n" for k, v in (tcpip_keys or {}).items())
        ini += f"[LOG]\r\nPath={self.logs}\r\n"
        ini += "".join(f"{k}={v}\r\n" for k, v in (log_keys or {}).items())
        keys = dict({"Name": "Modems", "Auth": 0, "Idle": 0, "DefFlow": 2}, **(pool_keys or {}))
        ini += "[Pool1]\r\n" + "".join(f"{k}={v}\r\n" for k, v in keys.items())
        ini += "".join(f"{i + 1}=COM{i + 1}\r\n" for i in range(modems))
        ini += "".join(f"{d}=16777215\r\n" for d in ("ShSun", "ShMon", "ShTue", "ShWed", "ShThu", "ShFri", "ShSat"))
        ini += "[Pool2]\r\nName=Spare\r\n1=COM99\r\n"
        if ssl:
            ini += "[SSL]\r\n" + "".join(f"{k}={v}\r\n" for k, v in ssl.items())
        (tmp_path / "Server.ini").write_text(ini)
        # A board of its own: never the machine's, never another test's.
        self.board_name = f"/quorin-e2e-{os.getpid()}-{self.port}"
        self.env = dict(os.environ, QUORIN_DATA_DIR=str(tmp_path), QUORIN_BOARD_NAME=self.board_name,
                        **(env_extra or {}))
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.start()
        # "Service Start" is in before the listener opens; the tests start with empty logs.
        for f in self.logs.iterdir():
            f.unlink()

    def start(self):
        """Starts QuorinSvc on this server's folder (again, after a stop) and waits until it listens."""
        self.proc = subprocess.Popen([os.path.join(BIN, "QuorinSvc")], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Waits for the listening socket itself: a probing client would take the modem for a
        # while after its CLOSE (the port is handed back later), and the test's first client
        # could find it busy.
        assert wait_for(lambda: listening(self.port) or self.proc.poll() is not None), "the server did not listen"
        assert self.proc.poll() is None, self.proc.stderr.read().decode()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def lines(self, name, *texts):
        """The lines of one log file that contain every one of the texts."""
        path = self.logs / name
        if not path.exists():
            return []
        lines = path.read_bytes().decode(errors="replace").split("\r\r\n")
        return [line for line in lines if line and all(t in line for t in texts)]

    def log_lines(self, *texts):
        return self.lines("allpools.log", *texts)

    def received(self, modem=0):
        """Every byte the modem was given so far (with transcripts=True)."""
        path = self.transcripts[modem]
        return path.read_bytes() if path.exists() else b""

    def await_log(self, *texts, count=1):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            found = self.log_lines(*texts)
            if len(found) >= count:
                return found
            time.sleep(0.02)
        return self.log_lines(*texts)

    def stop(self):
        stop_server(self.proc)
        for m in self.modems:
            m.terminate()
            m.wait()
        try:
            os.unlink("/dev/shm" + self.board_name)
        except FileNotFoundError:
            pass


def servers_of(cls, tmp_path):
    """For a fixture: yields a maker of cls(tmp_path, ...) servers and stops each one made once the test ends."""
    made = []

    def make(**kw):
        s = cls(tmp_path, **kw)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


@pytest.fixture
def server_factory(tmp_path):
    yield from servers_of(Server, tmp_path)
