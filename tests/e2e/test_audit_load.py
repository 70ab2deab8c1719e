"""The audit writer under a burst: nothing lost uncounted, requests not slowed."""

import concurrent.futures
import re
import statistics
import threading
import time

import pytest
import requests

from conftest import base_config, eventually

WORKERS = 32
TIMEOUT = 30


def burst(svc, n, method, path):
    """n requests with a bad token from WORKERS threads; each one's latency in seconds."""
    local = threading.local()

    def one(_):
        if not hasattr(local, "session"):
            local.session = requests.Session()
        t0 = time.perf_counter()
        r = local.session.request(method, f"{svc.url}{path}", headers={"Authorization": "bad"},
                                  json={"sql": "select 1", "type": 1}, timeout=TIMEOUT)
        elapsed = time.perf_counter() - t0
        assert r.json()["code"] == 501
        return elapsed

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(one, range(n)))


def audit_rows(db):
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM t_audit WHERE description = '保存sql内容'")
        return cur.fetchone()[0]


def dropped(svc):
    """The total the writer last reported as dropped (0 when it never did)."""
    totals = [int(n) for n in re.findall(r"审计记录队列已满，丢弃 \d+ 条 \(累计 (\d+) 条\)",
                                         svc.stderr())]
    return max(totals, default=0)


def sequential(svc, n, path="/api/dbs/1/sql"):
    """n logged requests one after another; each one's latency in seconds."""
    session = requests.Session()
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        r = session.post(f"{svc.url}{path}", headers={"Authorization": "bad"}, json={},
                         timeout=TIMEOUT)
        out.append(time.perf_counter() - t0)
        assert r.json()["code"] == 501
    return out


def service_with_queue(env, start_service, queue):
    config = base_config(env)
    config["server"]["audit-queue"] = queue
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    return svc


def settled(db, svc, n):
    """The rows and what was reported dropped make up n, and stay so."""
    assert eventually(lambda: audit_rows(db) + dropped(svc) == n, limit=30), \
        (audit_rows(db), dropped(svc))
    time.sleep(0.5)
    assert audit_rows(db) + dropped(svc) == n


def test_burst_with_a_tiny_queue_counts_every_dropped_entry(env, clean_tables, start_service):
    svc = service_with_queue(env, start_service, 1)
    burst(svc, 2000, "POST", "/api/dbs/1/sql")
    settled(clean_tables, svc, 2000)
    assert dropped(svc) > 0
    assert audit_rows(clean_tables) > 0


def test_requests_do_not_wait_for_a_blocked_audit_table(env, clean_tables, root_db,
                                                        start_service):
    svc = service_with_queue(env, start_service, 50)
    reference = sequential(svc, 200)
    with root_db.cursor() as cur:
        cur.execute(f"LOCK TABLES `{env['mysql_db']}`.`t_audit` WRITE")
    try:
        blocked = sequential(svc, 200)
    finally:
        with root_db.cursor() as cur:
            cur.execute("UNLOCK TABLES")
    ref50, p50 = statistics.median(reference), statistics.median(blocked)
    print(f"median latency {p50 * 1000:.2f} ms with the table locked, {ref50 * 1000:.2f} ms before")
    assert p50 <= ref50 * 2 + 0.005, (p50, ref50)
    assert max(blocked) < 2, max(blocked)
    settled(clean_tables, svc, 400)
    assert dropped(svc) > 0  # the queue filled while the table was locked


@pytest.mark.slow
def test_burst_of_ten_thousand(env, clean_tables, start_service):
    svc = service_with_queue(env, start_service, 10000)
    # The same pipeline without an operation-log line or audit entry, as the reference.
    plain = burst(svc, 10000, "POST", "/api/machines")
    logged = burst(svc, 10000, "POST", "/api/dbs/1/sql")
    settled(clean_tables, svc, 10000)
    p50, ref50 = statistics.median(logged), statistics.median(plain)
    print(f"median latency {p50 * 1000:.2f} ms, reference {ref50 * 1000:.2f} ms")
    assert p50 <= ref50 * 2 + 0.005, (p50, ref50)
