"""The status board, the control requests and QuorinSvcCtl against a running QuorinSvc.

The board is read here by a reader of its own, straight from the bytes of the layout,
so the server's writer is checked against the format and not against itself."""
import os
import select
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import PATIENCE, free_port, listening, read_exactly, read_until, servers_of, stop_server, wait_for

BIN = os.environ.get("QUORIN_BIN_DIR", "")
OFFER_LEN = 18
NOTICE_RESET = bytes([255, 250, 44, 247, 5, 0, 0, 0, 255, 240])


class Board:
    """Reads every message still on the board, oldest first."""

    def __init__(self, name):
        self.path = "/dev/shm" + name

    def messages(self):
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        count = struct.unpack_from("<i", data, 0)[0]
        out = []
        for n in range(max(0, count - 500), count):
            offset, length, z1, z2 = struct.unpack_from("<iiii", data, 100 + (n % 500) * 16)
            if offset:
                assert offset >= 8100 and offset + length <= len(data) and z1 == z2 == 0
                out.append(data[offset:offset + length])
        return out

    def states(self):
        return [struct.unpack_from("<i", m, 4)[0] for m in self.messages() if m[:4] == b"\x03\0\0\0"]

    def comments(self):
        return [text(m, 708) for m in self.messages() if m[:4] == b"\x01\0\0\0"]

    def connections(self):
        """The last connection list: [(id, host, port, pool)]."""
        lists = [m for m in self.messages() if m[:4] == b"\x02\0\0\0"]
        if not lists:
            return None
        m = lists[-1]
        n = struct.unpack_from("<i", m, 4)[0]
        assert len(m) == 8 + 216 * n
        recs = [m[8 + 216 * i:8 + 216 * (i + 1)] for i in range(n)]
        return [(struct.unpack_from("<i", r, 200)[0], text(r, 64, 64), text(r, 148, 20), text(r, 168, 24))
                for r in recs]


def text(buf, at, size=100):
    return buf[at:at + size].split(b"\0", 1)[0].decode(errors="replace")


class Server:
    def __init__(self, tmp_path, service=False):
        self.dir = tmp_path
        self.logs = tmp_path / "logs"
        self.logs.mkdir(exist_ok=True)
        self.control = tmp_path / "control"
        self.port = free_port()
        self.modem = subprocess.Popen([os.path.join(BIN, "quorin-vmodem")], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
        device = self.modem.stdout.readline().decode().strip()
        (tmp_path / "ComPorts.ini").write_text(f"[SERIALCOMM]\r\n{device}=COM1\r\n")
        self.write_settings(self.port)
        self.board_name = f"/quorin-e2e-board-{os.getpid()}-{self.port}"
        self.board = Board(self.board_name)
        self.env = dict(os.environ, QUORIN_DATA_DIR=str(tmp_path), QUORIN_BOARD_NAME=self.board_name)
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "NOTIFY_SOCKET", "INVOCATION_ID"):
            self.env.pop(var, None)
        args = [os.path.join(BIN, "QuorinSvc")]
        if service:
            # What systemd sets; without a notify socket the readiness calls do nothing.
            self.env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef"
            args.append("-service")
        self.proc = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        assert wait_for(lambda: self.listens(self.port)), "the server did not listen"

    def write_settings(self, port):
        (self.dir / "Server.ini").write_text(
            f"[TCPIP]\r\nIPPortNumber={port}\r\n[LOG]\r\nPath={self.logs}\r\n"
            "[Pool1]\r\nName=Modems\r\nAuth=0\r\nIdle=0\r\n1=COM1\r\n"
            "[Pool2]\r\nName=Spare\r\n1=COM99\r\n")

    def listens(self, port):
        assert self.proc.poll() is None, self.proc.stderr.read().decode()
        return listening(port)

    def value(self, name):
        try:
            data = (self.control / name).read_bytes()
        except FileNotFoundError:
            return None
        return struct.unpack("<I", data)[0] if len(data) == 4 else None

    def request(self, name, number):
        tmp = self.control / f".{name}.test"
        tmp.write_bytes(struct.pack("<I", number))
        os.rename(tmp, self.control / name)

    def log(self):
        path = self.logs / "allpools.log"
        return path.read_bytes().decode(errors="replace").split("\r\r\n") if path.exists() else []

    def relaying_client(self):
        """A Telnet client whose connection relays; returns (socket, connection id)."""
        c = socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE)
        assert len(read_exactly(c, OFFER_LEN)) == OFFER_LEN
        c.sendall(bytes([255, 251, 44]))  # WILL COM-PORT-OPTION
        c.sendall(b"ATI\r")
        assert b"Quorin Virtual Modem" in read_until(c, b"OK\r\n")
        listed = wait_for(lambda: [r for r in self.board.connections() or [] if r[2] == "COM1"])
        assert listed, self.board.connections()
        return c, listed[0][0]

    def heartbeats(self):
        return self.board.states().count(0)

    def await_polls(self):
        """Returns once the server has run a few more loop rounds (two heartbeats later)."""
        seen = self.heartbeats()
        assert wait_for(lambda: self.heartbeats() >= seen + 2)

    def ctl(self, *args, env=None):
        return subprocess.run([os.path.join(BIN, "QuorinSvcCtl"), *args], env=env or self.env,
                              capture_output=True, text=True, timeout=60)

    def stop(self):
        stop_server(self.proc)
        self.modem.terminate()
        self.modem.wait()
        if os.path.exists(self.board.path):
            os.unlink(self.board.path)


