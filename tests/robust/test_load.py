"""Load: many kept-alive clients on the host list and the query console at once, and
thousands of idle connections that leave nothing behind once closed."""

import os
import re
import resource
import socket
import subprocess
import time
import urllib.parse

import pytest
import requests

from robustlib import (TIMEOUT, add_account, add_host, add_self_db, base_config, eventually,
                       login, rss_of, threads_of)

LUA = __file__.rsplit("/", 1)[0] + "/envelope.lua"


@pytest.fixture
def svc(env, clean_tables, start_service):
    config = base_config(env)
    s = start_service(config)
    assert s.alive(), s.stderr()
    db = clean_tables
    add_account(db)
    s.token = login(s)
    for i in range(5):
        add_host(db, env, name=f"load-{i}")
    s.db_id = add_self_db(db, env)
    return s


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        want = need if hard == resource.RLIM_INFINITY else min(need, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        soft = want
    if soft < need:
        pytest.skip(f"descriptor limit {soft} is below {need}")


def wrk(svc, path, conns, seconds):
    raise_fd_limit(conns + 256)
    return subprocess.Popen(
        ["wrk", "-t4", f"-c{conns}", f"-d{seconds}s", "--timeout", "10s", "-s", LUA,
         "-H", f"Authorization: {svc.token}", svc.url + path],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def figures(out):
    got = {}
    for key in ("BAD", "P99_US", "REQUESTS", "SOCKET_ERRORS"):
        m = re.search(rf"^{key} (\d+)$", out, re.M)
        assert m, out
        got[key] = int(m.group(1))
    return got


def run_load(svc, list_conns, query_conns, seconds, capsys):
    select = "/api/dbs/%d/select?selectSql=%s" % (
        svc.db_id, urllib.parse.quote("SELECT id, name FROM t_machine ORDER BY id"))
    procs = {"GET /api/machines": wrk(svc, "/api/machines", list_conns, seconds),
             "query console": wrk(svc, select, query_conns, seconds)}
    results = {}
    for name, p in procs.items():
        out, _ = p.communicate(timeout=seconds + 60)
        assert p.returncode == 0, out
        results[name] = (figures(out), out)
    with capsys.disabled():
        for name, (f, _) in results.items():
            print(f"\n  load {name}: {f['REQUESTS']} requests in {seconds} s, "
                  f"p99 {f['P99_US'] / 1000:.1f} ms")
    for name, (f, out) in results.items():
        assert f["BAD"] == 0, out
        assert f["SOCKET_ERRORS"] == 0, out
        assert f["REQUESTS"] > 0, out
    assert svc.alive(), svc.stderr()
    page = requests.get(f"{svc.url}/api/machines", headers={"Authorization": svc.token},
                        timeout=TIMEOUT).json()
    assert page["code"] == 200 and page["data"]["total"] == 5


def test_short_load(svc, capsys):
    run_load(svc, 100, 10, 5, capsys)


@pytest.mark.slow
def test_full_load(svc, capsys):
    run_load(svc, 500, 50, 60, capsys)


def hold_and_close(svc, count):
    """Opens `count` idle connections, checks each holds a thread and that the service
    still answers, closes them; the resident size while they were held."""
    pid = svc.proc.pid
    base_threads = threads_of(pid)
    socks = []
    try:
        for _ in range(count):
            socks.append(socket.create_connection(("127.0.0.1", svc.port), timeout=TIMEOUT))
        assert eventually(lambda: threads_of(pid) >= base_threads + count, 20), threads_of(pid)
        held = rss_of(pid)
        r = requests.get(f"{svc.url}/api/machines", headers={"Authorization": svc.token},
                         timeout=TIMEOUT)
        assert r.json()["code"] == 200
    finally:
        for s in socks:
            s.close()
    assert eventually(lambda: threads_of(pid) <= base_threads, 20), (threads_of(pid), base_threads)
    time.sleep(0.5)
    return held


def test_idle_connections_leave_nothing_behind(svc, capsys):
    count = 2000
    raise_fd_limit(count + 256)
    pid = svc.proc.pid
    # Warm up what a first request builds (pools, caches), then take the baseline.
    for _ in range(20):
        requests.get(f"{svc.url}/api/machines", headers={"Authorization": svc.token},
                     timeout=TIMEOUT)
    time.sleep(0.5)
    base_threads, base_rss = threads_of(pid), rss_of(pid)
    held = hold_and_close(svc, count)
    first = rss_of(pid)
    hold_and_close(svc, count)
    second = rss_of(pid)
    with capsys.disabled():
        print(f"\n  idle {count}: threads {base_threads} -> {threads_of(pid)}, resident "
              f"{base_rss / 2**20:.1f} MiB, held {held / 2**20:.1f} MiB, after "
              f"{first / 2**20:.1f} / {second / 2**20:.1f} MiB")
    assert threads_of(pid) <= base_threads
    # What stays is the allocator's per-thread arenas, bounded and reused by the next
    # round: a leak would grow with every round.
    if os.environ.get("DEVOPS_SANITIZED") != "1":
        assert first <= base_rss + 48 * 2**20, (base_rss, held, first)
        assert second <= first + 4 * 2**20, (first, second)
    assert svc.alive()
