"""Accounts, host groups and grants managed through the admin routes, the own-password
change, and the admin tool's --role, against the real service and database."""

import re

import pytest
import requests

from conftest import run_binary

TIMEOUT = 20
OK_NULL = {"code": 200, "msg": "success", "data": None}


def bad(msg):
    return {"code": 400, "msg": msg, "data": None}


class Api:
    def __init__(self, svc, token):
        self.svc = svc
        self.token = token

    def call(self, method, path, body=None, **params):
        r = requests.request(method, f"{self.svc.url}/api{path}", json=body, params=params,
                             headers={"Authorization": self.token}, timeout=TIMEOUT)
        return r.json()


def login(svc, username, password):
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": username, "password": password}, timeout=TIMEOUT)
    return r.json()


@pytest.fixture
def admin(clean_tables, service):
    with clean_tables.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password) VALUES ('root', 'root-password')")
    body = login(service, "root", "root-password")
    assert body["code"] == 200, body
    return Api(service, body["data"]["token"])


def test_create_with_a_generated_password_answered_once(admin, clean_tables):
    r = admin.call("POST", "/admin/accounts", {"username": "ann", "role": "operator"})
    assert r["code"] == 200 and list(r["data"]) == ["id", "password"], r
    new_id, password = r["data"]["id"], r["data"]["password"]
    assert len(password) >= 16
    with clean_tables.cursor() as cur:
        cur.execute("SELECT role, disabled, password FROM t_account WHERE id = %s", (new_id,))
        role, disabled, stored = cur.fetchone()
    assert (role, disabled) == ("operator", 0)
    assert stored.startswith("$argon2id$") and password not in stored
    assert login(admin.svc, "ann", password)["code"] == 200
    # Never shown again, nor logged.
    page = admin.call("GET", "/admin/accounts")["data"]
    assert password not in str(page) and password not in admin.svc.stderr()


def test_account_list_shape(admin):
    r = admin.call("POST", "/admin/accounts", {"username": "vic", "role": "viewer",
                                               "password": "viewer-pass-1", "enabled": False})
    assert r["code"] == 200 and list(r["data"]) == ["id"], r
    page = admin.call("GET", "/admin/accounts", pageNum=1, pageSize=10)["data"]
    assert page["total"] == 2
    rows = {a["username"]: a for a in page["list"]}
    assert list(rows["vic"]) == ["id", "username", "role", "enabled", "totp", "createTime"]
    assert (rows["vic"]["role"], rows["vic"]["enabled"], rows["vic"]["totp"]) == ("viewer", False,
                                                                                  False)
    assert rows["root"]["role"] == "admin" and rows["root"]["enabled"] is True
    # The text's account list keeps answering nothing.
    assert admin.call("GET", "/accounts") == OK_NULL


def test_account_list_tells_which_accounts_use_a_second_factor(admin, clean_tables):
    # Only a secret in use counts; one still awaiting its first code does not.
    cases = [("plain", "", "", False), ("waiting", "", "sealed-pending", False),
             ("second", "sealed-secret", "", True), ("both", "sealed-secret", "sealed-new", True)]
    with clean_tables.cursor() as cur:
        for name, secret, pending, _ in cases:
            cur.execute("INSERT INTO t_account (username, password, role, totp_secret,"
                        " totp_pending) VALUES (%s, 'pw', 'viewer', %s, %s)",
                        (name, secret, pending))
    page = admin.call("GET", "/admin/accounts", pageNum=1, pageSize=10)["data"]
    shown = {a["username"]: a["totp"] for a in page["list"]}
    assert shown == {"root": False, **{name: want for name, _, _, want in cases}}
    assert "sealed" not in str(page)


@pytest.mark.parametrize("body,msg", [
    ({"role": "operator"}, "用户名不能为空"),
    ({"username": "", "role": "operator"}, "用户名不能为空"),
    ({"username": "x"}, "角色错误"),
    ({"username": "x", "role": "root"}, "角色错误"),
    ({"username": "x", "role": "viewer", "password": "short-pw9"}, "密码长度不能少于10位"),
    ({"username": "root", "role": "viewer"}, "用户名已存在"),
    ({"id": 999999, "role": "viewer"}, "该账号不存在"),
])
def test_create_and_change_refusals(admin, clean_tables, body, msg):
    assert admin.call("POST", "/admin/accounts", body) == bad(msg)
    with clean_tables.cursor() as cur:
        cur.execute("SELECT username FROM t_account")
        assert cur.fetchall() == (("root",),)


