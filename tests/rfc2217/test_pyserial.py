"""pyserial's rfc2217:// client against QuorinSvc, with the virtual modem as COM1."""
import fcntl
import os
import socket
import subprocess
import termios
import time

import pytest
import serial

from conftest import free_port, wait_for

BIN = os.environ.get("QUORIN_BIN", os.path.join(os.path.dirname(__file__), "../../build/bin"))


def can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


@pytest.fixture
def server(tmp_path):
    data = tmp_path / "data"
    logs = tmp_path / "logs"
    data.mkdir()
    logs.mkdir()
    link = data / "com1"
    transcript = data / "com1.transcript"
    vmodem = subprocess.Popen([os.path.join(BIN, "quorin-vmodem"), "--link", str(link),
                               "--transcript", str(transcript), "--connect-delay-ms", "50"],
                              stdout=subprocess.DEVNULL)
    assert wait_for(link.exists), "virtual modem did not come up"
    (data / "ComPorts.ini").write_text(f"[SERIALCOMM]\n{link}=COM1\n")
    port = free_port()
    (data / "Server.ini").write_text(
        f"[TCPIP]\nIPPortNumber={port}\n[LOG]\nPath={logs}\n"
        "[Pool1]\nName=POOL1\nAuth=0\n1=COM1\n")
    board = f"/quorin-rfc2217-{os.getpid()}-{port}"  # never the machine's status board
    env = dict(os.environ, QUORIN_DATA_DIR=str(data), QUORIN_BOARD_NAME=board)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    svc = subprocess.Popen([os.path.join(BIN, "QuorinSvc")], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert wait_for(lambda: can_connect(port)), "server did not listen"
        yield {"port": port, "link": str(link), "logs": logs, "transcript": transcript}
    finally:
        svc.terminate()
        try:
            svc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            svc.kill()
            svc.wait()
        vmodem.terminate()
        vmodem.wait(timeout=10)
        if os.path.exists("/dev/shm" + board):
            os.unlink("/dev/shm" + board)


def slave_termios(path):
    # Root may open a pty slave held with TIOCEXCL; others cannot read it this way.
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        pytest.skip(f"cannot open the port a second time to read its settings: {e}")
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def read_until(ser, token, limit=4096):
    got = b""
    deadline = time.monotonic() + 10
    while token not in got and len(got) < limit and time.monotonic() < deadline:
        got += ser.read(ser.in_waiting or 1)
    return got


def wait_termios(path, check):
    last = None
    for _ in range(100):
        last = slave_termios(path)
        if check(last):
            return last
        time.sleep(0.05)
    return last


def test_pyserial_drives_the_port(server):
    ser = serial.serial_for_url(f"rfc2217://127.0.0.1:{server['port']}", do_not_open=True)
    ser.baudrate = 57600
    ser.bytesize = serial.EIGHTBITS
    ser.parity = serial.PARITY_NONE
    ser.stopbits = serial.STOPBITS_TWO
    ser.rtscts = True
    ser.xonxoff = False
    ser.timeout = 0.2
    ser.open()
    try:
        attrs = wait_termios(server["link"], lambda a: a[4] == termios.B57600 and a[2] & termios.CRTSCTS)
        iflag, cflag, ispeed, ospeed = attrs[0], attrs[2], attrs[4], attrs[5]
        assert ospeed == termios.B57600 and ispeed == termios.B57600
        assert cflag & termios.CSTOPB
        assert cflag & termios.CRTSCTS
        assert not iflag & (termios.IXON | termios.IXOFF)

        # Data through the modem: ATI answered with OK.
        ser.write(b"ATI\r")
        reply = read_until(ser, b"OK")
        assert b"OK" in reply, reply

        # Change speed, stop bits and flow control on the open port.
        ser.baudrate = 19200
        ser.stopbits = serial.STOPBITS_ONE
        ser.rtscts = False
        ser.xonxoff = True
        attrs = wait_termios(server["link"], lambda a: a[4] == termios.B19200 and a[0] & termios.IXON)
        iflag, cflag, ospeed = attrs[0], attrs[2], attrs[5]
        assert ospeed == termios.B19200
        assert not cflag & termios.CSTOPB
        assert not cflag & termios.CRTSCTS
        assert iflag & termios.IXON and iflag & termios.IXOFF

        # Data size and parity (a pty keeps neither; the server must still acknowledge them).
        ser.bytesize = serial.SEVENBITS
        ser.parity = serial.PARITY_EVEN
        ser.bytesize = serial.EIGHTBITS
        ser.parity = serial.PARITY_NONE

        # Control lines and purges are acknowledged (a pty has no modem lines).
        ser.dtr = False
        ser.rts = False
        ser.dtr = True
        ser.rts = True
        ser.reset_input_buffer()
        ser.reset_output_buffer()

        ser.write(b"AT\r")
        assert b"OK" in read_until(ser, b"OK")
    finally:
        ser.close()

    # The modem received exactly what the client typed, nothing of the option traffic.
    assert wait_for(lambda: b"AT\r" in server["transcript"].read_bytes(), 5)
    assert server["transcript"].read_bytes().startswith(b"ATI\r")

    log = server["logs"] / "POOL1.log"
    assert wait_for(lambda: log.exists() and b"CLOSE" in log.read_bytes(), 15)
    text = log.read_bytes()
    assert b"\tOPEN\t" in text and b"Credentials: None" in text
