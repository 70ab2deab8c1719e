"""Health and readiness for load balancers, and the metrics page."""

import os
import signal
import re
import time

import pytest
import requests

from conftest import (TABLES, account_one_token, base_config, eventually, free_port, freeze,
                      mariadb_start, mariadb_stop)
from test_terminal import open_term

TIMEOUT = 10


def get(svc, path, **kw):
    return requests.get(svc.url + path, timeout=TIMEOUT, **kw)


@pytest.mark.parametrize("path,text", [("/healthz", "ok"), ("/readyz", "ready")])
def test_health_routes_answer_without_token(service, path, text):
    r = get(service, path)
    assert (r.status_code, r.text) == (200, text)
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"


@pytest.mark.parametrize("path", ["/api/healthz", "/api/readyz", "/healthz/x"])
def test_health_routes_only_at_the_root(service, path):
    assert get(service, path).status_code == 404


def test_health_routes_not_in_operation_log(service):
    for path in ("/healthz", "/readyz", "/metrics"):
        assert get(service, path).status_code == 200
    time.sleep(0.2)
    err = service.stderr()
    for path in ("/healthz", "/readyz", "/metrics"):
        assert f"={path}]" not in err


def test_readyz_follows_the_system_database(env, service):
    assert get(service, "/readyz").text == "ready"
    mariadb_stop(env)
    try:
        began = time.monotonic()
        r = get(service, "/readyz")
        assert (r.status_code, r.text) == (503, "system database unavailable")
        assert time.monotonic() - began < 1.5
        # Liveness does not depend on the database.
        assert get(service, "/healthz").status_code == 200
        assert "系统数据库不可用: " in service.stderr()
    finally:
        mariadb_start(env)
    assert eventually(lambda: get(service, "/readyz").status_code == 200, limit=10)
    assert get(service, "/readyz").text == "ready"
    assert "系统数据库已恢复" in service.stderr()


def test_readyz_answers_within_a_second_when_the_database_freezes(env, service):
    assert get(service, "/readyz").text == "ready"
    freeze(env["mysql_pid"])
    try:
        began = time.monotonic()
        r = get(service, "/readyz")
        took = time.monotonic() - began
        assert (r.status_code, r.text) == (503, "system database unavailable")
        assert took < 1.8
    finally:
        os.kill(env["mysql_pid"], signal.SIGCONT)
    assert eventually(lambda: get(service, "/readyz").status_code == 200, limit=10)


# ---------------------------------------------------------------- metrics

SAMPLE = re.compile(r'^([a-z_]+)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-z_]+)="((?:[^"\\]|\\.)*)"')


def scrape(svc, **kw):
    """The metrics page as {(name, (("label", "value"), ...)): value}."""
    r = get(svc, "/metrics", **kw)
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    out = {}
    for line in r.text.splitlines():
        if line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = tuple(sorted(LABEL.findall(m.group(2) or "")))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def value(page, name, **labels):
    return page.get((name, tuple(sorted(labels.items()))), 0.0)


@pytest.fixture
def metered(env, clean_tables, start_service):
    config = base_config(env)
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    svc.token = account_one_token(clean_tables, config)
    svc.headers = {"Authorization": svc.token}
    yield svc
    with clean_tables.cursor() as cur:
        for table in TABLES + ("t_terminal_session",):
            cur.execute(f"TRUNCATE TABLE `{table}`")


def add_host(db, env, port):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (name, ip, port, username, password) "
                    "VALUES (%s, %s, %s, %s, %s)",
                    (f"h{port}", env["ssh_host"], port, env["ssh_user"], env["ssh_password"]))
        return cur.lastrowid


