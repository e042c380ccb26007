"""Standard Telnet clients, out of the box, reach the virtual modem through QuorinSvc."""
import select
import subprocess
import time

import pytest

from conftest import PATIENCE

ANSWER = b"Quorin Virtual Modem 1.0"


def answered(out):
    return ANSWER in out and b"OK" in out.split(ANSWER, 1)[1]


def kermit(port, tmp_path):
    # C-Kermit opens with WILL AUTHENTICATION and waits for the answer before anything else.
    script = tmp_path / "ati.ksc"
    script.write_text(f"set carrier-watch off\nset host localhost {port}\nif fail exit 1\n"
                      "output ATI\\13\ninput 10 OK\nif fail exit 2\nhangup\nexit 0\n")
    return ["kermit", "-Y", "-B", "-C", f"take {script}"], None


def gensiot(port, _):
    return ["gensiot", f"telnet,tcp,localhost,{port}"], b"ATI\r"


def inetutils_telnet(port, _):
    return ["inetutils-telnet", "localhost", str(port)], b"ATI\r"


@pytest.mark.parametrize("client", [kermit, gensiot, inetutils_telnet], ids=lambda c: c.__name__)
def test_telnet_client_talks_to_the_modem(server_factory, tmp_path, client):  # noqa: F811
    srv = server_factory()
    args, typed = client(srv.port, tmp_path)
    started = time.monotonic()
    # stdin stays open until the answer is in: an end of input would end the client early.
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        if typed:
            time.sleep(0.3)  # the clients read their input only once connected
            proc.stdin.write(typed)
            proc.stdin.flush()
        out = b""
        while not answered(out):
            left = started + 2 * PATIENCE - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([proc.stdout], [], [], left)
            if not ready:
                break
            chunk = proc.stdout.read1(4096)
            if not chunk:
                break
            out += chunk
        assert answered(out), out
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    assert srv.await_log("\tCOM1\tModems\tCLOSE\t")