def test_change_updates_only_the_fields_given(admin, clean_tables):
    new_id = admin.call("POST", "/admin/accounts", {"username": "bob", "role": "operator",
                                                    "password": "first-password"})["data"]["id"]
    assert admin.call("POST", "/admin/accounts", {"id": new_id, "role": "viewer"}) == OK_NULL
    assert login(admin.svc, "bob", "first-password")["code"] == 200
    assert admin.call("POST", "/admin/accounts",
                      {"id": new_id, "password": "second-password"}) == OK_NULL
    assert login(admin.svc, "bob", "first-password")["msg"] == "用户名或密码错误"
    assert admin.call("POST", "/admin/accounts", {"id": new_id, "enabled": False}) == OK_NULL
    assert login(admin.svc, "bob", "second-password") == bad("该账号已被禁用")
    assert admin.call("POST", "/admin/accounts", {"id": new_id, "enabled": True}) == OK_NULL
    assert login(admin.svc, "bob", "second-password")["code"] == 200
    with clean_tables.cursor() as cur:
        cur.execute("SELECT username, role, disabled FROM t_account WHERE id = %s", (new_id,))
        assert cur.fetchone() == ("bob", "viewer", 0)


def test_the_last_enabled_admin_stays(admin, clean_tables):
    with clean_tables.cursor() as cur:
        cur.execute("SELECT id FROM t_account WHERE username = 'root'")
        root_id = cur.fetchone()[0]
    assert admin.call("DELETE", f"/admin/accounts/{root_id}") == bad("不能删除最后一个管理员")
    assert admin.call("POST", "/admin/accounts", {"id": root_id, "role": "operator"}) == \
        bad("不能停用或降级最后一个管理员")
    assert admin.call("POST", "/admin/accounts", {"id": root_id, "enabled": False}) == \
        bad("不能停用或降级最后一个管理员")
    # A disabled admin does not count as the one that stays.
    other = admin.call("POST", "/admin/accounts", {"username": "adm2", "role": "admin",
                                                   "enabled": False})["data"]["id"]
    assert admin.call("DELETE", f"/admin/accounts/{root_id}") == bad("不能删除最后一个管理员")
    assert admin.call("POST", "/admin/accounts", {"id": other, "enabled": True}) == OK_NULL
    assert admin.call("DELETE", f"/admin/accounts/{other}") == OK_NULL
    with clean_tables.cursor() as cur:
        cur.execute("SELECT username FROM t_account")
        assert cur.fetchall() == (("root",),)


def test_deleted_account_loses_its_token_and_grants(admin, clean_tables):
    new_id = admin.call("POST", "/admin/accounts", {"username": "gone", "role": "admin",
                                                    "password": "gone-password"})["data"]["id"]
    token = login(admin.svc, "gone", "gone-password")["data"]["token"]
    assert Api(admin.svc, token).call("GET", "/accounts") == OK_NULL
    with clean_tables.cursor() as cur:
        cur.execute("INSERT INTO t_grant (account_id, kind, target_id) VALUES (%s, 'db', 5)",
                    (new_id,))
    assert admin.call("DELETE", f"/admin/accounts/{new_id}") == OK_NULL
    assert Api(admin.svc, token).call("GET", "/accounts") == \
        {"code": 501, "msg": "token error", "data": None}
    with clean_tables.cursor() as cur:
        cur.execute("SELECT count(*) FROM t_grant")
        assert cur.fetchone() == (0,)


@pytest.mark.parametrize("body,msg", [
    ({"old": "wrong-password", "new": "another-password"}, "原密码错误"),
    ({"old": "root-password", "new": "short"}, "密码长度不能少于10位"),
    ({"old": "root-password", "new": "九个汉字的新密码啊"}, "密码长度不能少于10位"),
])
def test_own_password_refusals(admin, body, msg):
    assert admin.call("POST", "/accounts/password", body) == bad(msg)
    assert login(admin.svc, "root", "root-password")["code"] == 200


def test_own_password_change(admin, clean_tables):
    assert admin.call("POST", "/accounts/password",
                      {"old": "root-password", "new": "十个汉字的新密码啊啊"}) == OK_NULL
    assert login(admin.svc, "root", "root-password")["msg"] == "用户名或密码错误"
    assert login(admin.svc, "root", "十个汉字的新密码啊啊")["code"] == 200
    assert "十个汉字" not in admin.svc.stderr()


def test_me_names_the_role(admin):
    me = admin.call("GET", "/accounts/me")["data"]
    assert me["username"] == "root" and me["role"] == "admin" and list(me) == ["id", "username",
                                                                                "role"]


def add_machine(db, name):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (name, ip, username, password, port) "
                    "VALUES (%s, '127.0.0.1', 'u', 'p', 22)", (name,))
        return cur.lastrowid


def test_host_groups_replace_their_members(admin, clean_tables):
    a, b, c = (add_machine(clean_tables, n) for n in "abc")
    r = admin.call("POST", "/admin/host-groups", {"name": "web", "machineIds": [b, a, a]})
    assert r["code"] == 200, r
    gid = r["data"]["id"]
    groups = admin.call("GET", "/admin/host-groups")["data"]
    assert [(g["id"], g["name"], g["machineIds"]) for g in groups] == [(gid, "web", [a, b])]
    assert admin.call("POST", "/admin/host-groups",
                      {"id": gid, "name": "web2", "machineIds": [c]})["data"] == {"id": gid}
    groups = admin.call("GET", "/admin/host-groups")["data"]
    assert [(g["name"], g["machineIds"]) for g in groups] == [("web2", [c])]
    assert admin.call("DELETE", f"/admin/host-groups/{gid}") == OK_NULL
    assert admin.call("GET", "/admin/host-groups")["data"] == []
    with clean_tables.cursor() as cur:
        cur.execute("SELECT count(*) FROM t_host_group_member")
        assert cur.fetchone() == (0,)


