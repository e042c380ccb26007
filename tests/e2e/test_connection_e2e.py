"""Black-box runs of QuorinSvc: clients on loopback, virtual modems on ptys as ports."""
import os
import subprocess

import serial

from conftest import BIN, OFFER, PATIENCE, WIPE, read_exactly, read_until  


def test_raw_client_talks_to_the_modem(server_factory):
    srv = server_factory()
    with srv.connect() as c:
        assert read_exactly(c, 18) == OFFER
        assert read_exactly(c, 48) == WIPE
        c.sendall(b"ATI\r")
        answer = read_until(c, b"OK\r\n")
        assert b"Quorin Virtual Modem" in answer, answer
    assert srv.await_log("\tCOM1\tModems\tOPEN\t", "Credentials: None")
    assert srv.await_log("\tCOM1\tModems\tCLOSE\t")


def test_rfc2217_client_sets_the_line_and_talks(server_factory):
    srv = server_factory()
    port = serial.serial_for_url(f"rfc2217://127.0.0.1:{srv.port}", baudrate=57600, timeout=PATIENCE)
    try:
        assert port.baudrate == 57600
        port.write(b"ATI\r")
        answer = port.read_until(b"OK\r\n")
        assert b"Quorin Virtual Modem" in answer, answer
    finally:
        port.close()
    assert srv.await_log("\tCOM1\tModems\tCLOSE\t")
    assert not srv.log_lines("non-Telnet client")


def test_two_clients_get_their_own_modems(server_factory):
    srv = server_factory(modems=2)
    a, b = srv.connect(), srv.connect()
    try:
        for c in (a, b):
            assert read_exactly(c, 18) == OFFER
            c.sendall(bytes([255, 252, 44]))  # WONT COM-PORT-OPTION: a Telnet client
        for c in (a, b):
            c.sendall(b"ATI\r")
            assert b"Quorin Virtual Modem" in read_until(c, b"OK\r\n")
        opened = srv.await_log("\tOPEN\t", "\tModems\t", count=2)
        ports = sorted(line.split("\t")[3] for line in opened)
        assert ports == ["COM1", "COM2"]
    finally:
        a.close()
        b.close()


SSL_ON = {"Use SSL": 1, "Method": 2}


def test_tls_client_gets_the_modem_and_open_names_the_version(server_factory):
    srv = server_factory(ssl=dict(SSL_ON, **{"Certificate file": os.path.join(BIN, "sample.pem")}))
    client = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{srv.port}", "-quiet"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert read_exactly(client.stdout, 18 + 48) == OFFER + WIPE
        client.stdin.write(b"ATI\r")
        client.stdin.flush()
        answer = read_until(client.stdout, b"OK\r\n")
        assert b"Quorin Virtual Modem" in answer, answer
        opened = srv.await_log("\tOPEN\t", "Credentials: None - Encryption: TLSv1.")
        assert opened, srv.log_lines()
    finally:
        client.stdin.close()
        client.terminate()
        client.wait()


def test_tls_server_refuses_a_plain_client(server_factory):
    srv = server_factory(ssl=dict(SSL_ON, **{"Certificate file": os.path.join(BIN, "sample.pem")}))
    with srv.connect() as c:
        c.sendall(b"ATI\r\n")
        assert read_until(c, b"\x00never") == b"\r\nServer Requires SSL\\TLS Encryption\r\n"
    assert srv.await_log("\tFAIL\t", "Client refused encryption")
