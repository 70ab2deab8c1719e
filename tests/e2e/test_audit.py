"""The audit trail: what the operation log records also lands in t_audit, searchable."""

import re
import time

import pytest
import requests
import websocket

from conftest import base_config, eventually
from test_files import Host

TIMEOUT = 10
COLUMNS = ("account_id", "account_name", "client_address", "method", "route", "path",
           "machine_id", "description", "params", "code", "message", "ref_kind", "ref_id")


def rows(db, where="1=1", args=()):
    with db.cursor() as cur:
        cur.execute(f"SELECT {', '.join(COLUMNS)} FROM t_audit WHERE {where} ORDER BY id", args)
        return [dict(zip(COLUMNS, r)) for r in cur.fetchall()]


def count(db):
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM t_audit")
        return cur.fetchone()[0]


def wait_rows(db, n, where="1=1", args=()):
    assert eventually(lambda: len(rows(db, where, args)) >= n), rows(db)
    return rows(db, where, args)


def add_machine(db, env, mid=3):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (id, name, ip, port, username, password) "
                    "VALUES (%s, 'audited', %s, %s, %s, %s)",
                    (mid, env["ssh_host"], env["ssh_port"], env["ssh_user"], env["ssh_password"]))
    return mid


class Api:
    def __init__(self, svc, token=None):
        self.svc = svc
        self.token = token

    def call(self, method, path, body=None, token=None, **kw):
        token = token if token is not None else self.token
        headers = {"Authorization": token} if token else {}
        r = requests.request(method, f"{self.svc.url}/api{path}", json=body, headers=headers,
                             timeout=TIMEOUT, **kw)
        assert r.status_code == 200, r.text
        return r.json()


@pytest.fixture
def audited(env, clean_tables, start_service):
    """Factory: a service (server settings given) and a logged-in Api as "auditor"."""

    def start(**server):
        db = clean_tables
        config = base_config(env)
        config["server"].update(server)
        svc = start_service(config)
        assert svc.alive(), svc.stderr()
        with db.cursor() as cur:
            cur.execute("INSERT INTO t_account (username, password) VALUES ('auditor', 'pw')")
            account_id = cur.lastrowid
        got = Api(svc).call("POST", "/accounts/login", {"username": "auditor", "password": "pw"})
        wait_rows(db, 1)  # the login's own entry, so that tests count from here
        return svc, Api(svc, got["data"]["token"]), account_id

    return start


def test_logins_are_audited_with_outcome_and_never_the_password(audited, db):
    svc, api, account_id = audited()
    api.call("POST", "/accounts/login", {"username": "auditor", "password": "wrong-pass-123"})
    got = wait_rows(db, 2)
    login = {"method": "POST", "route": "/api/accounts/login", "path": "/api/accounts/login",
             "machine_id": 0, "description": "用户登录", "params": '"auditor"',
             "client_address": "127.0.0.1", "ref_kind": None, "ref_id": None}
    assert got == [
        dict(login, account_id=account_id, account_name="auditor", code=200, message="success"),
        dict(login, account_id=0, account_name="", code=400, message="用户名或密码错误"),
    ]
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM t_audit WHERE params LIKE '%%pw%%' "
                    "OR params LIKE '%%wrong-pass%%'")
        assert cur.fetchone()[0] == 0


def test_a_refused_action_is_audited_with_its_route(audited, db, env):
    _, api, _ = audited()
    mid = add_machine(db, env)
    cases = [
        ("bad token", "not-a-token", 501, "token error", 0, ""),
        ("no token", "", 501, "token error", 0, ""),
    ]
    for name, token, code, message, account_id, account_name in cases:
        before = count(db)
        got = api.call("POST", f"/machines/{mid}/files/77/write",
                       {"path": "/tmp/x", "content": "y"}, token=token)
        assert got == {"code": code, "msg": message, "data": None}, name
        assert eventually(lambda: count(db) == before + 1), name
        last = rows(db)[-1]
        assert last == {"account_id": account_id, "account_name": account_name,
                        "client_address": "127.0.0.1", "method": "POST",
                        "route": "/api/machines/:machineId/files/:fileId/write",
                        "path": f"/api/machines/{mid}/files/77/write", "machine_id": mid,
                        "description": "写入or下载文件内容", "params": "", "code": code,
                        "message": message, "ref_kind": None, "ref_id": None}, name


