"""Registered databases: the list, the query console, metadata, hints and saved SQL.

The registered database is a second database on the test server with a user of its
own, made through the root connection.
"""

import concurrent.futures
import json
import secrets
import time

import pymysql
import pytest
import requests

from conftest import base_config, free_port, run_binary

TIMEOUT = 30
REG_DB = "devops_reg"
REG_USER = "devops_reg_user"
REG_PASSWORD = "reg-" + secrets.token_hex(8)


@pytest.fixture
def reg_db(env, root_db):
    """The registered database, rebuilt for each test; yields a root connection to it."""
    with root_db.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS `{REG_DB}`")
        cur.execute(f"CREATE DATABASE `{REG_DB}` CHARACTER SET utf8mb4")
        cur.execute(f"CREATE USER IF NOT EXISTS '{REG_USER}'@'%' IDENTIFIED BY '{REG_PASSWORD}'")
        cur.execute(f"ALTER USER '{REG_USER}'@'%' IDENTIFIED BY '{REG_PASSWORD}'")
        cur.execute(f"GRANT ALL ON `{REG_DB}`.* TO '{REG_USER}'@'%'")
        cur.execute(f"USE `{REG_DB}`")
        cur.execute("CREATE TABLE person (id INT PRIMARY KEY COMMENT '编号', name VARCHAR(20), "
                    "note TEXT COMMENT 'free text') COMMENT 'people'")
        cur.execute("CREATE TABLE plain (k INT)")
        cur.execute("INSERT INTO person VALUES (1, 'ann', NULL), (2, 'bob', 'x'), (3, 'cy', ''), "
                    "(4, 'dee', 'y'), (5, 'eve', 'z'), (6, 'fay', 'w')")
        cur.execute("CREATE TABLE written (a INT)")
        cur.execute("CREATE FUNCTION writes() RETURNS INT MODIFIES SQL DATA "
                    "BEGIN INSERT INTO written VALUES (1); RETURN 1; END")
    yield root_db
    with root_db.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS `{REG_DB}`")


def add_db(db, **fields):
    row = {"name": "reg", "type": "mysql", "host": "127.0.0.1", "port": 0, "network": "",
           "username": REG_USER, "password": REG_PASSWORD, "database": REG_DB}
    row.update(fields)
    cols = ",".join(f"`{k}`" for k in row)
    marks = ",".join(["%s"] * len(row))
    with db.cursor() as cur:
        cur.execute(f"INSERT INTO t_db ({cols}, create_time, creator, creator_id) "
                    f"VALUES ({marks}, '2024-05-06 07:08:09', 'ops', 7)", tuple(row.values()))
        return cur.lastrowid


class Api:
    def __init__(self, svc, token):
        self.svc = svc
        self.headers = {"Authorization": token}

    def get(self, path, **params):
        r = requests.get(f"{self.svc.url}/api{path}", params=params, headers=self.headers,
                         timeout=TIMEOUT)
        assert r.status_code == 200, r.text
        return r.json()

    def post(self, path, body):
        r = requests.post(f"{self.svc.url}/api{path}", json=body, headers=self.headers,
                          timeout=TIMEOUT)
        return r.json()

    def select(self, db_id, sql):
        return self.get(f"/dbs/{db_id}/select", selectSql=sql)


def login(svc, db, username):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES (%s, 'pw', 0)",
                    (username,))
        account_id = cur.lastrowid
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": username, "password": "pw"}, timeout=TIMEOUT)
    return r.json()["data"]["token"], account_id


@pytest.fixture
def api(clean_tables, service, env, reg_db):
    token, _ = login(service, clean_tables, "alice")
    return Api(service, token)


@pytest.fixture
def reg(api, clean_tables, env):
    """The id of a good t_db row for the registered database."""
    return add_db(clean_tables, port=env["mysql_port"])


def ok(env):
    assert env["code"] == 200 and env["msg"] == "success", env
    return env["data"]


def fails(env, msg):
    assert env == {"code": 400, "msg": msg, "data": None}


# ---------------------------------------------------------------- query console

ROWS = [
    ("  SELECT 1 AS a  ", [{"a": "1"}]),
    ("\n \nselect 1 a\n ", [{"a": "1"}]),
    ("SELECT 1 a, 2 a", [{"a": "2"}]),
    ("SELECT NULL n, '' e, 'x' s", [{"e": "", "n": "", "s": "x"}]),
    ("SELECT * FROM person WHERE id = 0", []),
    ("SELECT id, name, note FROM person WHERE id < 3 ORDER BY id",
     [{"id": "1", "name": "ann", "note": ""}, {"id": "2", "name": "bob", "note": "x"}]),
    ("SELECT X'FF41' b, CAST('2024-01-02 03:04:05' AS DATETIME) d, 1.50 n, '汉字' h",
     [{"b": "\ufffdA", "d": "2024-01-02 03:04:05", "n": "1.50", "h": "汉字"}]),
]


