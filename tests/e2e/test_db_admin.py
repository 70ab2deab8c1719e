"""Registering, editing and deleting databases through the API.

The registered database is the test server itself (see test_dbs.py): the connection
test of each save dials it for real.
"""

import os

import pymysql
import pytest
import requests

from test_admin import decrypt
from test_dbs import REG_DB, REG_PASSWORD, REG_USER, Api, fails, login, ok, reg_db  # noqa: F401

TIMEOUT = 30


@pytest.fixture
def api(clean_tables, service, env, reg_db):  # noqa: F811
    token, _ = login(service, clean_tables, "alice")
    return Api(service, token)


def delete(api, db_id):
    r = requests.delete(f"{api.svc.url}/api/dbs/{db_id}", headers=api.headers, timeout=TIMEOUT)
    assert r.status_code == 200, r.text
    return r.json()


def form(env, **fields):
    body = {"name": "reg", "host": "127.0.0.1", "port": env["mysql_port"], "username": REG_USER,
            "password": REG_PASSWORD, "database": REG_DB, "type": "mysql", "network": "tcp",
            "remark": "the test server"}
    body.update(fields)
    return body


def rows(db):
    with db.cursor(pymysql.cursors.DictCursor) as cur:
        cur.execute("SELECT * FROM t_db ORDER BY id")
        return list(cur.fetchall())


def key_of(svc):
    with open(os.path.join(svc.dir, "data", "secret.key")) as f:
        return bytes.fromhex(f.read().strip())


def register(api, env, **fields):
    assert ok(api.post("/dbs", form(env, **fields))) is None
    return ok(api.get("/dbs"))["list"][0]["id"]


def test_register_round_trip(api, env, clean_tables):
    db_id = register(api, env)
    (row,) = rows(clean_tables)
    assert row["id"] == db_id
    assert {k: row[k] for k in ("name", "type", "host", "port", "network", "username", "database",
                                "remark", "creator")} == {
        "name": "reg", "type": "mysql", "host": "127.0.0.1", "port": env["mysql_port"],
        "network": "tcp", "username": REG_USER, "database": REG_DB, "remark": "the test server",
        "creator": "alice"}
    # Sealed at rest, under the service's own key.
    assert row["password"].startswith("enc:v1:") and REG_PASSWORD not in row["password"]
    assert decrypt(row["password"], key_of(api.svc)) == REG_PASSWORD

    # The list keeps its answer; the edit form never carries the password.
    listed = ok(api.get("/dbs"))
    assert listed["total"] == 1
    assert list(listed["list"][0]) == ["id", "name", "host", "port", "type", "database",
                                       "createTime", "creator", "creatorId"]
    assert ok(api.get(f"/dbs/{db_id}")) == {
        "id": db_id, "name": "reg", "type": "mysql", "host": "127.0.0.1",
        "port": env["mysql_port"], "network": "tcp", "username": REG_USER, "database": REG_DB,
        "remark": "the test server"}
    assert ok(api.select(db_id, "SELECT name FROM person WHERE id = 1")) == [{"name": "ann"}]

    log = api.svc.stderr()
    assert "保存数据库 ->" in log and '"username":"devops_reg_user"' in log
    assert REG_PASSWORD not in log + api.svc.stdout()


def test_defaults_and_unix_socket(api, env, clean_tables):
    # Type and network left out read mysql and tcp.
    first = register(api, env, type="", network="")
    (row,) = rows(clean_tables)
    assert (row["type"], row["network"]) == ("mysql", "tcp")
    ok(delete(api, first))

    db_id = register(api, env, network="unix", host=env["mysql_root_socket"], port=0)
    (row,) = rows(clean_tables)
    assert (row["network"], row["host"], row["port"]) == ("unix", env["mysql_root_socket"], 0)
    assert ok(api.select(db_id, "SELECT 1 a")) == [{"a": "1"}]


FAILURES = [
    ({"password": "not-the-password"}, "数据库连接失败: Error 1045: Access denied for user"),
    ({"database": "no_such_db"}, "数据库连接失败: Error 1044: Access denied for user"),
    ({"port": 1}, "数据库连接失败: "),
    ({"host": ""}, "数据库连接失败: empty host"),
    ({"network": "unix", "host": "/nonexistent/mysql.sock"}, "数据库连接失败: "),
    ({"network": "unix", "host": ""}, "数据库连接失败: empty socket path"),
    ({"port": 70000}, "数据库连接失败: invalid port 70000 (1 to 65535)"),
    ({"port": -1}, "数据库连接失败: invalid port -1 (1 to 65535)"),
    ({"type": "postgres"}, "不支持的数据库类型: postgres"),
    ({"type": "MySQL"}, "不支持的数据库类型: MySQL"),
    ({"network": "udp"}, "不支持的连接方式: udp"),
]