@pytest.fixture
def host_dir(env):
    """A directory of the ssh user's own."""
    h = Host(env)
    yield h
    h.remove()


def test_file_write_and_script_run_are_audited(audited, db, env, host_dir):
    _, api, account_id = audited()
    mid = add_machine(db, env)
    target = host_dir.path("")
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine_file (name, machine_id, type, path) "
                    "VALUES ('root', %s, 1, %s)", (mid, target))
        file_id = cur.lastrowid
        cur.execute("INSERT INTO t_machine_script (name, machine_id, type, script) "
                    "VALUES ('hi', %s, 1, 'echo audited')", (mid,))
        script_id = cur.lastrowid
    start = count(db)
    path = host_dir.path("note.txt")
    assert api.call("POST", f"/machines/{mid}/files/{file_id}/write",
                    {"path": path, "content": "secret-content-xyz"}) == \
        {"code": 200, "msg": "success", "data": None}
    assert api.call("GET", f"/machines/{mid}/scripts/{script_id}/run") == \
        {"code": 200, "msg": "success", "data": "audited\n"}
    got = wait_rows(db, start + 2)[start:]
    common = {"account_id": account_id, "account_name": "auditor",
              "client_address": "127.0.0.1", "machine_id": mid, "code": 200,
              "message": "success", "ref_kind": None, "ref_id": None}
    assert got[0] == dict(common, method="POST",
                          route="/api/machines/:machineId/files/:fileId/write",
                          path=f"/api/machines/{mid}/files/{file_id}/write",
                          description="写入or下载文件内容", params=f'"path: {path}"')
    assert got[1]["route"] == "/api/machines/:machineId/scripts/:scriptId/run"
    with db.cursor() as cur:
        # The run just made is the newest row (the table is not emptied between tests).
        cur.execute("SELECT max(id) FROM t_script_run WHERE script_id = %s", (script_id,))
        (run_id,) = cur.fetchone()
    assert {k: v for k, v in got[1].items() if k in common} == \
        dict(common, ref_kind="script_run", ref_id=run_id)
    assert got[1]["description"] == "执行机器脚本"
    assert "secret-content-xyz" not in str(rows(db))


def test_parameters_are_cut_to_4_kib_and_hidden_fields_left_out(audited, db):
    _, api, _ = audited()
    start = count(db)
    api.call("POST", "/dbs", {"name": "n", "type": "mysql", "host": "127.0.0.1", "port": 1,
                              "username": "u", "password": "db-secret-value", "database": "d"})
    long_sql = "SELECT '" + "é" * 6000 + "'"
    api.call("POST", "/dbs/424242/query", {"sql": long_sql})
    got = wait_rows(db, start + 2)[start:]
    assert got[0]["description"] == "保存数据库"
    assert '"username":"u"' in got[0]["params"] and "db-secret-value" not in got[0]["params"]
    assert got[1]["description"] == "执行数据库查询"
    params = got[1]["params"]
    assert len(params.encode()) <= 4096 and params.startswith('"SELECT')
    assert re.search(r"…\(\d+ bytes\)$", params), params[-40:]


def test_terminal_entry_names_its_session(audited, db, env):
    svc, api, account_id = audited()
    mid = add_machine(db, env)
    ws = websocket.create_connection(
        f"ws://127.0.0.1:{svc.port}/api/machines/{mid}/terminal?token={api.token}&cols=80&rows=24",
        timeout=TIMEOUT)
    try:
        got = wait_rows(db, 1, "description = %s", ("打开终端",))
    finally:
        ws.close()
    with db.cursor() as cur:
        cur.execute("SELECT id FROM t_terminal_session WHERE machine_id = %s ORDER BY id DESC",
                    (mid,))
        session_id = cur.fetchone()[0]
    assert got[-1] == {"account_id": account_id, "account_name": "auditor",
                       "client_address": "127.0.0.1", "method": "GET",
                       "route": "/api/machines/:machineId/terminal",
                       "path": f"/api/machines/{mid}/terminal", "machine_id": mid,
                       "description": "打开终端", "params": "", "code": 200,
                       "message": "success", "ref_kind": "terminal", "ref_id": session_id}

    # A refused terminal is audited too, without a session.
    bad = websocket.create_connection(
        f"ws://127.0.0.1:{svc.port}/api/machines/{mid}/terminal?token=bad", timeout=TIMEOUT)
    bad.close()
    got = wait_rows(db, 2, "description = %s", ("打开终端",))
    assert (got[-1]["account_id"], got[-1]["code"], got[-1]["message"], got[-1]["ref_id"]) == \
        (0, 400, "没有权限", None)


