"""pyserial's rfc2217:// client against QuorinSvc, with the virtual modem as COM1."""
import os
import termios
import time

import pytest
import serial

from conftest import PATIENCE, wait_for


@pytest.fixture
def server(server_factory):
    return server_factory(transcripts=True)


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
    deadline = time.monotonic() + PATIENCE
    while token not in got and len(got) < limit and time.monotonic() < deadline:
        got += ser.read(ser.in_waiting or 1)
    return got


def wait_termios(path, check):
    """The port's settings once they pass check, or as they are when patience ends."""
    deadline = time.monotonic() + PATIENCE
    attrs = slave_termios(path)
    while not check(attrs) and time.monotonic() < deadline:
        time.sleep(0.02)
        attrs = slave_termios(path)
    return attrs


def test_pyserial_drives_the_port(server):
    # pyserial waits 3 s for each answer by default; a loaded machine may need longer.
    ser = serial.serial_for_url(f"rfc2217://127.0.0.1:{server.port}?timeout={PATIENCE:g}", do_not_open=True)
    ser.baudrate = 57600
    ser.bytesize = serial.EIGHTBITS
    ser.parity = serial.PARITY_NONE
    ser.stopbits = serial.STOPBITS_TWO
    ser.rtscts = True
    ser.xonxoff = False
    ser.timeout = 0.2
    ser.open()
    try:
        attrs = wait_termios(server.devices[0], lambda a: a[4] == termios.B57600 and a[2] & termios.CRTSCTS)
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
        attrs = wait_termios(server.devices[0], lambda a: a[4] == termios.B19200 and a[0] & termios.IXON)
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
    assert wait_for(lambda: b"AT\r" in server.received())
    assert server.received().startswith(b"ATI\r")

    assert server.await_log("\tCLOSE\t")
    assert server.log_lines("\tOPEN\t", "Credentials: None")