@pytest.mark.parametrize("sql,rows", ROWS)
def test_select_rows(api, reg, sql, rows):
    assert ok(api.select(reg, sql)) == rows


def test_select_row_keys_in_byte_order(api, reg):
    r = requests.get(f"{api.svc.url}/api/dbs/{reg}/select", headers=api.headers,
                     params={"selectSql": "SELECT 1 b, 2 a, 3 B, 4 `é`, 5 `_`"}, timeout=TIMEOUT)
    assert r.text == ('{"code":200,"msg":"success","data":'
                      '[{"B":"3","_":"5","a":"2","b":"1","é":"4"}]}')


REFUSED = [
    ("", "selectSql不能为空"),
    (" \n \n ", "selectSql不能为空"),
    ("Select 1", "查询失败: 该sql非查询语句"),
    ("\tselect 1", "查询失败: 该sql非查询语句"),
    ("show tables", "查询失败: 该sql非查询语句"),
    ("update person set name = 'x'", "查询失败: 该sql非查询语句"),
    ("SELECT 1 INTO @x", "查询失败: 该sql非查询语句"),
]


@pytest.mark.parametrize("sql,msg", REFUSED)
def test_select_refused_before_the_server(api, reg, sql, msg):
    fails(api.select(reg, sql), msg)


SERVER_ERRORS = [
    ("select", "查询失败: Error 1064: You have an error in your SQL syntax"),
    ("select 1; delete from person", "查询失败: Error 1064: "),
    ("SELECT * FROM nowhere", "查询失败: Error 1146: Table 'devops_reg.nowhere' doesn't exist"),
    ("SELECT writes()", "查询失败: Error 1792: Cannot execute statement in a READ ONLY transaction"),
    ("SELECT * FROM person FOR UPDATE", "查询失败: Error 1792: "),
    # Fails on the fourth row, after the first rows were produced.
    ("SELECT id, (SELECT 1 UNION SELECT 2 FROM DUAL WHERE person.id > 3) s FROM person ORDER BY id",
     "查询失败: Error 1242: Subquery returns more than 1 row"),
]


@pytest.mark.parametrize("sql,prefix", SERVER_ERRORS)
def test_select_server_errors(api, reg, reg_db, sql, prefix):
    env = api.select(reg, sql)
    assert env["code"] == 400 and env["data"] is None, env
    assert env["msg"].startswith(prefix), env["msg"]
    with reg_db.cursor() as cur:
        cur.execute("SELECT count(*) FROM written")
        assert cur.fetchone()[0] == 0
        cur.execute("SELECT count(*) FROM person")
        assert cur.fetchone()[0] == 6


def test_shared_lock_reads_are_allowed(api, reg):
    # MariaDB takes no shared locks in a read-only transaction and answers the rows.
    assert len(ok(api.select(reg, "SELECT id FROM person LOCK IN SHARE MODE"))) == 6


def test_select_logs_the_trimmed_text(api, reg):
    ok(api.select(reg, " \nSELECT 'q' x\n"))
    fails(api.select(reg, "Select 2"), "查询失败: 该sql非查询语句")
    log = api.svc.stderr()
    assert '执行数据库查询语句 ->' in log and '\n--> "SELECT \'q\' x"' in log
    assert "errMsg: 查询失败: 该sql非查询语句" in log
    assert REG_PASSWORD not in log


# ---------------------------------------------------------------- ids and the registry

ID_CASES = [
    ("abc", "dbId错误"),
    ("0", "dbId错误"),
    ("-3", "dbId错误"),
    ("-99999999999999999999", "dbId错误"),
    ("99999999999999999999", "数据库信息不存在"),
    ("12345", "数据库信息不存在"),
]


@pytest.mark.parametrize("db_id,msg", ID_CASES)
def test_db_id_checks(api, reg, db_id, msg):
    for path, params in [("select", {"selectSql": "select 1"}), ("t-metadata", {}),
                         ("c-metadata", {"tableName": "person"}), ("hint-tables", {}),
                         ("sql", {})]:
        env = api.get(f"/dbs/{db_id}/{path}", **params)
        if path == "sql" and msg != "dbId错误":
            assert env == {"code": 200, "msg": "success", "data": None}
        else:
            fails(env, msg)


