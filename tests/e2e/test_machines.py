"""The host list and save endpoints against the real service, database and sshd."""

import os
import re
import socket
import stat
import subprocess
import threading
import time

import pytest
import requests

from conftest import base_config, established_on, eventually

TIMEOUT = 20
UNREACHABLE = "该机器无法连接"
VIEW_KEYS = ["id", "name", "username", "ip", "port", "createTime", "creator", "creatorId"]


def add_account(db, username, password):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES (%s, %s, 0)",
                    (username, password))
        return cur.lastrowid


def login(svc, username, password):
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": username, "password": password}, timeout=TIMEOUT)
    body = r.json()
    assert body["code"] == 200, body
    return body["data"]["token"]


class Api:
    def __init__(self, svc, token, account_id):
        self.svc = svc
        self.token = token
        self.account_id = account_id

    def list(self, **params):
        r = requests.get(f"{self.svc.url}/api/machines", params=params,
                         headers={"Authorization": self.token}, timeout=TIMEOUT)
        assert r.status_code == 200
        return r.json()

    def save(self, body=None, data=None):
        r = requests.post(f"{self.svc.url}/api/machines", json=body, data=data,
                          headers={"Authorization": self.token}, timeout=TIMEOUT)
        return r.status_code, r.json()


def make_api(svc, db, name="operator"):
    account_id = add_account(db, name, "op-pass")
    return Api(svc, login(svc, name, "op-pass"), account_id)


@pytest.fixture
def api(clean_tables, service):
    return make_api(service, clean_tables)


def host_body(env, **change):
    body = {"name": "web-1", "ip": env["ssh_host"], "port": env["ssh_port"],
            "username": env["ssh_user"], "password": env["ssh_password"]}
    body.update(change)
    return body


def insert_host(db, name, password="stored", create_time=None):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (name, ip, username, password, port, create_time,"
                    " creator, creator_id) VALUES (%s, '10.0.0.1', 'root', %s, 22, %s, 'admin', 3)",
                    (name, password, create_time))
        return cur.lastrowid


def rows(db):
    with db.cursor() as cur:
        cur.execute("SELECT id, name, ip, username, password, port, creator_id, creator,"
                    " create_time, modifier_id, modifier, update_time FROM t_machine ORDER BY id")
        cols = [d[0] for d in cur.description]
        return [dict(zip(cols, r)) for r in cur.fetchall()]


# ---------------------------------------------------------------- list


def test_empty_list(api):
    assert api.list() == {"code": 200, "msg": "success", "data": {"total": 0, "list": []}}


def test_list_is_newest_first_without_password(api, clean_tables):
    db = clean_tables
    ids = [insert_host(db, f"h{i}", password=f"secret-{i}", create_time="2024-05-06 07:08:09")
           for i in range(12)]
    bare = insert_host(db, "bare")  # create_time NULL
    body = api.list()
    assert body["code"] == 200
    page = body["data"]
    assert page["total"] == 13
    assert [m["id"] for m in page["list"]] == [bare] + ids[::-1][:9]
    for m in page["list"]:
        assert list(m) == VIEW_KEYS
    assert page["list"][0]["createTime"] is None
    first = page["list"][1]
    assert first == {"id": ids[-1], "name": "h11", "username": "root", "ip": "10.0.0.1", "port": 22,
                     "createTime": first["createTime"], "creator": "admin", "creatorId": 3}
    assert re.fullmatch(r"2024-05-06T07:08:09(Z|[+-]\d\d:\d\d)", first["createTime"])
    assert "secret" not in str(body) and "password" not in str(body)

    second = api.list(pageNum=2, pageSize=5)["data"]
    assert second["total"] == 13
    assert [m["id"] for m in second["list"]] == ids[::-1][4:9]


