"""Short runs of the load harness's fault cases against a real QuorinSvc and virtual modems."""
import os
import resource
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "load"))
import quorin_load as load  # noqa: E402

BIN = os.environ.get("QUORIN_BIN_DIR", "")


@pytest.fixture
def rig(tmp_path):
    made = []

    def make(**kw):
        r = load.Rig(BIN, folder=tmp_path / f"rig{len(made)}", **kw)
        made.append(r)
        return r

    yield make
    for r in made:
        r.stop()


def clean(result):
    """The figures every case must show."""
    assert result["errors"] == 0, result
    assert result["open"] == result["close"], result
    assert result["overlapping_opens"] == 0, result


def test_client_gone_while_the_port_stalls_frees_the_port(rig):
    r = rig(modems=1)
    result = load.case_stalled(r)
    clean(result)
    # The next client gets the port instead of "COM Port not available".
    ok, _, why = load.session(r, load.random.Random(1), 256)
    assert ok, why


def test_vanished_device_ends_the_session(rig):
    result = load.case_vanished(rig(modems=1))
    clean(result)
    assert result["lost_text"].endswith(os.strerror(5)), result  # EIO


@pytest.mark.parametrize("case", ["reset", "unread"])
def test_client_faults_leave_the_server_clean(rig, case):
    r = rig(modems=2)
    result = getattr(load, "case_" + case)(r)
    clean(result)


def test_churn_during_a_reload_loop_loses_no_client(rig):
    r = rig(modems=6)
    result = load.case_churn(r, seconds=4, clients=3, size=512, reload_every=0.05)
    clean(result)
    assert result["mismatched_bytes"] == 0 and result["refused"] == 0, result
    assert result["reloads"] > 10 and result["sessions"] > 3, result
    assert result["after"]["threads"] <= result["before"]["threads"], result
    assert result["after"]["fds"] <= result["before"]["fds"], result


def test_flood_of_connections_is_answered(rig):
    load.raise_fd_limit()
    result = load.case_flood(rig(modems=2), 400)
    clean(result)
    assert result["answered"] == 400, result


def test_stop_with_open_sessions_writes_their_records(rig):
    r = rig(modems=3)
    result = load.case_stop(r, sessions=3)
    clean(result)
    assert result["closes_before_stop"] == 3 and result["service_stop_logged"], result
    if os.access("/run/lock", os.W_OK):
        assert result["lock_files_left"] == 0, result


def test_descriptor_soft_limit_is_raised_to_the_hard_limit(rig):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard == resource.RLIM_INFINITY or hard <= 256:
        pytest.skip("no hard limit above the soft one to raise to")
    r = rig(modems=1, nofile=256)
    soft, hard_seen = r.nofile_limits()
    assert soft == hard_seen == str(hard)


def test_out_of_descriptors_is_said_once(rig):
    # Soft and hard alike: nothing to raise, so a flood runs the server out of descriptors.
    r = rig(modems=1, nofile=(48, 48))
    load.case_flood(r, 120)
    r.stop()
    said = r.proc.stderr.read().decode()
    assert said.count("cannot accept clients: Too many open files") == 1, said