@pytest.mark.parametrize("fields,msg", FAILURES)
def test_a_failed_test_writes_nothing(api, env, clean_tables, fields, msg):
    env_ = api.post("/dbs", form(env, **fields))
    assert env_["code"] == 400 and env_["data"] is None, env_
    if msg.endswith(": "):
        assert env_["msg"].startswith(msg) and len(env_["msg"]) > len(msg), env_
    elif "Error" in msg:
        assert env_["msg"].startswith(msg), env_
    else:
        assert env_["msg"] == msg
    assert rows(clean_tables) == []
    assert "not-the-password" not in env_["msg"] + api.svc.stderr()


def test_update_rules(api, env, clean_tables, reg_db):  # noqa: F811
    db_id = register(api, env)
    (stored,) = rows(clean_tables)

    # Same host, port and user: an empty password keeps the stored one.
    ok(api.post("/dbs", form(env, id=db_id, name="renamed", password="")))
    (row,) = rows(clean_tables)
    assert row["name"] == "renamed" and row["password"] == stored["password"]
    assert row["creator"] == "alice" and row["create_time"] == stored["create_time"]

    # Another host, port or user needs the password again; nothing changes.
    for change in ({"host": "localhost"}, {"port": env["mysql_port"] + 1},
                   {"username": "root"}):
        fails(api.post("/dbs", form(env, id=db_id, password="", **change)),
              "修改地址、端口或用户名时必须重新输入密码")
        assert rows(clean_tables) == [row]

    # A new password is tested before it is stored.
    env_ = api.post("/dbs", form(env, id=db_id, password="not-the-password"))
    assert env_["msg"].startswith("数据库连接失败: Error 1045"), env_
    assert rows(clean_tables) == [row]

    # With the password, the address may change; the new one is sealed again.
    ok(api.post("/dbs", form(env, id=db_id, host="localhost", database="")))
    (changed,) = rows(clean_tables)
    assert (changed["host"], changed["database"]) == ("localhost", "")
    assert changed["password"] != stored["password"]
    assert decrypt(changed["password"], key_of(api.svc)) == REG_PASSWORD

    fails(api.post("/dbs", form(env, id=db_id + 100)), "数据库信息不存在")
    assert len(rows(clean_tables)) == 1


def test_saving_drops_the_cached_instance(api, env, clean_tables):
    db_id = register(api, env)
    assert ok(api.select(db_id, "SELECT DATABASE() d")) == [{"d": REG_DB}]
    ok(api.post("/dbs", form(env, id=db_id, password="", database="information_schema")))
    assert ok(api.select(db_id, "SELECT DATABASE() d")) == [{"d": "information_schema"}]


def test_delete_with_saved_sql(api, env, clean_tables):
    db_id = register(api, env)
    other = register(api, env, name="other")
    ok(api.post(f"/dbs/{db_id}/sql", {"sql": "select 1", "type": 1}))
    ok(api.post(f"/dbs/{other}/sql", {"sql": "select 2", "type": 1}))
    assert ok(api.select(db_id, "SELECT 1 a")) == [{"a": "1"}]  # cached now

    assert ok(delete(api, db_id)) is None
    assert [r["id"] for r in rows(clean_tables)] == [other]
    with clean_tables.cursor() as cur:
        cur.execute("SELECT db_id, `sql` FROM t_db_sql")
        assert cur.fetchall() == ((other, "select 2"),)
    # The cached instance went with the record.
    fails(api.select(db_id, "SELECT 1 a"), "数据库信息不存在")
    fails(delete(api, db_id), "数据库信息不存在")
    fails(delete(api, "abc"), "dbId错误")
    log = api.svc.stderr()
    assert "删除数据库 ->" in log
    assert f'--> "[dbId: {db_id}, name: reg, address: 127.0.0.1:{env["mysql_port"]}]"' in log


def test_routes_need_a_token(service, clean_tables, env):
    r = requests.post(f"{service.url}/api/dbs", json=form(env), timeout=TIMEOUT)
    assert r.json()["code"] != 200
    r = requests.delete(f"{service.url}/api/dbs/1", timeout=TIMEOUT)
    assert r.json()["code"] != 200
    assert rows(clean_tables) == []


def test_unknown_client_type_logs_the_formed_text(api, env, clean_tables):
    from test_dbs import add_db

    bad = add_db(clean_tables, type="MySQL", port=env["mysql_port"])
    env_ = api.select(bad, "select 1")
    assert env_["msg"] == 'Open MySQL failed, err:no database client named "MySQL"\n'
    log = api.svc.stderr()
    assert "Open %s failed" not in log and "err:%v" not in log
    assert 'Open MySQL failed, err:no database client named' in log
