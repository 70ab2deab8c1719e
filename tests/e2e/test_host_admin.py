"""Pinned host keys (show, reset) and host deletion against the real service, database and sshd."""

import os
import re
import time

import pytest
import requests

from conftest import DATE_TIME, HostApi, fingerprint

TIMEOUT = 20
SHARED = 9999999
NO_MACHINE = "该机器不存在"
CLI_FAILED = "获取客户端错误"


def ok(data=None):
    return {"code": 200, "msg": "success", "data": data}


def biz(msg):
    return {"code": 400, "msg": msg, "data": None}


class Api(HostApi):
    statuses = (200, 400)

    def delete(self, mid):
        return self.call("DELETE", f"/machines/{mid}")

    def wait_log(self, needle, count=1, limit=5.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.svc.stderr().count(needle) >= count:
                break
            time.sleep(0.05)
        return self.svc.stderr()


def add_host(db, mid, env, port=None, name=None):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (id, name, ip, port, username, password) "
                    "VALUES (%s, %s, %s, %s, %s, %s)",
                    (mid, name or f"host{mid}", env["ssh_host"], port or env["ssh_port"],
                     env["ssh_user"], env["ssh_password"]))


@pytest.fixture
def api(clean_tables, service):
    with clean_tables.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES ('admin', 'pw', 0)")
    r = requests.post(f"{service.url}/api/accounts/login",
                      json={"username": "admin", "password": "pw"}, timeout=TIMEOUT)
    return Api(service, r.json()["data"]["token"])


def pub_key(base):
    return os.path.join(base, "ssh_host_ed25519_key.pub")


# ---------------------------------------------------------------- host key


def test_key_is_null_before_first_contact_and_pinned_after(api, env, clean_tables):
    add_host(clean_tables, 3, env)
    assert api.host_key(3) == ok(None)
    assert api.top(3)["code"] == 200
    body = api.host_key(3)
    assert body["code"] == 200, body
    data = body["data"]
    assert list(data) == ["address", "type", "fingerprint", "firstSeen"]
    assert data["address"] == f"{env['ssh_host']}:{env['ssh_port']}"
    assert data["type"] == "ssh-ed25519"
    assert data["fingerprint"] == fingerprint(os.path.join(env["dir"], "ssh_host_ed25519_key.pub"))
    assert re.fullmatch(DATE_TIME, data["firstSeen"]), data
    # The time is kept with the key: asking again gives the same answer.
    assert api.host_key(3) == body
    # Reading the key writes no operation-log line.
    assert "GET=/api/machines/3/host-key" not in api.svc.stderr()


@pytest.mark.parametrize("method,path", [
    ("GET", "/host-key"),
    ("DELETE", "/host-key"),
    ("DELETE", ""),
])
@pytest.mark.parametrize("mid,msg", [
    ("999", NO_MACHINE),
    ("abc", "machineId错误"),
    ("0", "machineId错误"),
])
def test_unknown_or_bad_host(api, method, path, mid, msg):
    assert api.call(method, f"/machines/{mid}{path}") == biz(msg)


def test_changed_key_is_refused_until_reset(api, env, clean_tables, own_sshd):
    port, start, stop = own_sshd
    first = start()
    old = fingerprint(pub_key(first[1]))
    body = {"name": "web", "ip": env["ssh_host"], "port": port, "username": env["ssh_user"],
            "password": env["ssh_password"]}
    assert api.save(body) == ok()
    with clean_tables.cursor() as cur:
        cur.execute("SELECT id FROM t_machine")
        [(mid,)] = cur.fetchall()
    # Recorded by the save's connection test; no connection is cached yet.
    assert api.host_key(mid)["data"]["fingerprint"] == old

    stop(*first)
    second = start()
    new = fingerprint(pub_key(second[1]))
    assert new != old
    assert api.top(mid) == biz(CLI_FAILED)
    log = api.wait_log(f"pinned {old}, presented {new}")
    assert re.search(rf"{CLI_FAILED}: ssh: the host key of {env['ssh_host']}:{port} has changed "
                     rf"\(pinned {re.escape(old)}, presented {re.escape(new)}\)", log), log

    # The save's connection test names both keys, and writes nothing.
    changed = f"该机器无法连接: 主机密钥已改变 (记录的 {old}, 收到的 {new})"
    assert api.save(dict(body, id=mid, name="renamed")) == biz(changed)
    log = api.wait_log(changed)
    assert f"{changed}: ssh: the host key of" in log, log
    with clean_tables.cursor() as cur:
        cur.execute("SELECT name FROM t_machine")
        assert cur.fetchall() == (("web",),)
    assert api.host_key(mid)["data"]["fingerprint"] == old

    assert api.reset(mid) == ok()
    log = api.wait_log("重置主机密钥")
    assert re.search(r"\[INFO\] .*DELETE=/api/machines/\d+/host-key.*重置主机密钥 ->\d+ms\n--> " +
                     re.escape(f'"[machineId: {mid}, name: web, address: {env["ssh_host"]}:{port}]"')
                     + "\n", log), log
    assert api.host_key(mid) == ok(None)
    assert api.top(mid)["code"] == 200
    key = api.host_key(mid)["data"]
    assert key["fingerprint"] == new and key["address"] == f"{env['ssh_host']}:{port}"