@pytest.fixture
def servers(tmp_path):
    yield from servers_of(Server, tmp_path)


def test_start_and_stop_order_seen_from_outside(tmp_path, servers):
    # Requests left from an earlier run are cleared at start, never acted on.
    (tmp_path / "control").mkdir()
    srv = Server.__new__(Server)
    srv.control = tmp_path / "control"
    srv.request("CloseConnectionQuery", 7)
    srv.request("UpdateSettingsQuery", 310)
    srv = servers()
    assert srv.value("CloseConnectionQuery") == 0
    assert srv.value("UpdateSettingsQuery") == 100
    assert wait_for(lambda: srv.heartbeats() >= 2)
    states = srv.board.states()
    assert states[0] == 2 and set(states[1:]) == {0}, states
    assert "Service Start" in srv.board.comments()
    assert any(line.endswith("\tService Start") for line in srv.log())

    second = subprocess.run([os.path.join(BIN, "QuorinSvc")], env=srv.env, capture_output=True, timeout=60)
    assert second.returncode == 1
    assert b"another instance" in second.stderr

    srv.proc.send_signal(signal.SIGTERM)
    assert srv.proc.wait(timeout=PATIENCE) == 0
    assert srv.board.states()[-1] == 1
    assert srv.board.comments()[-1] == "Service Stop"
    assert any(line.endswith("\tService Stop") for line in srv.log())


def test_close_request_ends_the_connection_with_notice_5(servers):
    srv = servers()
    client, cid = srv.relaying_client()
    with client:
        srv.request("CloseConnectionQuery", cid)
        assert NOTICE_RESET in read_until(client, NOTICE_RESET)
        assert wait_for(lambda: srv.value("CloseConnectionQuery") == 0)
        # REFUSED, then the CLOSE of that connection.
        refused = wait_for(lambda: [i for i, l in enumerate(srv.log()) if "\tREFUSED\t" in l])
        assert refused, srv.log()
        assert srv.log()[refused[0]].endswith("\tPort reset by request")
        assert wait_for(lambda: [l for l in srv.log()[refused[0]:] if "\tCOM1\tModems\tCLOSE\t" in l])
        assert wait_for(lambda: srv.board.connections() == [])
    # An identifier that names no connection is acknowledged all the same.
    srv.request("CloseConnectionQuery", 123456)
    assert wait_for(lambda: srv.value("CloseConnectionQuery") == 0)


@pytest.mark.parametrize("how", ["request", "sighup"])
def test_reload_moves_the_listener_and_keeps_open_connections(servers, how):
    # systemctl reload sends SIGHUP to the service.
    srv = servers(service=how == "sighup")
    client, cid = srv.relaying_client()
    with client:
        new_port = free_port()
        srv.write_settings(new_port)
        if how == "request":
            srv.request("UpdateSettingsQuery", 300)
            assert wait_for(lambda: srv.value("UpdateSettingsQuery") == 100)
        else:
            srv.proc.send_signal(signal.SIGHUP)
            assert wait_for(lambda: srv.listens(new_port))
        assert srv.listens(new_port)
        assert not srv.listens(srv.port)
        client.sendall(b"AT\r")
        assert b"OK\r\n" in read_until(client, b"OK\r\n")
        assert cid in [r[0] for r in srv.board.connections()]


@pytest.mark.parametrize("service", [True, False], ids=["service", "desktop"])
def test_stop_request(servers, service):
    srv = servers(service=service)
    srv.request("UpdateSettingsQuery", 310)
    assert wait_for(lambda: srv.value("UpdateSettingsQuery") == 100)
    if service:
        srv.await_polls()
        assert srv.proc.poll() is None
        assert 1 not in srv.board.states()
    else:
        assert srv.proc.wait(timeout=PATIENCE) == 0
        assert srv.board.states()[-1] == 1


@pytest.mark.parametrize("how", ["rewritten in place", "folder made anew", "folder moved away and made anew"])
def test_requests_are_seen_however_the_value_arrives(servers, how):
    # The server notices requests as they land, not only when they are renamed into
    # place; a control folder removed (or moved away) and made again is still listened to.
    srv = servers()
    if how != "rewritten in place":
        if how == "folder made anew":
            for f in srv.control.iterdir():
                f.unlink()
            srv.control.rmdir()
        else:
            srv.control.rename(srv.control.with_name(srv.control.name + ".old"))
        srv.control.mkdir()
        srv.await_polls()
        srv.request("UpdateSettingsQuery", 300)
    else:
        with open(srv.control / "UpdateSettingsQuery", "r+b") as f:
            f.write(struct.pack("<I", 300))
    assert wait_for(lambda: srv.value("UpdateSettingsQuery") == 100)
    client, cid = srv.relaying_client()
    with client:
        srv.request("CloseConnectionQuery", cid)
        assert NOTICE_RESET in read_until(client, NOTICE_RESET)
        assert wait_for(lambda: srv.value("CloseConnectionQuery") == 0)


