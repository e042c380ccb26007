"""QuorinTty against a real QuorinSvc whose port is the virtual modem: programs open the
local link and talk to the remote modem as if it were a local serial device."""
import os
import select
import signal
import subprocess
import termios
import time

import pytest
import serial

from conftest import BIN, PATIENCE, read_until, stop_server, wait_for

EXTPROC = 0o200000  # <termios.h>; Python does not name it


class Tty:
    """A QuorinTty process with its device link in the test's folder."""

    def __init__(self, tmp_path, server, *args, name="ttyQ0"):
        self.link = str(tmp_path / name)
        self.err_path = tmp_path / f"{name}.stderr"
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(
            [os.path.join(BIN, "QuorinTty"), "--server", f"127.0.0.1:{server.port}", "--link", self.link, *args],
            stdout=subprocess.DEVNULL, stderr=self.err)
        assert wait_for(lambda: os.path.islink(self.link) or self.proc.poll() is not None), "no device link"
        assert self.proc.poll() is None, self.stderr()

    def stderr(self):
        return self.err_path.read_bytes().decode(errors="replace")

    def await_stderr(self, text, limit=PATIENCE):
        return wait_for(lambda: text in self.stderr(), limit)

    def open(self):
        """The device as a plain descriptor (the link's current pty)."""
        return os.open(self.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


@pytest.fixture
def tty_factory(tmp_path):
    made = []

    def make(server, *args, **kw):
        t = Tty(tmp_path, server, *args, **kw)
        made.append(t)
        return t

    yield make
    for t in made:
        t.stop()


def remote_termios(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def hung_up(fd, limit):
    """True once the device reports a hang-up (POLLHUP, or a read that returns nothing)."""
    poller = select.poll()
    poller.register(fd, select.POLLIN | select.POLLHUP)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for _, ev in poller.poll(max(1, int((deadline - time.monotonic()) * 1000))):
            if ev & select.POLLHUP:
                return True
            try:
                if os.read(fd, 4096) == b"":
                    return True
            except BlockingIOError:
                pass
            except OSError:
                return True
    return False


def ati(fd):
    os.write(fd, b"ATI\r")
    return read_until(fd, b"OK")


@pytest.mark.parametrize("fixed_format, parity, shown", [
    # A pty drops even parity before anyone sees it: the format comes from the option.
    ("8E1", serial.PARITY_EVEN, "even parity"),
    # Odd parity leaves PARODD behind on the pty and is carried as the program set it.
    (None, serial.PARITY_ODD, "odd parity"),
])
def test_program_settings_reach_the_remote_port(server_factory, tty_factory, fixed_format, parity, shown):
    server = server_factory()
    tty = tty_factory(server, "--pool", "Modems", *(["--format", fixed_format] if fixed_format else []))
    ser = serial.Serial(tty.link, 2400, bytesize=8, parity=parity, stopbits=1, rtscts=True, timeout=0.2)
    try:
        # Speed and flow control as the remote pty shows them.
        attrs = wait_for(lambda: (lambda a: a if a[5] == termios.B2400 and a[2] & termios.CRTSCTS else None)(
            remote_termios(server.devices[0])))
        assert attrs, remote_termios(server.devices[0])
        assert not attrs[2] & termios.CSTOPB
        # Data bits and parity as the server's port answered them (a pty cannot keep them).
        assert tty.await_stderr(f"remote port: 2400 baud, 8 data bits, {shown}, 1 stop bit, RTS/CTS flow control"), \
            tty.stderr()
        ser.write(b"ATI\r")
        got = b""
        deadline = time.monotonic() + PATIENCE
        while b"OK" not in got and time.monotonic() < deadline:
            got += ser.read(64)
        assert b"Quorin Virtual Modem" in got and b"OK" in got, got

        # A change while the session runs: two stop bits, XON/XOFF instead of RTS/CTS.
        ser.stopbits = serial.STOPBITS_TWO
        ser.rtscts = False
        ser.xonxoff = True
        attrs = wait_for(lambda: (lambda a: a if a[2] & termios.CSTOPB and a[0] & termios.IXON else None)(
            remote_termios(server.devices[0])))
        assert attrs and not attrs[2] & termios.CRTSCTS, remote_termios(server.devices[0])
    finally:
        ser.close()


def test_closing_the_device_ends_the_remote_session(server_factory, tty_factory):
    server = server_factory()
    tty = tty_factory(server, "--pool", "Modems")
    fd = tty.open()
    try:
        assert b"OK" in ati(fd)
    finally:
        os.close(fd)
    closed = time.monotonic()
    assert wait_for(lambda: server.log_lines("CLOSE"), limit=1.0), server.log_lines()
    assert time.monotonic() - closed <= 1.0
    assert tty.await_stderr("session ended: device closed")
    # The next open is a session of its own.
    fd = tty.open()
    try:
        assert b"OK" in ati(fd)
    finally:
        os.close(fd)
    assert server.await_log("CLOSE", count=2)


def test_server_stop_hangs_up_the_device_and_a_restart_serves_again(server_factory, tty_factory):
    server = server_factory()
    tty = tty_factory(server, "--pool", "Modems")
    fd = tty.open()
    try:
        assert b"OK" in ati(fd)
        server.proc.send_signal(signal.SIGTERM)
        stopping = time.monotonic()
        assert hung_up(fd, 2.0), "the device did not hang up"
        assert time.monotonic() - stopping <= 2.0
    finally:
        os.close(fd)
    stop_server(server.proc)
    assert tty.await_stderr("connection lost")
    server.start()
    fd = tty.open()
    try:
        assert b"OK" in ati(fd)
    finally:
        os.close(fd)


def test_pool_password_comes_from_the_file(server_factory, tty_factory, tmp_path):
    server = server_factory(pool_keys={"Auth": 3, "Psw": "s3cret-pw"})
    pw = tmp_path / "pool.pw"
    pw.write_text("s3cret-pw\n")
    tty = tty_factory(server, "--pool", "Modems", "--user", "alice", "--password-file", str(pw))
    fd = tty.open()
    try:
        assert b"OK" in ati(fd)
    finally:
        os.close(fd)
    assert server.await_log("LOGIN", "OK")
    assert tty.await_stderr("login accepted")
    assert "s3cret-pw" not in tty.stderr()
    with open(f"/proc/{tty.proc.pid}/cmdline", "rb") as f:
        assert b"s3cret-pw" not in f.read()


@pytest.mark.parametrize("args, pool_keys, refusal", [
    (["--pool", "Modems"], {"Auth": 3, "Psw": "right"}, "Invalid credentials"),
    (["--pool", "Nowhere"], {}, "Quorin Server reports Invalid pool name"),
])
def test_refusal_in_one_shot_mode(server_factory, tty_factory, tmp_path, args, pool_keys, refusal):
    server = server_factory(pool_keys=pool_keys)
    pw = tmp_path / "wrong.pw"
    pw.write_text("wrong\n")
    tty = tty_factory(server, *args, "--password-file", str(pw), "--once")
    fd = tty.open()
    try:
        assert hung_up(fd, PATIENCE), "the program was not told"
        assert tty.proc.wait(timeout=PATIENCE) != 0
    finally:
        os.close(fd)
    assert refusal in tty.stderr()
    # One attempt only: the same password again would only count against the address.
    assert len(server.log_lines("LOGIN")) <= 1


@pytest.fixture
def tls_files(tmp_path):
    """A CA and a server certificate for 127.0.0.1 signed by it (key and certificate in one file)."""
    d = tmp_path / "pki"
    d.mkdir()

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=PATIENCE)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Test CA", "-days", "2",
            "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=modemhost",
            "-keyout", str(d / "server.key"), "-out", str(d / "server.csr"))
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.pem"), "-CAkey", str(d / "ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", str(d / "ext.cnf"), "-out", str(d / "server.crt"))
    (d / "server.pem").write_bytes((d / "server.crt").read_bytes() + (d / "server.key").read_bytes())
    return d