def test_reset_drops_a_live_connection(api, env, clean_tables):
    add_host(clean_tables, 3, env)
    assert api.top(3)["code"] == 200
    assert api.reset(3) == ok()
    assert api.host_key(3) == ok(None)
    # Only a fresh dial records a key: a cached connection would leave it unknown.
    assert api.top(3)["code"] == 200
    assert api.host_key(3)["data"]["fingerprint"] == fingerprint(
        os.path.join(env["dir"], "ssh_host_ed25519_key.pub"))


def test_reset_of_a_host_never_reached_is_no_failure(api, env, clean_tables):
    add_host(clean_tables, 3, env)
    assert api.reset(3) == ok()
    assert api.host_key(3) == ok(None)


# ---------------------------------------------------------------- delete


def fill_rows(db, env):
    """Hosts 3 and 4, each with a file root and a script, plus a shared script."""
    add_host(db, 3, env)
    add_host(db, 4, env)
    with db.cursor() as cur:
        for mid in (3, 4):
            cur.execute("INSERT INTO t_machine_file (name, machine_id, type, path) "
                        "VALUES (%s, %s, 1, '/tmp')", (f"root{mid}", mid))
        for mid in (3, 4, SHARED):
            cur.execute("INSERT INTO t_machine_script (name, machine_id, type, description, script)"
                        " VALUES (%s, %s, 0, 'd', 'ls')", (f"script{mid}", mid))


def owners(db):
    with db.cursor() as cur:
        out = {}
        for table, col in (("t_machine", "id"), ("t_machine_file", "machine_id"),
                           ("t_machine_script", "machine_id")):
            cur.execute(f"SELECT {col} FROM {table} ORDER BY {col}")
            out[table] = [r[0] for r in cur.fetchall()]
        return out


def test_delete_takes_roots_and_own_scripts(api, env, clean_tables):
    db = clean_tables
    fill_rows(db, env)
    assert api.top(3)["code"] == 200  # a cached connection for host 3
    assert api.delete(3) == ok()
    assert owners(db) == {"t_machine": [4], "t_machine_file": [4],
                          "t_machine_script": [4, SHARED]}
    # The cached connection went with the host.
    assert api.top(3) == biz(CLI_FAILED)
    assert api.top(4)["code"] == 200

    assert api.delete(3) == biz(NO_MACHINE)
    log = api.wait_log("删除机器", 2)
    assert re.search(r"\[INFO\] .*DELETE=/api/machines/3.*删除机器 ->\d+ms\n--> " +
                     re.escape(f'"[machineId: 3, name: host3, address: '
                               f'{env["ssh_host"]}:{env["ssh_port"]}]"') + "\n", log), log
    assert re.search(r"\[ERROR\] .*删除机器\n<-e errCode: 400, errMsg: 该机器不存在\n", log), log


@pytest.fixture
def failing_script_delete(clean_tables):
    """A trigger that makes every delete of a script fail."""
    with clean_tables.cursor() as cur:
        cur.execute("DROP TRIGGER IF EXISTS t_refuse_script_delete")
        cur.execute("CREATE TRIGGER t_refuse_script_delete BEFORE DELETE ON t_machine_script "
                    "FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'")
    yield
    with clean_tables.cursor() as cur:
        cur.execute("DROP TRIGGER IF EXISTS t_refuse_script_delete")


def test_failed_delete_leaves_everything(api, env, clean_tables, failing_script_delete):
    db = clean_tables
    fill_rows(db, env)
    before = owners(db)
    assert api.delete(3) == biz("删除机器失败")
    assert owners(db) == before
    log = api.wait_log("删除机器失败: ")
    assert "refused by test" in log, log