def test_missing_parameters_come_before_the_id(api, reg):
    fails(api.get("/dbs/abc/select"), "selectSql不能为空")
    fails(api.get("/dbs/abc/c-metadata"), "tableName不能为空")
    fails(api.post("/dbs/abc/sql", {"sql": "x"}), "dbId错误")


def test_type_must_be_exactly_mysql(api, clean_tables, env):
    bad = add_db(clean_tables, type="MySQL", port=env["mysql_port"])
    for _ in range(2):
        env_ = api.select(bad, "select 1")
        assert env_["code"] == 400
        assert env_["msg"].startswith("Open MySQL failed, err:") and env_["msg"].endswith("\n")
    assert "Open MySQL failed, err:" in api.svc.stderr()


def test_wrong_password_then_fixed(api, clean_tables, env):
    db_id = add_db(clean_tables, port=env["mysql_port"], password="not-the-password")
    env_ = api.select(db_id, "select 1 a")
    assert env_["code"] == 400
    assert env_["msg"].startswith("数据库连接失败: Error 1045: Access denied for user"), env_
    assert "not-the-password" not in env_["msg"] + api.svc.stderr()
    # Nothing was kept: the corrected record is read on the next request.
    with clean_tables.cursor() as cur:
        cur.execute("UPDATE t_db SET password = %s WHERE id = %s", (REG_PASSWORD, db_id))
    assert ok(api.select(db_id, "select 1 a")) == [{"a": "1"}]


def test_unreachable_and_unknown_network(api, clean_tables):
    closed = add_db(clean_tables, port=free_port())
    started = time.monotonic()
    env_ = api.select(closed, "select 1")
    assert env_["code"] == 400 and env_["msg"].startswith("数据库连接失败: "), env_
    assert time.monotonic() - started < 5
    odd = add_db(clean_tables, port=1, network="carrier-pigeon")
    fails(api.select(odd, "select 1"), "数据库连接失败: unknown network carrier-pigeon")


@pytest.mark.slow
def test_silent_server_fails_within_the_connect_time_out(api, clean_tables):
    import socket

    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        db_id = add_db(clean_tables, port=silent.getsockname()[1])
        started = time.monotonic()
        env_ = api.select(db_id, "select 1")
        elapsed = time.monotonic() - started
    assert env_["code"] == 400 and env_["msg"].startswith("数据库连接失败: "), env_
    assert 5 < elapsed < 20


def test_cached_instance_survives_the_deleted_record(api, reg, clean_tables):
    ok(api.select(reg, "select 1"))
    with clean_tables.cursor() as cur:
        cur.execute("DELETE FROM t_db")
    assert ok(api.select(reg, "select 2 b")) == [{"b": "2"}]
    fails(api.post(f"/dbs/{reg}/sql", {"sql": "x"}), "该数据库信息不存在")


def test_encrypted_password(api, admin_bin, clean_tables, env):
    p = run_binary(admin_bin, ["-e", api.svc.config_path, "secret", "encrypt"],
                   input=REG_PASSWORD + "\n", cwd=api.svc.dir)
    assert p.returncode == 0, p.stderr
    sealed = p.stdout.strip()
    assert sealed.startswith("enc:v1:") and REG_PASSWORD not in sealed
    db_id = add_db(clean_tables, port=env["mysql_port"], password=sealed)
    assert ok(api.select(db_id, "select 3 c")) == [{"c": "3"}]


def test_sixth_query_waits_and_five_connections_at_most(api, reg, reg_db):
    ok(api.select(reg, "select 1"))
    peak = 0

    def one():
        return api.select(reg, "SELECT SLEEP(1) s")

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        futures = [pool.submit(one) for _ in range(6)]
        deadline = time.monotonic() + 10
        while not all(f.done() for f in futures) and time.monotonic() < deadline:
            with reg_db.cursor() as cur:
                cur.execute("SELECT count(*) FROM information_schema.processlist WHERE user = %s",
                            (REG_USER,))
                peak = max(peak, cur.fetchone()[0])
            time.sleep(0.05)
        results = [f.result() for f in futures]
    elapsed = time.monotonic() - started
    assert all(ok(r) == [{"s": "0"}] for r in results)
    assert 1.9 < elapsed < 4, elapsed
    assert 1 <= peak <= 5
    # One idle connection stays.
    time.sleep(0.2)
    with reg_db.cursor() as cur:
        cur.execute("SELECT count(*) FROM information_schema.processlist WHERE user = %s",
                    (REG_USER,))
        assert cur.fetchone()[0] == 1


# ---------------------------------------------------------------- metadata and hints