@pytest.mark.parametrize("tls_args, works, said", [
    (["--ca", "{ca}"], True, "certificate verified"),
    ([], False, "certificate not trusted"),  # the system's CAs do not know the test CA
    (["--insecure"], True, "NOT verified"),
])
def test_tls_checks_the_server_certificate(server_factory, tty_factory, tls_files, tls_args, works, said):
    server = server_factory(ssl={"Use SSL": 1, "Method": 2, "Certificate file": str(tls_files / "server.pem")})
    args = [a.format(ca=tls_files / "ca.pem") for a in tls_args]
    tty = tty_factory(server, "--pool", "Modems", "--tls", *args, *([] if works else ["--once"]))
    fd = tty.open()
    try:
        if works:
            assert b"OK" in ati(fd)
        else:
            assert hung_up(fd, PATIENCE)
            assert tty.proc.wait(timeout=PATIENCE) != 0
    finally:
        os.close(fd)
    assert tty.await_stderr(said), tty.stderr()


def test_a_program_that_clears_extproc_is_still_followed(server_factory, tty_factory):
    server = server_factory()
    tty = tty_factory(server, "--pool", "Modems")
    fd = tty.open()
    try:
        assert b"OK" in ati(fd)

        def set_speed(speed, clear_extproc=False):
            attrs = termios.tcgetattr(fd)
            if clear_extproc:
                attrs[3] &= ~EXTPROC
            attrs[4] = attrs[5] = speed
            termios.tcsetattr(fd, termios.TCSANOW, attrs)

        def remote_speed_is(speed):
            return wait_for(lambda: remote_termios(server.devices[0])[5] == speed)

        # The kernel announces this change (EXTPROC was still set before it) ...
        set_speed(termios.B4800, clear_extproc=True)
        assert remote_speed_is(termios.B4800)
        # ... but no later one: these are found by reading the settings again.
        set_speed(termios.B1200)
        assert remote_speed_is(termios.B1200)
    finally:
        os.close(fd)
