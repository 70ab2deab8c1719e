"""Health and readiness for load balancers, and the metrics page."""

import os
import signal
import time

import pytest
import requests

from conftest import base_config, eventually, mariadb_start, mariadb_stop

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
    for path in ("/healthz", "/readyz"):
        assert get(service, path).status_code == 200
    time.sleep(0.2)
    err = service.stderr()
    for path in ("/healthz", "/readyz"):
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
    os.kill(env["mysql_pid"], signal.SIGSTOP)
    try:
        began = time.monotonic()
        r = get(service, "/readyz")
        took = time.monotonic() - began
        assert (r.status_code, r.text) == (503, "system database unavailable")
        assert took < 1.8
    finally:
        os.kill(env["mysql_pid"], signal.SIGCONT)
    assert eventually(lambda: get(service, "/readyz").status_code == 200, limit=10)