def test_table_metadata(api, reg):
    rows = ok(api.get(f"/dbs/{reg}/t-metadata"))
    by_name = {r["tableName"]: r for r in rows}
    assert set(by_name) == {"person", "plain", "written"}
    assert set(by_name["person"]) == {"tableName", "engine", "tableComment", "createTime"}
    assert by_name["person"]["engine"] == "InnoDB"
    assert by_name["person"]["tableComment"] == "people"


COLUMNS = [
    ("person", [
        {"columnName": "id", "columnType": "int(11)", "columnComment": "编号",
         "columnKey": "PRI", "extra": ""},
        {"columnName": "name", "columnType": "varchar(20)", "columnComment": "",
         "columnKey": "", "extra": ""},
        {"columnName": "note", "columnType": "text", "columnComment": "free text",
         "columnKey": "", "extra": ""},
    ]),
    ("nowhere", []),
    ("person' OR '1'='1", []),
    ("t_db", []),
]


@pytest.mark.parametrize("table,rows", COLUMNS)
def test_column_metadata(api, reg, table, rows):
    assert ok(api.get(f"/dbs/{reg}/c-metadata", tableName=table)) == rows


def test_hint_tables(api, reg):
    assert ok(api.get(f"/dbs/{reg}/hint-tables")) == {
        "person": ["id [编号]", "name", "note [free text]"],
        "plain": ["k"],
        "written": ["a"],
    }


def test_failed_metadata_answers_null(api, reg, reg_db):
    ok(api.get(f"/dbs/{reg}/t-metadata"))
    # The login goes away while the instance stays cached: every re-dial fails.
    with reg_db.cursor() as cur:
        cur.execute(f"DROP USER '{REG_USER}'@'%'")
        cur.execute("SELECT id FROM information_schema.processlist WHERE user = %s", (REG_USER,))
        for (pid,) in cur.fetchall():
            cur.execute(f"KILL {int(pid)}")
    assert ok(api.get(f"/dbs/{reg}/t-metadata")) is None
    assert ok(api.get(f"/dbs/{reg}/c-metadata", tableName="person")) is None
    assert ok(api.get(f"/dbs/{reg}/hint-tables")) == {}
    env_ = api.select(reg, "select 1")
    assert env_["code"] == 400 and env_["msg"].startswith("查询失败: Error 1045: "), env_


def test_empty_database_metadata(api, clean_tables, env, reg_db):
    with reg_db.cursor() as cur:
        cur.execute("CREATE DATABASE IF NOT EXISTS devops_reg_empty")
        cur.execute(f"GRANT ALL ON devops_reg_empty.* TO '{REG_USER}'@'%'")
    try:
        db_id = add_db(clean_tables, port=env["mysql_port"], database="devops_reg_empty")
        assert ok(api.get(f"/dbs/{db_id}/t-metadata")) == []
        assert ok(api.get(f"/dbs/{db_id}/hint-tables")) == {}
    finally:
        with reg_db.cursor() as cur:
            cur.execute("DROP DATABASE devops_reg_empty")


# ---------------------------------------------------------------- the list


def test_dbs_empty(api):
    assert ok(api.get("/dbs")) == {"total": 0, "list": []}


def test_dbs_list(api, clean_tables, env):
    first = add_db(clean_tables, name="one", port=3306)
    second = add_db(clean_tables, name="two", port=3307, type="MySQL")
    page = ok(api.get("/dbs"))
    assert page["total"] == 2
    assert [r["id"] for r in page["list"]] == [second, first]
    assert page["list"][0] == {"id": second, "name": "two", "host": "127.0.0.1", "port": 3307,
                               "type": "MySQL", "database": REG_DB,
                               "createTime": page["list"][0]["createTime"], "creator": "ops",
                               "creatorId": 7}
    assert page["list"][0]["createTime"].startswith("2024-05-06T07:08:09")
    assert ok(api.get("/dbs", pageNum=2, pageSize=1))["list"][0]["id"] == first


# ---------------------------------------------------------------- saved SQL


def saved_rows(db):
    with db.cursor(pymysql.cursors.DictCursor) as cur:
        cur.execute("SELECT id, db_id, creator_id, creator, type, `sql` FROM t_db_sql ORDER BY id")
        return list(cur.fetchall())


