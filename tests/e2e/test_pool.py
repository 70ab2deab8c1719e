"""The system database pool under many concurrent clients, seen from the server."""

import re
import shutil
import subprocess
import time

import pytest
import requests

from conftest import base_config

CLIENTS = 64
LOAD_S = 3


def status(root_db, name):
    with root_db.cursor() as cur:
        cur.execute("SHOW GLOBAL STATUS LIKE %s", (name,))
        return int(cur.fetchone()[1])


def login(svc, db):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES ('pool', 'pool-pass', 0)")
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": "pool", "password": "pool-pass"}, timeout=10)
    return r.json()["data"]["token"]


def hammer(url, token, seconds):
    """CLIENTS connections of wrk on url for seconds; (requests/s, wrk's report)."""
    out = subprocess.run(["wrk", "-t4", f"-c{CLIENTS}", f"-d{seconds}s", "-H",
                          f"Authorization: {token}", url],
                         capture_output=True, text=True, timeout=seconds + 30, check=True).stdout
    return float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1)), out


# The audit writer keeps one connection of its own beside the pool.
AUDIT = 1

# (max-idle-conns, max-open-conns, most new connections the load may cause, slack)
CASES = [
    # Fewer idle than clients: the pool churns (thousands of connections a second), but
    # a connection counts until the server has hung up on it, so the server holds no
    # more than the open limit. Slack 1: the server hangs up a moment before it stops
    # counting the session itself, and a waiting caller may connect in that moment.
    # (A pool that stops counting a connection as its close begins lets it hold 45.)
    # Slow: on a machine loaded by other work the server's own count lags further behind
    # its hang-ups, so this bound holds only on a quiet one.
    pytest.param(10, 40, None, 1, marks=pytest.mark.slow),
    # Idle equal to open: after the first few, no new connection at all, nor any slack.
    (16, 16, 16, 0),
]


@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed")
@pytest.mark.parametrize("max_idle,max_open,most_new,slack", CASES)
def test_the_server_never_holds_more_than_max_open(env, start_service, clean_tables, root_db,
                                                   max_idle, max_open, most_new, slack):
    config = base_config(env)
    config["mysql"]["max-idle-conns"] = max_idle
    config["mysql"]["max-open-conns"] = max_open
    with root_db.cursor() as cur:
        cur.execute("FLUSH STATUS")
    before = status(root_db, "Threads_connected")  # this test's own connections
    svc = start_service(config)
    token = login(svc, clean_tables)
    connections = status(root_db, "Connections")
    rps, report = hammer(f"{svc.url}/api/machines", token, LOAD_S)
    new = status(root_db, "Connections") - connections
    peak = status(root_db, "Max_used_connections") - before
    assert "Non-2xx" not in report and "Socket errors" not in report, report
    assert rps > CLIENTS, report
    assert peak <= max_open + AUDIT + slack, f"the server held {peak} connections of the service"
    if most_new is not None:
        assert new <= most_new, f"{new} new connections in {LOAD_S} s"
    assert svc.alive()


# Connections the load opened are closed once idle for conn-max-idle-seconds, with no
# request to trigger it, the audit writer's own one too; with the default (300 s) they
# stay for the next burst.
@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed")
@pytest.mark.parametrize("idle_seconds,left", [(1, 0), (None, 16 + AUDIT)])
def test_idle_connections_are_closed_after_conn_max_idle_seconds(
        env, start_service, clean_tables, root_db, idle_seconds, left):
    config = base_config(env)
    config["mysql"].update({"max-idle-conns": 16, "max-open-conns": 16})
    if idle_seconds is not None:
        config["mysql"]["conn-max-idle-seconds"] = idle_seconds
    before = status(root_db, "Threads_connected")
    svc = start_service(config)
    token = login(svc, clean_tables)
    hammer(f"{svc.url}/api/machines", token, 1)
    assert status(root_db, "Threads_connected") - before == 16 + AUDIT
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline and status(root_db, "Threads_connected") - before > left:
        time.sleep(0.1)
    time.sleep(0.5)
    assert status(root_db, "Threads_connected") - before == left
    assert svc.alive()