def test_requests_counted_by_declared_route_and_status(metered):
    before = scrape(metered)
    for _ in range(3):
        assert requests.get(f"{metered.url}/api/machines", headers=metered.headers,
                            timeout=TIMEOUT).status_code == 200
    assert get(metered, "/no/such/page").status_code == 404
    requests.get(f"{metered.url}/api/machines/77/top", headers=metered.headers, timeout=TIMEOUT)
    after = scrape(metered)

    def moved(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    assert moved("devops_http_requests_total", route="/api/machines", code="200") == 3
    assert moved("devops_http_requests_total", route="unmatched", code="404") == 1
    assert moved("devops_http_requests_total", route="/api/machines/:machineId/top",
                 code="200") == 1
    hist = "devops_http_request_duration_seconds"
    assert moved(hist + "_count", route="/api/machines") == 3
    assert moved(hist + "_bucket", route="/api/machines", le="+Inf") == 3
    assert moved(hist + "_bucket", route="/api/machines", le="10") == 3
    assert value(after, hist + "_sum", route="/api/machines") > 0
    # Buckets are cumulative.
    les = ["0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"]
    counts = [value(after, hist + "_bucket", route="/api/machines", le=le) for le in les]
    assert counts == sorted(counts)
    # The scrape itself is a request of its route.
    assert value(after, "devops_http_requests_total", route="/metrics", code="200") >= 1


def test_gauges_of_connections_pools_ssh_and_process(env, clean_tables, metered):
    good = add_host(clean_tables, env, env["ssh_port"])
    bad = add_host(clean_tables, env, free_port())
    before = scrape(metered)
    # A script run dials its host and is written to the operation log.
    for host in (good, bad):
        with clean_tables.cursor() as cur:
            cur.execute("INSERT INTO t_machine_script (name, machine_id, type, description, script)"
                        " VALUES ('s', %s, 0, 'd', 'echo hi')", (host,))
            sid = cur.lastrowid
        requests.get(f"{metered.url}/api/machines/{host}/scripts/{sid}/run",
                     headers=metered.headers, timeout=TIMEOUT)
    after = scrape(metered)
    assert value(after, "devops_ssh_dials_total", result="ok") - \
        value(before, "devops_ssh_dials_total", result="ok") == 1
    assert value(after, "devops_ssh_dials_total", result="failed") - \
        value(before, "devops_ssh_dials_total", result="failed") == 1
    assert value(after, "devops_ssh_connections") == 1
    assert value(after, "devops_operation_log_lines_total") - \
        value(before, "devops_operation_log_lines_total") == 2
    assert value(after, "devops_http_open_connections") >= 1
    assert value(after, "devops_terminals_open") == 0
    assert value(after, "devops_db_pool_open_connections", pool="system") >= 1
    assert ("devops_db_pool_idle_connections", (("pool", "system"),)) in after
    assert value(after, "devops_db_pool_waiting", pool="system") == 0
    assert value(after, "process_resident_memory_bytes") > 1 << 20
    assert value(after, "process_threads") >= 2
    assert value(after, "process_open_fds") >= 3

    metered.machine_id = good
    t = open_term(metered)
    try:
        assert eventually(lambda: value(scrape(metered), "devops_terminals_open") == 1)
    finally:
        t.close()
    assert eventually(lambda: value(scrape(metered), "devops_terminals_open") == 0)


def test_metrics_can_be_turned_off(env, start_service):
    config = base_config(env)
    config["server"]["metrics"] = False
    svc = start_service(config)
    assert get(svc, "/metrics").status_code == 404
    assert get(svc, "/healthz").status_code == 200


@pytest.mark.parametrize("header,status", [
    (None, 401),
    ("Bearer wrong-token-of-same-size!", 401),
    ("Bearer s3cret-metrics-token", 200),
    ("bearer s3cret-metrics-token", 401),
    ("s3cret-metrics-token", 401),
    ("Bearer s3cret-metrics-tokenX", 401),
])
def test_metrics_token(env, start_service, header, status):
    config = base_config(env)
    config["server"]["metrics-token"] = "s3cret-metrics-token"
    svc = start_service(config)
    headers = {"Authorization": header} if header else {}
    r = get(svc, "/metrics", headers=headers)
    assert r.status_code == status
    if status == 401:
        assert r.text == "401 Unauthorized"
        assert r.headers["WWW-Authenticate"] == "Bearer"
    # Health routes never want it.
    assert get(svc, "/readyz").status_code == 200
    assert "s3cret-metrics-token" not in svc.stderr()
