"""A client dialing through the server: what the virtual modem receives, what the client
and the logs are told. The modem's transcript holds every byte the port was given."""
import glob
import sqlite3
import socket

import pytest

from conftest import OFFER, PATIENCE, WIPE, read_until, wait_for

BS = b"\b"


def notice(code):
    return bytes([255, 250, 44, 247, code, 0, 0, 0, 255, 240])


@pytest.fixture
def dial_server(server_factory, tmp_path):
    def make(disable_dial_logging=0, sqlite_log=False):
        log_keys = {"Disable Dial Logging": disable_dial_logging}
        env = {}
        database = tmp_path / "log.db"
        if sqlite_log:
            # A private data source; the machine's own ODBC files stay out of it.
            drivers = glob.glob("/usr/lib/*/odbc/libsqlite3odbc.so")
            assert drivers, "the SQLite ODBC driver is not installed"
            (tmp_path / "odbcinst.ini").write_text(f"[QuorinSQLite]\nDriver={drivers[0]}\n")
            (tmp_path / "odbc.ini").write_text(f"[quorin_e2e]\nDriver=QuorinSQLite\nDatabase={database}\n")
            env.update(ODBCSYSINI=str(tmp_path), ODBCINI=str(tmp_path / "odbc.ini"))
            log_keys.update({"Enable ODBC Logging": 1, "ODBC Source": "quorin_e2e"})
        srv = server_factory(
            transcripts=True, log_keys=log_keys, env_extra=env,
            files={"Modems_dialrules.txt": b"555*\r\n", "phonebook.txt": b"12,777\r\n123 , 9P5551000\r\n"},
            pool_keys={"NoDialIn": 1, "BlockDialOut": 1, "VirtualPhoneBook": 1,
                       "VPBFileName": tmp_path / "phonebook.txt"})
        srv.database = database
        return srv

    return make


def talk(srv, lines):
    """Types each line and waits until the modem has it; returns what the client got."""
    got = b""
    expected = b""
    with socket.create_connection(("127.0.0.1", srv.port), timeout=PATIENCE) as c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        hello = read_until(c, WIPE)
        assert hello == OFFER + WIPE, hello
        start = len(srv.received())
        for typed, modem_gets in lines:
            c.sendall(typed)
            expected += modem_gets
            assert wait_for(lambda: len(srv.received()) >= start + len(expected)), srv.received()[start:]
        got = read_until(c, b"\x00never", limit=0.5)
    assert srv.received()[start:] == expected
    return got


LONG = b"ATDT9" + b"9" * 60  # 65 characters: passed unexamined


def test_dials_are_allowed_refused_or_rewritten(dial_server):
    srv = dial_server()
    got = talk(srv, [
        (b"ATDT 555-6789\r", b"ATDT 555-6789\r"),
        (b"atdt5556789\r", b"atdt5556789\r"),
        (b"ATDT9999\r", b"ATDT9999" + BS * 8 + b"\r"),
        (b"AT&D2\r", b"AT&D2\r"),
        (b"ATA\r\n", b"ATA" + BS * 3 + b"\r\n"),
        (b"ATS0=2\r", b"ATS0=2" + BS * 6 + b"\r"),
        (b"ATS0=0\r", b"ATS0=0\r"),
        (b"ATDT1234\r", b"ATDT1234" + BS * 4 + b"9,55510004\r"),
        (LONG + b"\r", LONG + b"\r"),
    ])
    assert notice(2) in got and notice(1) in got, got

    assert len(srv.lines("Modems.log", "\tDIAL\t", "\t5556789\t")) == 2
    assert srv.lines("Modems.log", "\tBLOCK\t", "\t9999\tPhone Number Blocked")
    assert srv.lines("Modems.log", "\tBLOCK\t", "\t\tINCOMING (ATA)")
    assert srv.lines("Modems.log", "\tBLOCK\t", "\t\tINCOMING (ATS0=2)")
    assert srv.lines("Modems.log", "\tVPHONE\t", "\t9,55510004\t1234")
    assert srv.lines("Modems.log", "\tDIAL\t", "\t9,55510004\t")
    blocked = srv.lines("Dialed.log", "\tBLOCKED\t")
    assert len(blocked) == 1, blocked
    fields = blocked[0].split("\t")
    assert len(fields) == 8 and fields[1:3] == ["BLOCKED", "9999"] and fields[5:] == ["127.0.0.1", "COM1", "Modems"]
    # Every allowed dial opened a call record; each next dial and the close ended the one before.
    assert wait_for(lambda: len(srv.lines("Dialed.log", "\tCOM1\tModems\t")) == 3)


def test_disable_dial_logging_still_rewrites_but_never_blocks(dial_server):
    srv = dial_server(disable_dial_logging=1)
    got = talk(srv, [
        (b"ATA\r", b"ATA\r"),
        (b"ATDT9999\r", b"ATDT9999\r"),
        (b"ATDT1234\r", b"ATDT1234" + BS * 4 + b"9,55510004\r"),
    ])
    assert notice(1) not in got and notice(2) not in got
    assert wait_for(lambda: srv.lines("Modems.log", "\tCLOSE\t"))
    for event in ("\tDIAL\t", "\tBLOCK\t", "\tVPHONE\t"):
        assert not srv.lines("Modems.log", event)
    assert not srv.lines("Dialed.log")


def test_dial_records_reach_a_sqlite_database(dial_server):
    srv = dial_server(sqlite_log=True)
    talk(srv, [
        (b"ATDT9999\r", b"ATDT9999" + BS * 8 + b"\r"),
        (b"ATDT5556789\r", b"ATDT5556789\r"),
    ])
    assert wait_for(lambda: srv.lines("Dialed.log", "\t5556789\t"))

    def rows(sql):
        with sqlite3.connect(srv.database) as db:
            return db.execute(sql).fetchall()
    # The call record is written when the connection ends, after every event of the dials.
    assert wait_for(lambda: rows("select count(*) from dialed") == [(2,)])
    events = rows("select Event_, Phone_, Comment_ from Modems where Event_ in ('BLOCK', 'DIAL')")
    assert events == [("BLOCK", "9999", "Phone Number Blocked"), ("DIAL", "5556789", "")]
    dialed = rows("select Duration_, Phone_, Port_, Pool_, BSent_, BRecive_ from dialed")
    assert dialed[0] == ("BLOCKED", "9999", "COM1", "Modems", None, None)
    assert dialed[1][1:4] == ("5556789", "COM1", "Modems") and dialed[1][4] is not None
