"""QuorinSvcCtl status --json and tail --json against a running QuorinSvc: every field
checked against schema 1, and texts with control characters and bytes that are not
UTF-8 coming out as valid, escaped JSON."""
import json
import os
import re
import subprocess

from conftest import BIN, OFFER, PATIENCE, read_exactly, read_until, wait_for

WONT_COM_PORT = bytes([255, 252, 44])
NOTICE_LOGIN_ACCEPTED = bytes([255, 250, 44, 247, 6, 0, 0, 0, 255, 240])
# A login as a client may type it: UTF-8, a lone Latin-1 byte, controls, quote, backslash.
ODD_LOGIN = "ü".encode() + b"caf\xe9\x01\x1b[2J\"\\\x7f"
ODD_LOGIN_TEXT = "ücafé\x01\x1b[2J\"\\\x7f"
# Records carry control characters as '?' (the connection list keeps what was typed).
ODD_LOGIN_RECORDED = "ücafé??[2J\"\\?"
UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

STATUS_KEYS = {"schema": int, "version": str, "state": str, "connections": list}
CONNECTION_KEYS = {"ID": int, "USER": str, "HOST": str, "ADDRESS": str, "PORT": str, "POOL": str,
                   "START_TIME": str, "BYTES_TO_PORT": int, "BYTES_TO_CLIENT": int}
EVENT_KEYS = ["EVENT", "POOL", "PORT", "HOST", "ADDRESS", "USER", "PHONE", "COMMENT"]
DIALED_KEYS = ["EVENT", "POOL", "PORT", "HOST", "ADDRESS", "USER", "PHONE", "TIMESTAMP", "DURATION",
               "BYTES_SENT", "BYTES_RECEIVED"]


def ctl(srv, *args):
    env = dict(os.environ, QUORIN_DATA_DIR=str(srv.dir), QUORIN_BOARD_NAME=srv.board_name)
    return subprocess.run([os.path.join(BIN, "QuorinSvcCtl"), *args], env=env, capture_output=True,
                          timeout=PATIENCE)


def plain_json(raw):
    """The output is ASCII-safe for a terminal: no raw control byte but the line ends."""
    assert not re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", raw), raw
    return raw.decode("utf-8")


def check_types(obj, schema):
    assert set(obj) == set(schema), obj
    for key, kind in schema.items():
        assert isinstance(obj[key], kind) and not isinstance(obj[key], bool), (key, obj[key])


def check_status(doc, state):
    check_types(doc, STATUS_KEYS)
    assert doc["schema"] == 1 and doc["state"] == state
    assert re.fullmatch(r"\d+\.\d+(\.\d+)*", doc["version"])
    for c in doc["connections"]:
        check_types(c, CONNECTION_KEYS)
        assert UTC.match(c["START_TIME"]) and c["ID"] > 0


def check_tail_line(line):
    obj = json.loads(line)
    assert obj["schema"] == 1 and obj["type"] in ("event", "dialed", "state")
    assert obj["time"] is None or UTC.match(obj["time"])
    if obj["type"] == "state":
        assert list(obj) == ["schema", "type", "time", "state"]
        assert obj["state"] in ("started", "stopped", "removed")
    else:
        keys = EVENT_KEYS if obj["type"] == "event" else DIALED_KEYS
        assert list(obj) == ["schema", "type", "time"] + keys
        assert all(isinstance(obj[k], str) for k in keys)
    return obj


def test_status_and_tail_as_json(server_factory):
    srv = server_factory(pool_keys={"Auth": 3, "Psw": "secret"})
    idle = ctl(srv, "status", "--json")
    assert idle.returncode == 0, idle.stderr
    doc = json.loads(plain_json(idle.stdout))
    check_status(doc, "running")
    assert doc["connections"] == []

    c = srv.connect()
    assert read_exactly(c, 18) == OFFER
    c.sendall(WONT_COM_PORT)
    assert b"login: " in read_until(c, b"login: ")
    c.sendall(ODD_LOGIN + b"\r\n")
    assert b"Password: " in read_until(c, b"Password: ")
    c.sendall(b"secret\r\n")
    assert NOTICE_LOGIN_ACCEPTED in read_until(c, NOTICE_LOGIN_ACCEPTED)
    c.sendall(b"ATDT5556789\r")
    read_until(c, b"ATDT5556789\r")

    def relaying():
        doc = json.loads(plain_json(ctl(srv, "status", "--json").stdout))
        return doc if doc["connections"] and doc["connections"][0]["BYTES_TO_PORT"] > 0 else None

    doc = wait_for(relaying)
    check_status(doc, "running")
    [conn] = doc["connections"]
    assert (conn["USER"], conn["ADDRESS"], conn["PORT"], conn["POOL"]) == \
        (ODD_LOGIN_TEXT, "127.0.0.1", "COM1", "Modems")
    assert conn["BYTES_TO_PORT"] == len(b"ATDT5556789\r")
    c.close()
    assert srv.await_log("\tCLOSE\t")
    assert wait_for(lambda: b'"type":"dialed"' in ctl(srv, "tail", "--once", "--json").stdout)

    tail = ctl(srv, "tail", "--json", "--once")
    assert tail.returncode == 0, tail.stderr
    lines = [check_tail_line(l) for l in plain_json(tail.stdout).splitlines()]
    # What was on the board before tail started carries no time.
    assert all(l["time"] is None for l in lines)
    login = [l for l in lines if l["type"] == "event" and l["EVENT"] == "LOGIN"]
    assert [(l["USER"], l["COMMENT"], l["POOL"], l["PORT"]) for l in login] == \
        [(ODD_LOGIN_RECORDED, "OK", "Modems", "COM1")]
    assert any(l["type"] == "event" and l["COMMENT"] == "Service Start" for l in lines)
    assert any(l["type"] == "state" and l["state"] == "started" for l in lines)
    dialed = [l for l in lines if l["type"] == "dialed"]
    assert dialed and dialed[0]["PHONE"] == "5556789" and dialed[0]["EVENT"] == "DIALED"
    assert dialed[0]["BYTES_SENT"].isdigit() and dialed[0]["USER"] == ODD_LOGIN_RECORDED


def test_json_of_a_server_that_is_gone(server_factory):
    srv = server_factory()
    srv.stop()
    gone = ctl(srv, "status", "--json")
    assert gone.returncode == 2
    check_status(json.loads(plain_json(gone.stdout)), "not_running")
    for bad in (["status", "--once"], ["tail", "--json", "--json"], ["status", "--json", "x"]):
        assert ctl(srv, *bad).returncode == 2, bad
