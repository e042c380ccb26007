"""What clients can do to the log files: typed control bytes and links planted where the
root server writes or creates files. The virtual modem is the port; the logs are read back."""
import os
import re
import socket
from pathlib import Path

from conftest import OFFER, PATIENCE, WIPE, read_until, wait_for


def dial(srv, *lines):
    """Types each command line, waits until the modem has all of it, then hangs up the connection."""
    with socket.create_connection(("127.0.0.1", srv.port), timeout=PATIENCE) as c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        assert read_until(c, WIPE) == OFFER + WIPE
        start = len(srv.received())
        for line in lines:
            c.sendall(line)
        typed = b"".join(lines)
        assert wait_for(lambda: len(srv.received()) >= start + len(typed)), srv.received()[start:]
        assert srv.received()[start:] == typed
    assert wait_for(lambda: srv.log_lines("\tCLOSE\t"))


def records(path):
    return [line.split(b"\t") for line in path.read_bytes().split(b"\r\r\n") if line]


def test_typed_control_bytes_keep_every_line_whole(server_factory):
    srv = server_factory(transcripts=True)
    dial(srv, b"ATDT555\t12\x1b[2J34\r")
    assert wait_for(lambda: srv.lines("Dialed.log", "\t555?12?[2J34\t"))

    widths = {"allpools.log": 9, "Modems.log": 9, "Dialed.log": 10}
    assert sorted(p.name for p in srv.logs.iterdir()) == sorted(widths)
    for name, width in widths.items():
        text = (srv.logs / name).read_bytes()
        assert b"\x1b" not in text, name
        for fields in records(srv.logs / name):
            assert len(fields) == width, (name, fields)
            assert not any(b < 0x20 or b == 0x7F for f in fields for b in f), (name, fields)
    dialed = srv.lines("Modems.log", "\tDIAL\t")
    assert len(dialed) == 1 and dialed[0].split("\t")[7] == "555?12?[2J34", dialed


def test_links_in_the_log_and_data_folders_are_never_followed(server_factory, tmp_path):
    srv = server_factory(transcripts=True, pool_keys={"BlockDialOut": 1})
    # Planted by whoever may write the two folders: the quorin group.
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep\n")
    nologin = tmp_path / "nologin"
    log_link = srv.logs / "Modems.log"
    rules_link = tmp_path / "Modems_dialrules.txt"
    os.symlink(victim, log_link)
    rules_link.unlink()
    os.symlink(nologin, rules_link)

    # A rules file that cannot be had allows, as a missing folder would.
    dial(srv, b"ATDT5551234\r", b"ATDT5551235\r")
    assert wait_for(lambda: len(srv.lines("Dialed.log", "\tCOM1\tModems\t")) == 2)

    assert victim.read_bytes() == b"keep\n"
    assert not nologin.exists()
    assert log_link.is_symlink() and rules_link.is_symlink()
    # Each refusal is one event naming the path, however many lines and dials followed.
    errors = srv.log_lines("\tERROR\t")
    assert [e.split("\t")[-1] for e in errors] == [
        f"Log file refused (link or not a regular file): {log_link}",
        f"Dial rules file refused (link or not a regular file): {rules_link}",
    ], errors
    assert len(srv.log_lines("\tDIAL\t")) == 2


def test_demo_pool_is_named_as_the_monitor_stores_it():
    """scripts/run.sh writes the first Server.ini; the monitor upper-cases pool names on OK, so a
    mixed-case demo name would split the logs into Pool1.log and POOL1.log."""
    script = Path(__file__).resolve().parents[2] / "scripts" / "run.sh"
    names = re.findall(r"^Name=(.*)$", script.read_text(), re.MULTILINE)
    assert names and all(n == n.upper() for n in names), names
