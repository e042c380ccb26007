"""Black-box runs of QuorinSvc: clients on loopback, virtual modems on ptys as ports."""
import os
import select
import signal
import socket
import subprocess
import time

import pytest
import serial

BIN = os.environ.get("QUORIN_BIN_DIR", "")
PATIENCE = 15.0  # upper bound of every wait; a passing run never comes near it

OFFER = bytes([255, 253, 44, 255, 251, 44, 255, 253, 0, 255, 251, 0, 255, 253, 3, 255, 251, 3])
WIPE = b"\b" * 16 + b" " * 16 + b"\b" * 16


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_until(sock, marker, limit=PATIENCE):
    data = b""
    deadline = time.monotonic() + limit
    while marker not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            break
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def read_exactly(sock, n):
    data = b""
    deadline = time.monotonic() + PATIENCE
    while len(data) < n and time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


class Server:
    def __init__(self, tmp_path, modems=1, ssl=None):
        self.dir = tmp_path
        self.logs = tmp_path / "logs"
        self.logs.mkdir()
        self.port = free_port()
        self.modems = []
        ports = []
        for i in range(modems):
            p = subprocess.Popen([os.path.join(BIN, "quorin-vmodem")], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            self.modems.append(p)
            ports.append(p.stdout.readline().decode().strip())
        (tmp_path / "ComPorts.ini").write_text(
            "[SERIALCOMM]\r\n" + "".join(f"{d}=COM{i + 1}\r\n" for i, d in enumerate(ports)))
        ini = f"[TCPIP]\r\nIPPortNumber={self.port}\r\n[LOG]\r\nPath={self.logs}\r\n"
        ini += "[Pool1]\r\nName=Modems\r\nAuth=0\r\nIdle=0\r\nDefFlow=2\r\n"
        ini += "".join(f"{i + 1}=COM{i + 1}\r\n" for i in range(modems))
        ini += "".join(f"{d}=16777215\r\n" for d in ("ShSun", "ShMon", "ShTue", "ShWed", "ShThu", "ShFri", "ShSat"))
        ini += "[Pool2]\r\nName=Spare\r\n1=COM99\r\n"
        if ssl:
            ini += "[SSL]\r\n" + "".join(f"{k}={v}\r\n" for k, v in ssl.items())
        (tmp_path / "Server.ini").write_text(ini)
        # A board of its own: never the machine's, never another test's.
        self.board_name = f"/quorin-e2e-{os.getpid()}-{self.port}"
        env = dict(os.environ, QUORIN_DATA_DIR=str(tmp_path), QUORIN_BOARD_NAME=self.board_name)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen([os.path.join(BIN, "QuorinSvc")], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                assert self.proc.poll() is None, self.proc.stderr.read().decode()
                time.sleep(0.02)
        # The probe connection above ends on its own; its log lines are not the test's.
        self.await_log("\tFAIL\t" if ssl else "\tCLOSE\t")
        for f in self.logs.iterdir():
            f.unlink()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def log_lines(self, *texts):
        path = self.logs / "allpools.log"
        if not path.exists():
            return []
        lines = path.read_bytes().decode(errors="replace").split("\r\r\n")
        return [line for line in lines if all(t in line for t in texts)]

    def await_log(self, *texts, count=1):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            found = self.log_lines(*texts)
            if len(found) >= count:
                return found
            time.sleep(0.02)
        return self.log_lines(*texts)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for m in self.modems:
            m.terminate()
            m.wait()
        try:
            os.unlink("/dev/shm" + self.board_name)
        except FileNotFoundError:
            pass


@pytest.fixture
def server_factory(tmp_path):
    made = []

    def make(**kw):
        s = Server(tmp_path, **kw)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


def test_raw_client_talks_to_the_modem(server_factory):
    srv = server_factory()
    with srv.connect() as c:
        assert read_exactly(c, 18) == OFFER
        assert read_exactly(c, 48) == WIPE
        c.sendall(b"ATI\r")
        answer = read_until(c, b"OK\r\n")
        assert b"Quorin Virtual Modem" in answer, answer
    assert srv.await_log("\tCOM1\tModems\tOPEN\t", "Credentials: None")
    assert srv.await_log("\tCOM1\tModems\tCLOSE\t")


def test_rfc2217_client_sets_the_line_and_talks(server_factory):
    srv = server_factory()
    port = serial.serial_for_url(f"rfc2217://127.0.0.1:{srv.port}", baudrate=57600, timeout=PATIENCE)
    try:
        assert port.baudrate == 57600
        port.write(b"ATI\r")
        answer = port.read_until(b"OK\r\n")
        assert b"Quorin Virtual Modem" in answer, answer
    finally:
        port.close()
    assert srv.await_log("\tCOM1\tModems\tCLOSE\t")
    assert not srv.log_lines("non-Telnet client")


def test_two_clients_get_their_own_modems(server_factory):
    srv = server_factory(modems=2)
    a, b = srv.connect(), srv.connect()
    try:
        for c in (a, b):
            assert read_exactly(c, 18) == OFFER
            c.sendall(bytes([255, 252, 44]))  # WONT COM-PORT-OPTION: a Telnet client
        for c in (a, b):
            c.sendall(b"ATI\r")
            assert b"Quorin Virtual Modem" in read_until(c, b"OK\r\n")
        opened = srv.await_log("\tOPEN\t", "\tModems\t", count=2)
        ports = sorted(line.split("\t")[3] for line in opened)
        assert ports == ["COM1", "COM2"]
    finally:
        a.close()
        b.close()


SSL_ON = {"Use SSL": 1, "Method": 2}


def test_tls_client_gets_the_modem_and_open_names_the_version(server_factory):
    srv = server_factory(ssl=dict(SSL_ON, **{"Certificate file": os.path.join(BIN, "sample.pem")}))
    client = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{srv.port}", "-quiet"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert read_exactly_pipe(client.stdout, 18 + 48) == OFFER + WIPE
        client.stdin.write(b"ATI\r")
        client.stdin.flush()
        answer = read_until_pipe(client.stdout, b"OK\r\n")
        assert b"Quorin Virtual Modem" in answer, answer
        opened = srv.await_log("\tOPEN\t", "Credentials: None - Encryption: TLSv1.")
        assert opened, srv.log_lines()
    finally:
        client.stdin.close()
        client.terminate()
        client.wait()


def test_tls_server_refuses_a_plain_client(server_factory):
    srv = server_factory(ssl=dict(SSL_ON, **{"Certificate file": os.path.join(BIN, "sample.pem")}))
    with srv.connect() as c:
        c.sendall(b"ATI\r\n")
        assert read_until(c, b"\x00never") == b"\r\nServer Requires SSL\\TLS Encryption\r\n"
    assert srv.await_log("\tFAIL\t", "Client refused encryption")


def read_exactly_pipe(pipe, n):
    fd = pipe.fileno()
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


def read_until_pipe(pipe, marker):
    fd = pipe.fileno()
    data = b""
    deadline = time.monotonic() + PATIENCE
    while marker not in data and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        data += chunk
    return data
