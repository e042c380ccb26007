"""Libraries that QuorinSvc opens only when a setting needs them: a plain server maps
none of them, turning a feature on maps its library, and a library that cannot be used
fails that feature with a message naming it while the relay goes on."""
import os
import shutil
import subprocess

from conftest import BIN, OFFER, PATIENCE, free_port, listening, read_exactly, read_until, wait_for

WONT_COM_PORT = bytes([255, 252, 44])
# The directory client, the ODBC driver manager, the HTTP library, libsystemd, and the
# TLS stack that the first and third bring along.
OPTIONAL = ("libldap", "libodbc", "libmicrohttpd", "libsystemd", "libgnutls")


def mapped(pid):
    names = set()
    with open(f"/proc/{pid}/maps") as f:
        for row in f:
            fields = row.split()
            if len(fields) >= 6 and fields[5].startswith("/"):
                names.add(os.path.basename(fields[5]))
    return names


def mapped_optional(pid):
    return sorted(n for n in mapped(pid) if n.startswith(OPTIONAL))


def relay_once(srv):
    with srv.connect() as c:
        assert read_exactly(c, 18) == OFFER
        c.sendall(WONT_COM_PORT + b"ATI\r")
        assert b"OK\r\n" in read_until(c, b"OK\r\n")


def reload_with(srv, tcpip_lines):
    ini = srv.dir / "Server.ini"
    head, rest = ini.read_text().split("[LOG]", 1)
    ini.write_text(head + "".join(f"{l}\r\n" for l in tcpip_lines) + "[LOG]" + rest)
    env = dict(os.environ, QUORIN_DATA_DIR=str(srv.dir), QUORIN_BOARD_NAME=srv.board_name)
    done = subprocess.run([os.path.join(BIN, "QuorinSvcCtl"), "reload"], env=env, capture_output=True,
                          timeout=PATIENCE)
    assert done.returncode == 0, done.stderr


def stand_in(tmp_path, soname):
    """A folder where soname is a real library without any of the wanted functions."""
    folder = tmp_path / "stand-in"
    folder.mkdir(exist_ok=True)
    shutil.copy("/lib/x86_64-linux-gnu/libanl.so.1", folder / soname)
    return {"LD_LIBRARY_PATH": str(folder)}


def without_systemd(extra=None):
    env = {"NOTIFY_SOCKET": "", "INVOCATION_ID": ""}
    env.update(extra or {})
    return env


def test_plain_server_maps_no_optional_library(server_factory):
    srv = server_factory(env_extra=without_systemd())
    relay_once(srv)
    assert mapped_optional(srv.proc.pid) == []


def test_metrics_endpoint_maps_its_library_when_turned_on(server_factory):
    srv = server_factory(env_extra=without_systemd())
    assert not any(n.startswith("libmicrohttpd") for n in mapped(srv.proc.pid))
    port = free_port()
    reload_with(srv, [f"MetricsPort={port}"])
    assert wait_for(lambda: listening(port)), "no metrics endpoint after the reload"
    assert any(n.startswith("libmicrohttpd") for n in mapped(srv.proc.pid))
    # Only what the metrics need: no directory, no database.
    assert not any(n.startswith(("libldap", "libodbc")) for n in mapped(srv.proc.pid))


def test_unusable_http_library_is_an_error_naming_it(server_factory, tmp_path):
    srv = server_factory(env_extra=without_systemd(stand_in(tmp_path, "libmicrohttpd.so.12")))
    port = free_port()
    reload_with(srv, [f"MetricsPort={port}"])
    [line] = srv.await_log("\tERROR\t", "Metrics endpoint cannot listen on", "libmicrohttpd.so.12")
    assert "undefined symbol: MHD_" in line
    assert not listening(port)
    # The relay is untouched.
    relay_once(srv)
    assert srv.proc.poll() is None


def test_unusable_odbc_library_fails_database_logging_only(server_factory, tmp_path):
    srv = server_factory(env_extra=without_systemd(stand_in(tmp_path, "libodbc.so.2")),
                         log_keys={"Enable ODBC Logging": 1, "ODBC Source": "quorin_absent"})
    relay_once(srv)
    # The text log has the session; the database attempt said why it failed.
    assert srv.await_log("\tCLOSE\t")
    srv.stop()
    err = srv.proc.stderr.read().decode(errors="replace")
    assert "Database connection failed" in err
    assert "IM003: libodbc.so.2: " in err and "undefined symbol: SQL" in err, err


def test_account_logins_open_the_directory_client(server_factory):
    # LDAPNOINIT: no directory of this machine; the probe still has to ask the client library.
    srv = server_factory(env_extra=without_systemd({"LDAPNOINIT": "1"}), pool_keys={"Auth": 2})
    assert wait_for(lambda: any(n.startswith("libldap") for n in mapped(srv.proc.pid)))
    assert not any(n.startswith(("libodbc", "libmicrohttpd")) for n in mapped(srv.proc.pid))
