"""Logins to a pool that requires an authenticated user, through the real server:
fake accounts from nss_wrapper, passwords from pam_wrapper with pam_matrix."""
import glob

import pytest

from conftest import OFFER, WIPE, read_exactly, read_until

DO_AUTHENTICATION = bytes([255, 253, 37])
NOTICE_LOGIN_ACCEPTED = bytes([255, 250, 44, 247, 6, 0, 0, 0, 255, 240])


def cwrap_env(tmp_path):
    modules = glob.glob("/usr/lib/*/pam_wrapper/pam_matrix.so")
    assert modules, "pam_matrix.so missing: install libpam-wrapper"
    d = tmp_path / "cwrap"
    (d / "pam.d").mkdir(parents=True)
    (d / "passwd").write_text("alice:x:5001:5001:Alice:/nonexistent:/bin/false\n")
    (d / "group").write_text("alice:x:5001:\n")
    (d / "passdb").write_text("alice:alicepw:quorinsvc\n")
    args = f"{modules[0]} passdb={d / 'passdb'}\n"
    (d / "pam.d" / "quorinsvc").write_text(f"auth required {args}account required {args}")
    return {
        "LD_PRELOAD": "libpam_wrapper.so:libnss_wrapper.so",
        "PAM_WRAPPER": "1",
        "PAM_WRAPPER_SERVICE_DIR": str(d / "pam.d"),
        "NSS_WRAPPER_PASSWD": str(d / "passwd"),
        "NSS_WRAPPER_GROUP": str(d / "group"),
        "LDAPNOINIT": "1",  # no directory: the machine's settings stay out
    }


@pytest.mark.parametrize("telnet", [True, False], ids=["telnet", "raw"])
def test_account_on_the_access_list_logs_in(server_factory, tmp_path, telnet):
    srv = server_factory(pool_keys={"Auth": 2, "AccessSID": "AS-1-22-1-5001"}, env_extra=cwrap_env(tmp_path))
    with srv.connect() as c:
        assert read_exactly(c, 18) == OFFER
        if telnet:
            c.sendall(bytes([255, 252, 44]))  # WONT COM-PORT-OPTION
        else:
            assert read_exactly(c, 48) == WIPE
        assert b"login: " in read_until(c, b"login: ")
        c.sendall(b"alice\r\n")
        assert b"Password: " in read_until(c, b"Password: ")
        c.sendall(b"alicepw\r\n")
        after = read_until(c, NOTICE_LOGIN_ACCEPTED)
        assert NOTICE_LOGIN_ACCEPTED in after, after
        assert (DO_AUTHENTICATION in after) == telnet, after
        if telnet:
            assert after.index(DO_AUTHENTICATION) < after.index(NOTICE_LOGIN_ACCEPTED)
        c.sendall(b"ATI\r")
        assert b"Quorin Virtual Modem" in read_until(c, b"OK\r\n")
    assert srv.await_log("\tLOGIN\talice\t\tOK")


def test_wrong_password_is_refused(server_factory, tmp_path):
    srv = server_factory(pool_keys={"Auth": 2, "AccessSID": "AS-1-5-11"}, env_extra=cwrap_env(tmp_path))
    with srv.connect() as c:
        assert read_exactly(c, 18) == OFFER
        c.sendall(bytes([255, 252, 44]))
        for _ in range(3):
            read_until(c, b"login: ")
            c.sendall(b"alice\r\n")
            read_until(c, b"Password: ")
            c.sendall(b"bobpw\r\n")
        rest = read_until(c, b"\xff\xf0")
        assert DO_AUTHENTICATION not in rest
    assert srv.await_log("\tLOGIN\talice\t\tInvalid Credentials")


def test_group_entry_without_a_directory_ends_the_connection(server_factory, tmp_path):
    # No user entry matches and the group can only be asked of a directory,
    # which this machine does not have: the connection ends, no LOGIN record.
    srv = server_factory(pool_keys={"Auth": 2, "AccessSID": "BS-1-22-2-5001"}, env_extra=cwrap_env(tmp_path))
    with srv.connect() as c:
        assert read_exactly(c, 18) == OFFER
        c.sendall(bytes([255, 252, 44]))
        read_until(c, b"login: ")
        c.sendall(b"alice\r\n")
        read_until(c, b"Password: ")
        c.sendall(b"alicepw\r\n")
        rest = read_until(c, b"never sent")  # returns when the server closes
        assert DO_AUTHENTICATION not in rest and NOTICE_LOGIN_ACCEPTED not in rest
        assert b"Password: " not in rest  # no second attempt
        assert c.recv(1) == b""
    # A LOGIN record would have been written before the connection ended.
    assert not srv.log_lines("\tLOGIN\t")
