"""pyserial's RFC 2217 client against the Telnet/COM-port code (loop-back peer)."""
import os
import subprocess

import pytest
import serial

PEER = os.environ.get("QUORIN_RFC2217_PEER", "")
pytestmark = pytest.mark.skipif(not PEER, reason="QUORIN_RFC2217_PEER not set")


class PeerProcess:
    def __init__(self):
        self.proc = subprocess.Popen([PEER], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.url = "rfc2217://127.0.0.1:%d" % int(line.split()[1])

    def calls(self):
        out, _ = self.proc.communicate(timeout=20)
        assert self.proc.returncode == 0
        return out.splitlines()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def peer():
    p = PeerProcess()
    yield p
    p.kill()


def test_settings_lines_and_data(peer):
    port = serial.serial_for_url(peer.url, baudrate=57600, bytesize=7, parity="E",
                                 stopbits=2, rtscts=True, timeout=3)
    try:
        # Starting line report: CTS, DSR and carrier on.
        assert port.cts and port.dsr and port.cd and not port.ri
        data = b"\x00\xffAT\r\n\xff\xff\xf0"
        port.write(data)
        assert port.read(len(data)) == data
        port.dtr = False
        port.rts = False
        port.reset_input_buffer()
    finally:
        port.close()
    calls = peer.calls()
    assert calls[0] == "telnet"
    cts_flow, rts_handshake = 0x8, 0x4000
    applied = [c for c in calls if c.startswith("apply ")]
    last = dict(kv.split("=") for kv in applied[-1].split()[1:])
    assert (last["baud"], last["size"], last["parity"], last["stop"]) == ("57600", "7", "2", "2")
    assert int(last["flags"], 16) & (cts_flow | rts_handshake) == cts_flow | rts_handshake
    assert "escape 6" in calls and "escape 4" in calls  # DTR and RTS off
    assert "purge 8" in calls


# Speeds whose four bytes hold 255 (doubled on the wire), one of them followed by 240.
@pytest.mark.parametrize("baud", [65520, 65535, 0xFFF0FF])
def test_speeds_with_iac_bytes(peer, baud):
    port = serial.serial_for_url(peer.url, baudrate=baud, timeout=3)
    try:
        port.write(b"ok")
        assert port.read(2) == b"ok"
    finally:
        port.close()
    assert any(c.startswith("apply baud=%d " % baud) for c in peer.calls())