@pytest.mark.parametrize("body,msg", [
    ({"machineIds": []}, "分组名称不能为空"),
    ({"name": "g", "machineIds": [999999]}, "该机器不存在"),
    ({"id": 999999, "name": "g", "machineIds": []}, "该分组不存在"),
])
def test_host_group_refusals(admin, clean_tables, body, msg):
    assert admin.call("POST", "/admin/host-groups", body) == bad(msg)
    with clean_tables.cursor() as cur:
        cur.execute("SELECT count(*) FROM t_host_group")
        assert cur.fetchone() == (0,)


def test_grants(admin, clean_tables):
    m = add_machine(clean_tables, "m")
    with clean_tables.cursor() as cur:
        cur.execute("SELECT id FROM t_account")
        root_id = cur.fetchone()[0]
    r = admin.call("POST", "/admin/grants", {"accountId": root_id, "kind": "host", "targetId": m})
    assert r["code"] == 200, r
    gid = r["data"]["id"]
    # The same grant again is the same grant.
    assert admin.call("POST", "/admin/grants",
                      {"accountId": root_id, "kind": "host", "targetId": m})["data"] == {"id": gid}
    rows = admin.call("GET", "/admin/grants", accountId=root_id)["data"]
    assert [(g["id"], g["accountId"], g["kind"], g["targetId"]) for g in rows] == \
        [(gid, root_id, "host", m)]
    assert admin.call("GET", "/admin/grants", accountId=999999)["data"] == []
    assert admin.call("DELETE", f"/admin/grants/{gid}") == OK_NULL
    assert admin.call("GET", "/admin/grants")["data"] == []


@pytest.mark.parametrize("body,msg", [
    ({"accountId": 999999, "kind": "host", "targetId": 1}, "该账号不存在"),
    ({"accountId": "root", "kind": "file", "targetId": 1}, "授权类型错误"),
    ({"accountId": "root", "kind": "host", "targetId": 999999}, "该机器不存在"),
    ({"accountId": "root", "kind": "group", "targetId": 999999}, "该分组不存在"),
    ({"accountId": "root", "kind": "db", "targetId": 999999}, "数据库信息不存在"),
])
def test_grant_refusals(admin, clean_tables, body, msg):
    with clean_tables.cursor() as cur:
        cur.execute("SELECT id FROM t_account")
        root_id = cur.fetchone()[0]
    if body["accountId"] == "root":
        body = {**body, "accountId": root_id}
    assert admin.call("POST", "/admin/grants", body) == bad(msg)


def test_admin_tool_role(admin, admin_bin, clean_tables):
    cfg = admin.svc.config_path
    for args, role in [(["--role", "viewer"], "viewer"), (["--role=operator"], "operator"),
                       ([], "admin")]:
        name = f"tool-{role}"
        p = run_binary(admin_bin, ["-e", cfg, "account", "add", name, *args],
                       input="tool-password\n")
        assert p.returncode == 0, p.stderr
        new_id = int(re.search(r"\(id (\d+)\)", p.stdout).group(1))
        with clean_tables.cursor() as cur:
            cur.execute("SELECT role FROM t_account WHERE id = %s", (new_id,))
            assert cur.fetchone() == (role,)
    for args, err in [(["account", "add", "x", "--role", "root"],
                       "unknown role: root (admin, operator or viewer)"),
                      (["account", "list", "--role", "viewer"], "--role is for account add only"),
                      (["account", "add", "x", "--role"], "flag needs an argument: --role")]:
        p = run_binary(admin_bin, ["-e", cfg, *args])
        assert p.returncode != 0 and f"devops-admin: {err}" in p.stderr, p.stderr


def test_removing_a_host_or_database_removes_its_grants(admin, clean_tables):
    m = add_machine(clean_tables, "m")
    with clean_tables.cursor() as cur:
        cur.execute("SELECT id FROM t_account")
        root_id = cur.fetchone()[0]
        cur.execute("INSERT INTO t_db (name, type, host, port, username, password, `database`) "
                    "VALUES ('d', 'mysql', '127.0.0.1', 1, 'u', 'p', 'x')")
        d = cur.lastrowid
    gid = admin.call("POST", "/admin/host-groups", {"name": "g", "machineIds": [m]})["data"]["id"]
    for kind, target in [("host", m), ("db", d), ("group", gid)]:
        r = admin.call("POST", "/admin/grants",
                       {"accountId": root_id, "kind": kind, "targetId": target})
        assert r["code"] == 200, r
    assert admin.call("DELETE", f"/machines/{m}")["code"] == 200
    assert admin.call("DELETE", f"/dbs/{d}")["code"] == 200
    rows = admin.call("GET", "/admin/grants", accountId=root_id)["data"]
    assert [(g["kind"], g["targetId"]) for g in rows] == [("group", gid)]
    assert admin.call("GET", "/admin/host-groups")["data"][0]["machineIds"] == []