def test_save_sql_round_trips(api, reg, clean_tables):
    assert ok(api.get(f"/dbs/{reg}/sql")) is None
    assert ok(api.post(f"/dbs/{reg}/sql", {"sql": "select 1", "type": 1})) is None
    assert ok(api.post(f"/dbs/{reg}/sql", {"Sql": "select 2", "TYPE": 1})) is None
    rows = saved_rows(clean_tables)
    assert len(rows) == 1 and rows[0]["sql"] == "select 2" and rows[0]["type"] == 1
    assert rows[0]["creator"] == "alice" and rows[0]["db_id"] == reg
    got = ok(api.get(f"/dbs/{reg}/sql"))
    assert got["db_id"] == reg and got["type"] == 1 and got["sql"] == "select 2"
    assert "dbId" not in got and got["creator"] == "alice" and got["id"] == rows[0]["id"]
    # An empty text keeps the stored one.
    ok(api.post(f"/dbs/{reg}/sql", {"type": 1}))
    assert saved_rows(clean_tables)[0]["sql"] == "select 2"
    log = api.svc.stderr()
    assert '保存sql内容 ->' in log and '--> {"Sql":"select 1","Type":1}' in log


def test_save_sql_type_zero(api, reg, clean_tables):
    # No record yet: type 0 inserts one with type 0, which GetSql does not read.
    ok(api.post(f"/dbs/{reg}/sql", {}))
    rows = saved_rows(clean_tables)
    assert [(r["type"], r["sql"]) for r in rows] == [(0, "")]
    assert ok(api.get(f"/dbs/{reg}/sql")) is None
    ok(api.post(f"/dbs/{reg}/sql", {"sql": "t1", "type": 1}))
    # Type 0 updates the account's first text of that database, whatever its type.
    ok(api.post(f"/dbs/{reg}/sql", {"sql": "zero"}))
    rows = saved_rows(clean_tables)
    assert [(r["type"], r["sql"]) for r in rows] == [(0, "zero"), (1, "t1")]


def test_save_sql_per_account(api, reg, clean_tables):
    token, bob_id = login(api.svc, clean_tables, "bob")
    bob = Api(api.svc, token)
    ok(api.post(f"/dbs/{reg}/sql", {"sql": "alice's", "type": 1}))
    ok(bob.post(f"/dbs/{reg}/sql", {"sql": "bob's", "type": 1}))
    assert ok(api.get(f"/dbs/{reg}/sql"))["sql"] == "alice's"
    assert ok(bob.get(f"/dbs/{reg}/sql"))["sql"] == "bob's"
    assert ok(bob.get(f"/dbs/{reg}/sql"))["creatorId"] == bob_id


def test_save_sql_for_an_unknown_db(api, reg, clean_tables):
    fails(api.post(f"/dbs/{reg + 1}/sql", {"sql": "x", "type": 1}), "该数据库信息不存在")
    assert saved_rows(clean_tables) == []
    assert "该数据库信息不存在: record not found" in api.svc.stderr()


def test_save_sql_bad_body(api, reg):
    r = requests.post(f"{api.svc.url}/api/dbs/abc/sql", data="{", headers=api.headers,
                      timeout=TIMEOUT)
    assert r.status_code == 400
    body = r.json()
    assert body["code"] == 400 and body["msg"] != "dbId错误" and body["data"] is None


def test_routes_need_a_token(service, clean_tables):
    r = requests.get(f"{service.url}/api/dbs", timeout=TIMEOUT)
    assert r.json() == {"code": 501, "msg": "token error", "data": None}


def test_hints_of_many_tables_take_two_statements(api, clean_tables, env, reg_db):
    # The table list and one query for every column, however many tables there are.
    with reg_db.cursor() as cur:
        cur.execute("CREATE DATABASE IF NOT EXISTS devops_reg_many")
        for i in range(12):
            cur.execute(f"CREATE TABLE devops_reg_many.t{i} (c{i} INT COMMENT 'n{i}', d INT)")
        cur.execute(f"GRANT ALL ON devops_reg_many.* TO '{REG_USER}'@'%'")
    try:
        db_id = add_db(clean_tables, port=env["mysql_port"], database="devops_reg_many")
        ok(api.get(f"/dbs/{db_id}/t-metadata"))  # connected and the role read
        with reg_db.cursor() as cur:
            cur.execute("SHOW GLOBAL STATUS LIKE 'Com_select'")
            before = int(cur.fetchone()[1])
            hints = ok(api.get(f"/dbs/{db_id}/hint-tables"))
            cur.execute("SHOW GLOBAL STATUS LIKE 'Com_select'")
            selects = int(cur.fetchone()[1]) - before
        assert hints == {f"t{i}": [f"c{i} [n{i}]", "d"] for i in range(12)}
        # Two of the hints, one of this test's status query; room for a check elsewhere.
        assert selects <= 5, selects
    finally:
        with reg_db.cursor() as cur:
            cur.execute("DROP DATABASE devops_reg_many")

