"""The virtual modem seen through its pseudo-terminal, as a terminal program sees it."""
import os
import signal
import subprocess
import time

import pytest
import serial

from conftest import PATIENCE

VMODEM = os.environ.get("QUORIN_VMODEM", "quorin-vmodem")


def read_until(port, expected, limit=PATIENCE):
    """Reads until `expected` arrived or `limit` seconds passed; returns all bytes read."""
    got = b""
    deadline = time.monotonic() + limit
    while expected not in got and time.monotonic() < deadline:
        got += port.read(max(1, port.in_waiting))
    return got


@pytest.fixture
def modem(tmp_path):
    transcript = tmp_path / "transcript.bin"
    link = tmp_path / "modem"
    pidfile = tmp_path / "vmodem.pid"
    proc = subprocess.Popen(
        [VMODEM, "--transcript", str(transcript), "--guard-ms", "200",
         "--connect-delay-ms", "50", "--link", str(link), "--pidfile", str(pidfile)],
        stdout=subprocess.PIPE)
    path = proc.stdout.readline().decode().strip()
    port = serial.Serial(str(link), timeout=0.1)
    yield {"proc": proc, "path": path, "port": port, "transcript": transcript,
           "link": link, "pidfile": pidfile}
    port.close()
    if proc.poll() is None:
        proc.terminate()
        proc.wait(timeout=10)


@pytest.mark.parametrize("setup,echoed", [(b"ATE1\r", True), (b"ATE0\r", False)])
def test_identifies_itself_with_and_without_echo(modem, setup, echoed):
    port = modem["port"]
    port.write(setup)
    assert read_until(port, b"\r\nOK\r\n").endswith(b"\r\nOK\r\n")
    port.write(b"ATI\r")
    answer = read_until(port, b"OK\r\n")
    expected = b"\r\nQuorin Virtual Modem 1.0\r\n\r\nOK\r\n"
    assert answer == (b"ATI\r" + expected if echoed else expected)


def test_unknown_commands_are_errors(modem):
    port = modem["port"]
    port.write(b"ATE0\rATY7\r")
    # ATE0 itself is still echoed; what follows is not.
    assert read_until(port, b"ERROR\r\n") == b"ATE0\r\r\nOK\r\n\r\nERROR\r\n"


def test_dial_relays_data_until_escape_and_hangup(modem):
    port = modem["port"]
    port.write(b"ATE0\r")
    read_until(port, b"OK\r\n")
    port.write(b"ATD5551234\r")
    assert read_until(port, b"CONNECT 9600\r\n") == b"\r\nCONNECT 9600\r\n"
    port.write(b"hello, remote")
    assert read_until(port, b"remote") == b"hello, remote"
    time.sleep(0.3)  # guard time before the escape
    port.write(b"+++")
    assert read_until(port, b"OK\r\n") == b"+++\r\nOK\r\n"
    port.write(b"ATH\r")
    assert read_until(port, b"NO CARRIER\r\n") == b"\r\nNO CARRIER\r\n"


def test_closing_the_port_hangs_up(modem):
    port = modem["port"]
    port.write(b"ATE0\rATD1\r")
    assert read_until(port, b"CONNECT 9600\r\n").endswith(b"CONNECT 9600\r\n")
    port.close()
    port.open()
    port.write(b"AT\r")
    assert read_until(port, b"OK\r\n") == b"\r\nOK\r\n"


def test_a_second_open_and_close_keeps_the_call(modem):
    # Another connection trying the busy port opens and closes it again: no hang-up.
    port = modem["port"]
    port.write(b"ATE0\rATD1\r")
    assert read_until(port, b"CONNECT 9600\r\n").endswith(b"CONNECT 9600\r\n")
    fd = os.open(modem["path"], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    os.close(fd)
    time.sleep(0.2)  # let the modem see the close before the data
    port.write(b"still here\r")
    assert read_until(port, b"still here\r") == b"still here\r"


def test_transcript_holds_every_byte_received(modem):
    port = modem["port"]
    port.write(b"ATX\x08Z\r")
    read_until(port, b"OK\r\n")
    port.write(b"AT\x7fI\r")
    read_until(port, b"ERROR\r\n")
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and modem["transcript"].stat().st_size < 10:
        time.sleep(0.01)
    assert modem["transcript"].read_bytes() == b"ATX\x08Z\rAT\x7fI\r"


def test_rings_on_request_and_survives_reopen(modem):
    port = modem["port"]
    port.write(b"ATE0\r")
    read_until(port, b"OK\r\n")
    port.close()
    port.open()
    os.kill(modem["proc"].pid, signal.SIGUSR1)
    assert read_until(port, b"RING\r\n") == b"\r\nRING\r\n"
    port.write(b"AT\r")
    assert read_until(port, b"OK\r\n") == b"\r\nOK\r\n"


def test_exits_cleanly_on_sigterm(modem):
    assert os.readlink(modem["link"]) == modem["path"]
    assert int(modem["pidfile"].read_text()) == modem["proc"].pid
    modem["proc"].send_signal(signal.SIGTERM)
    assert modem["proc"].wait(timeout=10) == 0
    assert not modem["link"].exists()
    assert not modem["pidfile"].exists()