def test_routes_need_a_token(service, clean_tables):
    for method in ("GET", "POST"):
        r = requests.request(method, f"{service.url}/api/machines", json={}, timeout=TIMEOUT)
        assert r.json() == {"code": 501, "msg": "token error", "data": None}
    assert rows(clean_tables) == []


# ---------------------------------------------------------------- save


def test_save_inserts_with_creator_and_encrypted_password(api, env, clean_tables, service):
    status, body = api.save(host_body(env))
    assert (status, body) == (200, {"code": 200, "msg": "success", "data": None})
    [row] = rows(clean_tables)
    assert row["name"] == "web-1" and row["ip"] == env["ssh_host"]
    assert row["port"] == env["ssh_port"] and row["username"] == env["ssh_user"]
    assert (row["creator"], row["creator_id"]) == ("operator", api.account_id)
    assert (row["modifier"], row["modifier_id"]) == ("operator", api.account_id)
    assert row["create_time"] is not None and row["update_time"] is not None
    assert row["password"].startswith("enc:v1:")
    assert env["ssh_password"] not in row["password"]
    # The key lives in the data directory, kept private; the host key in the database.
    data = os.path.join(service.dir, "data")
    assert stat.S_IMODE(os.stat(data).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(os.path.join(data, "secret.key")).st_mode) == 0o600
    assert not os.path.exists(os.path.join(data, "known_hosts"))
    with clean_tables.cursor() as cur:
        cur.execute("SELECT address, key_type FROM t_host_key")
        assert cur.fetchall() == ((f"{env['ssh_host']}:{env['ssh_port']}", "ssh-ed25519"),)
    assert env["ssh_password"] not in service.stderr()


def test_update_keeps_creation_fields_and_an_empty_name(api, env, clean_tables, service):
    db = clean_tables
    assert api.save(host_body(env))[1]["code"] == 200
    [before] = rows(db)
    other = make_api(service, db, name="second")
    time.sleep(1.1)  # a visibly later update time
    body = host_body(env, id=before["id"], name="")
    assert other.save(body)[1]["code"] == 200
    [after] = rows(db)
    assert after["name"] == "web-1"
    assert (after["creator"], after["creator_id"], after["create_time"]) == \
        (before["creator"], before["creator_id"], before["create_time"])
    assert (after["modifier"], after["modifier_id"]) == ("second", other.account_id)
    assert after["update_time"] > before["update_time"]
    assert after["password"].startswith("enc:v1:") and after["password"] != before["password"]

    # An id without a row changes nothing and still answers success.
    assert api.save(host_body(env, id=before["id"] + 100, name="ghost"))[1]["code"] == 200
    assert rows(db) == [after]


@pytest.mark.parametrize("change,logged", [
    ({"port": 1}, "dial tcp"),
    ({"password": "wrong-password"}, "ssh: unable to authenticate"),
    ({"port": 0}, "invalid port 0"),
    ({"port": 70000}, "invalid port 70000"),
    ({"ip": ""}, "empty address"),
    ({"ip": None, "port": None}, "empty address"),
])
def test_unreachable_host_writes_nothing(api, env, clean_tables, service, change, logged):
    body = {k: v for k, v in host_body(env, **change).items() if v is not None}
    status, answer = api.save(body)
    assert (status, answer) == (200, {"code": 400, "msg": UNREACHABLE, "data": None})
    assert rows(clean_tables) == []
    assert eventually(lambda: f"{UNREACHABLE}: {logged}" in service.stderr()), service.stderr()
    assert "wrong-password" not in service.stderr()


@pytest.mark.parametrize("data,msg", [
    ("{not json", None),
    ('{"port": "22"}', "json: cannot unmarshal string into field"),
    ('{"id": -1}', "json: cannot unmarshal"),
])
def test_body_that_does_not_bind(api, clean_tables, data, msg):
    status, body = api.save(data=data)
    assert status == 400 and body["code"] == 400, body
    if msg:
        assert body["msg"].startswith(msg), body
    assert rows(clean_tables) == []