def test_other_update_values_are_left_alone(servers):
    srv = servers()
    srv.request("UpdateSettingsQuery", 123)
    srv.await_polls()
    srv.await_polls()
    assert srv.value("UpdateSettingsQuery") == 123


def test_ctl_against_a_running_server(servers):
    srv = servers()
    client, cid = srv.relaying_client()
    with client:
        status = srv.ctl("status")
        assert status.returncode == 0, status.stderr
        assert status.stdout.startswith("Server: running")
        row = [line for line in status.stdout.splitlines() if line.split()[0] == str(cid)]
        assert row and "COM1" in row[0] and "Modems" in row[0], status.stdout

        tail = srv.ctl("tail", "--once")
        assert tail.returncode == 0
        lines = tail.stdout.splitlines()
        assert any(line.endswith("\tService Start") for line in lines), lines
        opened = [line.split("\t") for line in lines if "\tOPEN\t" in line]
        assert opened and opened[-1][3:6] == ["COM1", "Modems", "OPEN"], lines

        # tail follows: what the server publishes after it started shows up.
        follower = subprocess.Popen([os.path.join(BIN, "QuorinSvcCtl"), "tail"], env=srv.env,
                                    stdout=subprocess.PIPE, bufsize=0)
        try:
            closed = srv.ctl("close", str(cid))
            assert closed.returncode == 0, closed.stderr
            assert NOTICE_RESET in read_until(client, NOTICE_RESET)
            out = b""
            deadline = time.monotonic() + PATIENCE
            while time.monotonic() < deadline and b"\tCLOSE\t" not in out.split(b"Port reset by request")[-1]:
                if select.select([follower.stdout], [], [], max(0, deadline - time.monotonic()))[0]:
                    chunk = os.read(follower.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    out += chunk
            seen = out.decode(errors="replace").splitlines()
            reset = [l for l in seen if l.endswith("\tPort reset by request")]
            assert reset and not reset[0].startswith("-\t"), seen  # read live, with a time
            assert "\tCLOSE\t" in out.split(b"Port reset by request")[-1].decode(), seen
        finally:
            follower.send_signal(signal.SIGINT)
            assert follower.wait(timeout=PATIENCE) == 0

    missing = srv.ctl("close", "99999")
    assert missing.returncode == 1 and "no connection 99999" in missing.stderr
    assert srv.ctl("close", "seven").returncode == 2

    reload = srv.ctl("reload")
    assert reload.returncode == 0 and "reloaded" in reload.stdout
    os.rename(srv.control, srv.dir / "control.away")
    unreachable = srv.ctl("reload")
    assert unreachable.returncode == 2 and "cannot write UpdateSettingsQuery" in unreachable.stderr
    os.rename(srv.dir / "control.away", srv.control)

    stop = srv.ctl("stop")
    assert stop.returncode == 0 and "stopped" in stop.stdout, stop.stdout + stop.stderr
    assert srv.proc.wait(timeout=PATIENCE) == 0
    after = srv.ctl("status")
    assert after.returncode == 1 and "stopped" in after.stdout
    # Nothing is asked of a server that is gone, so nothing stays pending for the next one.
    again = srv.ctl("reload")
    assert again.returncode == 1 and "not running" in again.stderr
    assert srv.value("UpdateSettingsQuery") == 100


def test_ctl_says_what_cannot_be_reached(tmp_path):
    env = dict(os.environ, QUORIN_DATA_DIR=str(tmp_path / "none"),
               QUORIN_BOARD_NAME=f"/quorin-e2e-absent-{os.getpid()}")
    ctl = os.path.join(BIN, "QuorinSvcCtl")
    status = subprocess.run([ctl, "status"], env=env, capture_output=True, text=True, timeout=60)
    assert status.returncode == 2 and "cannot open the status board" in status.stderr
    assert "not running" in status.stderr
    reload = subprocess.run([ctl, "reload"], env=env, capture_output=True, text=True, timeout=60)
    assert reload.returncode == 2 and "cannot open the status board" in reload.stderr
    usage = subprocess.run([ctl, "frobnicate"], env=env, capture_output=True, text=True, timeout=60)
    assert usage.returncode == 2 and "Usage:" in usage.stderr
    help_ = subprocess.run([ctl, "--help"], env=env, capture_output=True, text=True, timeout=60)
    assert help_.returncode == 0
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "EXIT STATUS"):
        assert f"\n{heading}\n" in "\n" + help_.stdout


def test_ctl_tells_a_server_that_died_from_one_that_stopped(servers):
    srv = servers()
    assert wait_for(lambda: srv.heartbeats() >= 1)
    srv.proc.kill()  # no stop sequence: the board keeps its last heartbeat
    srv.proc.wait(timeout=PATIENCE)
    status = srv.ctl("status")
    assert status.returncode == 1 and "not responding" in status.stdout, status.stdout
