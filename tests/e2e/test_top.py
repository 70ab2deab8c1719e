"""The top snapshot of a host against the real service, database and sshd."""

import re

import pytest
import requests

TIMEOUT = 20

TOP_KEYS = ["time", "up", "nowUsers", "oneMinLoadavg", "fiveMinLoadavg", "fifteenMinLoadavg",
            "totalTask", "runningTask", "sleepingTask", "stoppedTask", "zombieTask",
            "cpuUs", "cpuSy", "cpuNi", "cpuId", "cpuWa", "cpuHi", "cpuSi", "cpuSt",
            "totalMem", "freeMem", "usedMem", "cacheMem",
            "totalSwap", "freeSwap", "usedSwap", "availMem"]
FLOAT_KEYS = {"oneMinLoadavg", "fiveMinLoadavg", "fifteenMinLoadavg", "cpuUs", "cpuSy", "cpuNi",
              "cpuId", "cpuWa", "cpuHi", "cpuSi", "cpuSt"}


def login(svc, db):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES ('top-op', 'pw', 0)")
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": "top-op", "password": "pw"}, timeout=TIMEOUT)
    body = r.json()
    assert body["code"] == 200, body
    return body["data"]["token"]


def insert_host(db, env, **change):
    row = {"name": "top-host", "ip": env["ssh_host"], "port": env["ssh_port"],
           "username": env["ssh_user"], "password": env["ssh_password"]}
    row.update(change)
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (name, ip, port, username, password)"
                    " VALUES (%(name)s, %(ip)s, %(port)s, %(username)s, %(password)s)", row)
        return cur.lastrowid


def mem_total_kib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1])
    raise AssertionError("no MemTotal in /proc/meminfo")


@pytest.fixture
def ready(clean_tables, service):
    return service, login(service, clean_tables), clean_tables


def top(svc, token, machine_id):
    r = requests.get(f"{svc.url}/api/machines/{machine_id}/top",
                     headers={"Authorization": token}, timeout=TIMEOUT)
    assert r.status_code == 200
    return r.json()


def test_top_of_a_real_host(ready, env):
    svc, token, db = ready
    body = top(svc, token, insert_host(db, env))
    assert body["code"] == 200, (body, svc.stderr())
    assert body["msg"] == "success"
    data = body["data"]
    assert list(data) == TOP_KEYS
    for key in TOP_KEYS:
        if key in FLOAT_KEYS:
            assert isinstance(data[key], (int, float)), key
        elif key in ("time", "up"):
            assert isinstance(data[key], str) and data[key], key
        else:
            assert isinstance(data[key], int) and data[key] >= 0, key
    assert re.fullmatch(r"\d{1,2}:\d\d:\d\d", data["time"]), data["time"]
    assert "," not in data["up"]
    want = mem_total_kib()
    assert data["totalMem"] > 0
    assert abs(data["totalMem"] - want) <= want * 0.01, (data["totalMem"], want)
    assert data["freeMem"] <= data["totalMem"]
    assert data["availMem"] <= data["totalMem"]
    assert data["totalTask"] >= data["runningTask"] + data["zombieTask"]
    assert 0 <= data["cpuId"] <= 100


def test_top_twice_on_one_connection(ready, env):
    svc, token, db = ready
    machine_id = insert_host(db, env)
    first = top(svc, token, machine_id)
    # The cached client is used again even though the stored password no longer works.
    with db.cursor() as cur:
        cur.execute("UPDATE t_machine SET password = 'wrong' WHERE id = %s", (machine_id,))
    second = top(svc, token, machine_id)
    assert first["code"] == 200 and second["code"] == 200, (first, second)
    assert second["data"]["totalMem"] == first["data"]["totalMem"]


@pytest.mark.parametrize("path_id, msg", [
    ("abc", "machineId错误"),
    ("0", "machineId错误"),
    ("999999", "获取客户端错误"),
    ("-1", "获取客户端错误"),
])
def test_bad_host_ids(ready, path_id, msg):
    svc, token, _ = ready
    body = top(svc, token, path_id)
    assert body == {"code": 400, "msg": msg, "data": None}


def test_unreachable_host(ready, env):
    svc, token, db = ready
    body = top(svc, token, insert_host(db, env, password="not-the-password"))
    assert body == {"code": 400, "msg": "获取客户端错误", "data": None}
    assert "获取客户端错误: " in svc.stderr()


def test_top_needs_a_token(ready, env):
    svc, _, db = ready
    machine_id = insert_host(db, env)
    for headers in ({}, {"Authorization": "not-a-token"}):
        r = requests.get(f"{svc.url}/api/machines/{machine_id}/top", headers=headers,
                         timeout=TIMEOUT)
        assert r.json() == {"code": 501, "msg": "token error", "data": None}