def test_search_filters_and_pages(audited, db):
    svc, api, account_id = audited()
    with db.cursor() as cur:
        cur.execute("DELETE FROM t_audit")
        cur.executemany(
            "INSERT INTO t_audit (time, account_id, account_name, machine_id, method, route, path, "
            "description, params, code, message) VALUES (%s, %s, %s, %s, 'POST', '/r', %s, %s, "
            "%s, 200, 'success')",
            [("2026-01-01 10:00:00", 7, "ann", 3, "/p/1", "删除机器", '"web-1"'),
             ("2026-01-02 10:00:00", 7, "ann", 4, "/p/2", "保存数据库连接配置", '"100%_done"'),
             ("2026-01-03 10:00:00", 8, "bob", 3, "/p/3", "删除机器", '"db-9"'),
             ("2026-01-04 10:00:00", 8, "bob", 0, "/p/4", "用户登录", '"bob"')])

    def search(**q):
        got = api.call("GET", "/admin/audit", params=q)
        assert got["code"] == 200, got
        return got["data"]["total"], [r["path"] for r in got["data"]["list"]]

    cases = [
        ({}, (4, ["/p/4", "/p/3", "/p/2", "/p/1"])),
        ({"accountId": 7}, (2, ["/p/2", "/p/1"])),
        ({"machineId": 3}, (2, ["/p/3", "/p/1"])),
        ({"accountId": 8, "machineId": 3}, (1, ["/p/3"])),
        ({"from": "2026-01-02", "to": "2026-01-03 10:00:00"}, (2, ["/p/3", "/p/2"])),
        ({"from": "2026-01-02T10:00:01"}, (2, ["/p/4", "/p/3"])),
        ({"q": "删除"}, (2, ["/p/3", "/p/1"])),
        ({"q": "数据库连接配置"}, (1, ["/p/2"])),  # a text longer than a short string
        ({"q": "bob"}, (2, ["/p/4", "/p/3"])),
        ({"q": "%_"}, (1, ["/p/2"])),  # taken literally
        ({"q": "nothing-like-it"}, (0, [])),
        ({"pageNum": 2, "pageSize": 3}, (4, ["/p/1"])),
        ({"pageSize": 2}, (4, ["/p/4", "/p/3"])),
    ]
    for query, expected in cases:
        assert search(**query) == expected, query

    full = api.call("GET", "/admin/audit", params={"pageSize": 1})["data"]["list"][0]
    assert list(full) == ["id", "time", "accountId", "accountName", "clientAddress", "method",
                          "route", "path", "machineId", "description", "params", "code",
                          "message", "elapsedMs", "refKind", "refId"]
    for bad in ["yesterday", "2026-13-01", "2026-01-01 25:00", "2026-01-01+08"]:
        assert api.call("GET", "/admin/audit", params={"from": bad}) == \
            {"code": 400, "msg": "时间格式错误", "data": None}, bad
    assert api.call("GET", "/admin/audit", token="bad") == \
        {"code": 501, "msg": "token error", "data": None}


def test_old_rows_are_swept_at_start(env, clean_tables, start_service):
    db = clean_tables
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_audit (time, path) VALUES "
                    "(NOW() - INTERVAL 3 DAY, '/old'), (NOW() - INTERVAL 1 DAY, '/recent')")
    config = base_config(env)
    config["server"]["audit-days"] = 2
    svc = start_service(config)
    assert eventually(lambda: [r["path"] for r in rows(db)] == ["/recent"]), rows(db)
    assert "已删除过期审计记录: 1" in svc.stderr()


@pytest.mark.parametrize("setting", ["audit-days", "audit-queue"])
def test_settings_must_be_positive(env, start_service, setting):
    config = base_config(env)
    config["server"][setting] = 0
    svc = start_service(config)
    assert svc.wait() != 0
    assert f"{setting}配置无效: 0" in svc.stderr()
