"""The Prometheus endpoint of a running QuorinSvc: every scrape through the strict
OpenMetrics parser, counters that follow real clients, and requests that are cut off
without touching the relay."""
import http.client
import json
import os
import socket
import subprocess
import threading
import time

from prometheus_client.openmetrics.parser import text_string_to_metric_families

from conftest import BIN, OFFER, PATIENCE, free_port, listening, read_exactly, read_until, wait_for

WONT_COM_PORT = bytes([255, 252, 44])


def metrics_server(server_factory, **kw):
    port = free_port()
    tcpip = dict({"MetricsPort": port}, **kw.pop("tcpip_keys", {}))
    srv = server_factory(tcpip_keys=tcpip, **kw)
    srv.metrics_port = port
    assert wait_for(lambda: listening(port)), "no metrics endpoint"
    return srv


def get(port, method="GET", path="/metrics", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def scrape(port):
    """Every sample of one scrape, keyed by name and labels; the strict parser must take it whole."""
    status, headers, body = get(port)
    assert status == 200
    assert headers["Content-Type"].startswith("application/openmetrics-text; version=1.0.0")
    samples = {}
    for family in text_string_to_metric_families(body.decode("utf-8")):
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            assert key not in samples, key
            samples[key] = s.value
    return samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


def relaying_client(srv):
    c = srv.connect()
    assert read_exactly(c, 18) == OFFER
    c.sendall(WONT_COM_PORT)
    c.sendall(b"ATI\r")
    assert b"OK\r\n" in read_until(c, b"OK\r\n")
    return c


def ctl_status(srv):
    env = dict(os.environ, QUORIN_DATA_DIR=str(srv.dir), QUORIN_BOARD_NAME=srv.board_name)
    out = subprocess.run([os.path.join(BIN, "QuorinSvcCtl"), "status", "--json"], env=env,
                         capture_output=True, timeout=PATIENCE)
    return json.loads(out.stdout)


def listening_ports_of(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def test_off_unless_configured(server_factory):
    srv = server_factory()
    assert listening_ports_of(srv.proc.pid) == {srv.port}


def test_counters_follow_clients_that_relay_and_are_refused(server_factory):
    srv = metrics_server(server_factory)
    first = scrape(srv.metrics_port)
    assert value(first, "quorin_build_info", version=ctl_status(srv)["version"]) == 1
    assert 0 < value(first, "quorin_start_time_seconds") <= time.time()
    assert value(first, "quorin_ports", pool="Modems", state="free") == 1
    assert value(first, "quorin_ports", pool="Spare", state="free") == 1
    assert value(first, "quorin_relayed_bytes_total", pool="Modems", direction="to_port") == 0
    assert value(first, "quorin_refusals_total", pool="Modems", reason="no_port") == 0

    with relaying_client(srv) as a:
        during = scrape(srv.metrics_port)
        assert value(during, "quorin_connections_open", pool="Modems") == 1
        assert value(during, "quorin_ports", pool="Modems", state="busy") == 1
        assert value(during, "quorin_ports", pool="Modems", state="free") == 0
        # The same counters as the board's connection list.
        [conn] = ctl_status(srv)["connections"]
        assert value(during, "quorin_relayed_bytes_total", pool="Modems", direction="to_port") == \
            conn["BYTES_TO_PORT"] == len(b"ATI\r")
        assert value(during, "quorin_relayed_bytes_total", pool="Modems", direction="to_client") == \
            conn["BYTES_TO_CLIENT"] > 0

        # The only modem is taken: the next client is turned away.
        with srv.connect() as b:
            assert b"COM Port not available" in read_until(b, b"COM Port not available\r\n")
        assert wait_for(lambda: value(scrape(srv.metrics_port), "quorin_connections_closed_total",
                                      reason="refused") == 1)
        refused = scrape(srv.metrics_port)
        assert value(refused, "quorin_refusals_total", pool="Modems", reason="no_port") == 1
        assert value(refused, "quorin_board_messages_total", outcome="posted") > \
            value(first, "quorin_board_messages_total", outcome="posted")

    assert wait_for(lambda: value(scrape(srv.metrics_port), "quorin_connections_closed_total", reason="client") == 1)
    after = scrape(srv.metrics_port)
    assert value(after, "quorin_ports", pool="Modems", state="free") == 1
    assert value(after, "quorin_connections_open", pool="Modems") == 0


def test_failed_logins_blocks_and_throttled_clients_are_counted(server_factory):
    srv = metrics_server(server_factory, pool_keys={"Auth": 3, "Psw": "secret"},
                         tcpip_keys={"LoginFailLimit": 3})
    with srv.connect() as c:
        assert read_exactly(c, 18) == OFFER
        c.sendall(WONT_COM_PORT)
        for _ in range(3):
            assert b"login: " in read_until(c, b"login: ")
            c.sendall(b"mallory\r\n")
            assert b"Password: " in read_until(c, b"Password: ")
            c.sendall(b"guess\r\n")
        assert b"Login failed" in read_until(c, b"Login failed\r\n")
    assert wait_for(lambda: value(scrape(srv.metrics_port), "quorin_refusals_total", pool="Modems",
                                  reason="login_failed") == 1)
    with srv.connect() as c:
        assert b"Login failed" in read_until(c, b"Login failed\r\n")
    assert wait_for(lambda: value(scrape(srv.metrics_port), "quorin_refusals_total", pool="Modems",
                                  reason="throttled") == 1)
    s = scrape(srv.metrics_port)
    assert value(s, "quorin_failed_logins_total", pool="Modems") == 3
    assert value(s, "quorin_address_blocks_total") == 1
    assert value(s, "quorin_blocked_addresses") == 1


def ask_for_pool(srv, name):
    """A client that agrees to the COM-port option and asks for a pool by name; what it is told."""
    with srv.connect() as c:
        # Sent at once: a request must be there while the server waits for the offer's answers.
        c.sendall(bytes([255, 251, 44, 255, 253, 44])  # WILL and DO COM-PORT-OPTION
                  + bytes([255, 250, 44, 248, 0]) + name.ljust(30, b"\0") + bytes([255, 240]))
        assert read_exactly(c, 18) == OFFER
        return read_until(c, b"never sent")  # everything until the server closes


def test_pool_requests_count_under_configured_pools_only(server_factory):
    srv = metrics_server(server_factory)
    # Spare lists a port without a device: an error of the pool, and no port for the client.
    assert b"COM Port not available" in ask_for_pool(srv, b"Spare")
    # A name nobody configured never becomes a label of its own.
    assert b"Invalid pool name" in ask_for_pool(srv, b"Nope\x01\"")
    assert wait_for(lambda: value(scrape(srv.metrics_port), "quorin_connections_closed_total", reason="refused") == 2)
    s = scrape(srv.metrics_port)
    assert value(s, "quorin_port_errors_total", pool="Spare") == 1
    assert value(s, "quorin_refusals_total", pool="Spare", reason="no_port") == 1
    assert value(s, "quorin_refusals_total", pool="", reason="unknown_pool") == 1
    assert {labels for (_, labels) in s if ("pool", "Nope\x01\"") in labels} == set()


REQUESTS = [
    ("GET", "/", None, None, 404),
    ("GET", "/metrics/", None, None, 404),
    ("GET", "/metrics?x=1", None, None, 200),  # a query is no other endpoint
    ("POST", "/metrics", b"x", None, 405),
    ("PUT", "/metrics", None, None, 405),
    ("GET", "/metrics", b"hello", {"Content-Length": "5"}, 413),
    ("HEAD", "/metrics", None, None, 200),
]


def test_only_get_of_metrics_without_a_body(server_factory):
    srv = metrics_server(server_factory)
    for method, path, body, headers, status in REQUESTS:
        got, answer_headers, answer = get(srv.metrics_port, method, path, body, headers)
        assert got == status, (method, path)
        if status == 405:
            assert answer_headers["Allow"] == "GET, HEAD"
        if method == "HEAD":
            assert answer == b""


def cut_off(sock, trickle=None, rounds=60, pause=0.5):
    """True once the server closes sock; with trickle, one more byte of it each round meanwhile."""
    sock.settimeout(pause)
    for i in range(rounds):
        try:
            if trickle is not None:
                sock.sendall(trickle[i % len(trickle):i % len(trickle) + 1])
            data = sock.recv(65536)
            # Closed, or refused with a 4xx and then closed; never served.
            return not data or data.startswith(b"HTTP/1.1 4")
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


def test_slow_and_oversized_requests_are_cut_off_while_clients_relay(server_factory):
    srv = metrics_server(server_factory)
    client = relaying_client(srv)
    results = {}

    def run(name, fn):
        results[name] = fn()

    def silent():
        with socket.create_connection(("127.0.0.1", srv.metrics_port)) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\n")
            return cut_off(s)

    def trickling():
        with socket.create_connection(("127.0.0.1", srv.metrics_port)) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\n")
            return cut_off(s, trickle=b"X-Slow: a\r\n")

    def oversized():
        with socket.create_connection(("127.0.0.1", srv.metrics_port)) as s:
            try:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 65536 + b"\r\n\r\n")
            except OSError:
                return True  # reset while still sending: cut off as well
            return cut_off(s)

    threads = [threading.Thread(target=run, args=(n, f)) for n, f in
               (("silent", silent), ("trickling", trickling), ("oversized", oversized))]
    for t in threads:
        t.start()
    # Meanwhile the relay and an honest scrape go on.
    for _ in range(3):
        client.sendall(b"ATI\r")
        assert b"OK\r\n" in read_until(client, b"OK\r\n")
        assert value(scrape(srv.metrics_port), "quorin_connections_open", pool="Modems") == 1
        time.sleep(0.5)
    for t in threads:
        t.join(timeout=4 * PATIENCE)
    assert results == {"silent": True, "trickling": True, "oversized": True}
    client.sendall(b"ATI\r")
    assert b"OK\r\n" in read_until(client, b"OK\r\n")
    client.close()


def test_reload_moves_the_endpoint_and_bad_addresses_are_reported(server_factory):
    srv = metrics_server(server_factory)
    env = dict(os.environ, QUORIN_DATA_DIR=str(srv.dir), QUORIN_BOARD_NAME=srv.board_name)

    def reload_with(lines):
        ini = srv.dir / "Server.ini"
        text = ini.read_text()
        head, rest = text.split("[LOG]", 1)
        head = "".join(l + "\r\n" for l in head.splitlines() if l and not l.startswith("Metrics"))
        ini.write_text(head + "".join(f"{l}\r\n" for l in lines) + "[LOG]" + rest)
        done = subprocess.run([os.path.join(BIN, "QuorinSvcCtl"), "reload"], env=env,
                              capture_output=True, timeout=PATIENCE)
        assert done.returncode == 0, done.stderr

    moved = free_port()
    reload_with([f"MetricsPort={moved}", "MetricsAddress=::1"])
    assert wait_for(lambda: listening(moved) and not listening(srv.metrics_port))
    conn = http.client.HTTPConnection("::1", moved, timeout=PATIENCE)
    conn.request("GET", "/metrics")
    assert conn.getresponse().status == 200
    conn.close()

    reload_with([f"MetricsPort={moved}", "MetricsAddress=metrics.example.net"])
    assert srv.await_log("\tERROR\t", "Metrics endpoint cannot listen on", "metrics.example.net")
    assert wait_for(lambda: not listening(moved))

    reload_with(["MetricsPort=0"])
    assert listening_ports_of(srv.proc.pid) == {srv.port}