def test_connection_test_leaves_no_connection(api, env, clean_tables):
    port = env["ssh_port"]
    assert eventually(lambda: established_on(port) == 0), "sshd busy before the test"
    for body in (host_body(env), host_body(env, password="wrong-password")):
        api.save(body)
        assert eventually(lambda: established_on(port) == 0)


def test_silent_host_gives_up_within_the_bound(api, env, clean_tables):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        started = time.monotonic()
        status, body = api.save(host_body(env, port=s.getsockname()[1]))
        took = time.monotonic() - started
    assert body == {"code": 400, "msg": UNREACHABLE, "data": None}
    assert took < 8, took
    assert rows(clean_tables) == []


# ---------------------------------------------------------------- host keys


def keygen_fingerprint(pub_file):
    out = subprocess.run(["ssh-keygen", "-lf", pub_file], capture_output=True, text=True,
                         check=True).stdout
    return out.split()[1]


def test_changed_host_key_is_refused(api, env, clean_tables, service, own_sshd):
    port, start, stop = own_sshd
    first = start()
    body = host_body(env, port=port)
    assert api.save(body)[1]["code"] == 200
    assert api.save(body)[1]["code"] == 200  # the recorded key matches
    stop(*first)
    second = start()
    old, new = (keygen_fingerprint(os.path.join(base, "ssh_host_ed25519_key.pub"))
                for base in (first[1], second[1]))
    changed = f"{UNREACHABLE}: 主机密钥已改变 (记录的 {old}, 收到的 {new})"
    assert api.save(body)[1] == {"code": 400, "msg": changed, "data": None}
    log = service.stderr()
    assert re.search(rf"{UNREACHABLE}: .*host key of 127\.0\.0\.1:{port} has changed", log), log
    assert len(rows(clean_tables)) == 2


# ---------------------------------------------------------------- the key file


def test_new_key_with_encrypted_rows_warns_at_start(api, env, clean_tables, service,
                                                    start_service):
    assert api.save(host_body(env))[1]["code"] == 200
    again = start_service(base_config(env))  # another working directory: a new key
    assert again.alive(), again.stderr()
    assert eventually(lambda: "[WARNING]" in again.stderr()), again.stderr()
    warning = [line for line in again.stderr().splitlines() if "[WARNING]" in line]
    assert any("(机器 1 个，数据库 0 个)" in line and "secret.key" in line for line in warning), \
        warning

    # The service that wrote the row starts again without a warning.
    service.stop()
    same = start_service(open(service.config_path).read(), cwd=service.dir,
                         port=service.port)
    time.sleep(0.5)
    assert "[WARNING]" not in same.stderr()


# ---------------------------------------------------------------- the stored password


def test_update_without_password_keeps_and_tests_the_stored_one(api, env, clean_tables, service):
    db = clean_tables
    assert api.save(host_body(env))[1]["code"] == 200
    [before] = rows(db)
    for body in (host_body(env, id=before["id"], name="renamed", password=""),
                 {"id": before["id"], "name": "only-the-name"}):
        assert api.save(body) == (200, {"code": 200, "msg": "success", "data": None}), body
        [after] = rows(db)
        assert after["name"] == body["name"]
        assert after["password"] == before["password"]  # the sealed value as it was


@pytest.mark.parametrize("change", [
    {"port": 1},
    {"ip": "127.0.0.2"},
    {"username": "root"},
])
def test_update_of_the_address_without_password_is_refused(api, env, clean_tables, service,
                                                           change):
    db = clean_tables
    assert api.save(host_body(env))[1]["code"] == 200
    [before] = rows(db)
    body = host_body(env, id=before["id"], name="moved", password="", **change)
    assert api.save(body) == (200, {"code": 400, "msg": "修改地址、端口或用户名时必须重新输入密码",
                                    "data": None})
    assert rows(db) == [before]
    assert UNREACHABLE not in service.stderr()
