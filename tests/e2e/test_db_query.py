"""The grid query route of a registered database: typed columns and rows, row bounds,
the reading statements it accepts, cancel, and the streamed CSV export."""

import re
import threading
import time

import pytest
import requests

from conftest import base_config
from test_dbs import REG_PASSWORD, REG_USER, Api, add_db, fails, login, ok, reg_db  # noqa: F401

TIMEOUT = 60


class Grid(Api):
    def query(self, db_id, sql, **more):
        return self.post(f"/dbs/{db_id}/query", {"sql": sql, **more})

    def cancel(self, db_id, query_id):
        return self.post(f"/dbs/{db_id}/query/{query_id}/cancel", {})

    def export(self, db_id, sql, **params):
        return requests.get(f"{self.svc.url}/api/dbs/{db_id}/export", headers=self.headers,
                            params={"sql": sql, **params}, timeout=TIMEOUT, stream=True)


def start_grid(start_service, env, db, db_section=None, user="alice"):
    config = base_config(env)
    if db_section:
        config["db"] = db_section
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    token, _ = login(svc, db, user)
    return Grid(svc, token), add_db(db, port=env["mysql_port"])


@pytest.fixture
def grid(start_service, env, clean_tables, reg_db):  # noqa: F811
    return start_grid(start_service, env, clean_tables)


def running_statements(root_db):
    with root_db.cursor() as cur:
        cur.execute("SELECT info FROM information_schema.processlist WHERE user = %s "
                    "AND command = 'Query'", (REG_USER,))
        return [r[0] for r in cur.fetchall()]


# ---------------------------------------------------------------- columns and values


def test_columns_in_order_with_types_and_typed_values(grid, reg_db):  # noqa: F811
    api, reg = grid
    with reg_db.cursor() as cur:
        cur.execute("CREATE TABLE typed (i INT, bi BIGINT, bu BIGINT UNSIGNED, "
                    "d DECIMAL(10,2), f DOUBLE, v VARCHAR(10), t TEXT, b VARBINARY(4), "
                    "bl BLOB, dt DATETIME, dd DATE, tm TIME, e ENUM('a','b'), y YEAR)")
        cur.execute("INSERT INTO typed VALUES (-7, 9007199254740993, 18446744073709551615, "
                    "12.50, 2.5, '汉字', 'long\ntext', X'FF00', X'00', '2024-01-02 03:04:05', "
                    "'2024-01-02', '10:11:12', 'b', 2024), "
                    "(NULL, 9007199254740991, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                    "NULL, NULL, NULL, NULL)")
    data = ok(api.query(reg, "SELECT z.v, i, bi, bu, d, f, v, t, b, bl, dt, dd, tm, e, y, i "
                             "FROM typed z ORDER BY bi DESC"))
    assert data["columns"] == [
        {"name": "v", "type": "VARCHAR"}, {"name": "i", "type": "INT"},
        {"name": "bi", "type": "BIGINT"}, {"name": "bu", "type": "BIGINT"},
        {"name": "d", "type": "DECIMAL"}, {"name": "f", "type": "DOUBLE"},
        {"name": "v", "type": "VARCHAR"}, {"name": "t", "type": "TEXT"},
        {"name": "b", "type": "VARBINARY", "binary": True},
        {"name": "bl", "type": "BLOB", "binary": True},
        {"name": "dt", "type": "DATETIME"}, {"name": "dd", "type": "DATE"},
        {"name": "tm", "type": "TIME"}, {"name": "e", "type": "ENUM"},
        {"name": "y", "type": "YEAR"}, {"name": "i", "type": "INT"}]
    assert data["rows"] == [
        ["汉字", -7, "9007199254740993", "18446744073709551615", "12.50", 2.5, "汉字",
         "long\ntext", "/wA=", "AA==", "2024-01-02 03:04:05", "2024-01-02", "10:11:12", "b",
         2024, -7],
        [None, None, 9007199254740991, 0, None, None, None, None, None, None, None, None,
         None, None, None, None]]
    assert data["truncated"] is False
    assert isinstance(data["elapsedMs"], float) and 0 <= data["elapsedMs"] < 10000
    assert re.fullmatch(r"[0-9a-f]{32}", data["queryId"])


def test_answer_text_keeps_the_keys_in_order(grid):
    api, reg = grid
    r = requests.post(f"{api.svc.url}/api/dbs/{reg}/query", headers=api.headers,
                      json={"sql": "SELECT 1 b, 2 a", "queryId": "q-1_A"}, timeout=TIMEOUT)
    assert re.fullmatch(r'\{"code":200,"msg":"success","data":\{"columns":\[\{"name":"b",'
                        r'"type":"[A-Z]+"\},\{"name":"a","type":"[A-Z]+"\}\],"rows":\[\[1,2\]\],'
                        r'"truncated":false,"elapsedMs":\d+\.\d,"queryId":"q-1_A"\}\}', r.text), r.text


def test_no_rows_is_an_empty_list_with_the_columns(grid):
    api, reg = grid
    data = ok(api.query(reg, "SELECT id, name FROM person WHERE id = 0"))
    assert [c["name"] for c in data["columns"]] == ["id", "name"]
    assert data["rows"] == [] and data["truncated"] is False


# ---------------------------------------------------------------- bounds


@pytest.mark.parametrize("max_rows,count,truncated", [
    (None, 6, False), (6, 6, False), (7, 6, False), (5, 5, True), (1, 1, True)])
def test_max_rows_and_truncated(grid, max_rows, count, truncated):
    api, reg = grid
    more = {} if max_rows is None else {"maxRows": max_rows}
    data = ok(api.query(reg, "SELECT id FROM person ORDER BY id", **more))
    assert data["rows"] == [[k] for k in range(1, count + 1)]
    assert data["truncated"] is truncated


def test_default_is_a_thousand_rows_and_the_rest_is_not_read(grid, root_db):
    api, reg = grid
    started = time.monotonic()
    data = ok(api.query(reg, "SELECT seq FROM seq_1_to_50000000"))
    assert time.monotonic() - started < 5
    assert len(data["rows"]) == 1000 and data["rows"][-1] == [1000]
    assert data["truncated"] is True
    # The server-side result was closed, not read to its end.
    assert running_statements(root_db) == []


def test_setting_caps_what_a_client_asks(start_service, env, clean_tables, reg_db):  # noqa: F811
    api, reg = start_grid(start_service, env, clean_tables, {"max-rows": 3})
    data = ok(api.query(reg, "SELECT id FROM person ORDER BY id", maxRows=100000))
    assert data["rows"] == [[1], [2], [3]] and data["truncated"] is True


def test_answer_bound_still_applies(start_service, env, clean_tables, reg_db):  # noqa: F811
    api, reg = start_grid(start_service, env, clean_tables, {"max-result-bytes": 1 << 20})
    fails(api.query(reg, "SELECT REPEAT('x', 1000) FROM seq_1_to_2000", maxRows=5000),
          "查询失败: 结果超过1 MiB，请缩小查询范围")
    assert len(ok(api.query(reg, "SELECT REPEAT('x', 1000) FROM seq_1_to_500"))["rows"]) == 500


# ---------------------------------------------------------------- what runs


@pytest.mark.parametrize("sql,first_column", [
    ("WITH t AS (SELECT 2 x) SELECT x FROM t", "x"),
    ("with t as (select 2 x) select x from t", "x"),
    ("SHOW TABLES", "Tables_in_devops_reg"),
    ("show columns from person", "Field"),
    ("EXPLAIN SELECT * FROM person", "id"),
    ("DESC person", "Field"),
    ("describe person", "Field"),
    ("\t\n (SELECT 1 one) UNION (SELECT 2)", "one"),
    ("Select 1 one", "one"),
])
def test_reading_statements_run(grid, sql, first_column):
    api, reg = grid
    data = ok(api.query(reg, sql))
    assert data["columns"][0]["name"] == first_column


@pytest.mark.parametrize("sql", [
    "UPDATE person SET name = 'x'",
    "DELETE FROM person",
    "SELECT 1 INTO @x",
    "SELECT * FROM person INTO OUTFILE '/tmp/x'",
    "SELECTED 1",
    "DESCRIBEX person",
    "-- comment\nUPDATE person SET name = 'x'",
    "SET @a = 1",
])
def test_other_statements_are_refused(grid, reg_db, sql):  # noqa: F811
    api, reg = grid
    fails(api.query(reg, sql), "查询失败: 该sql非查询语句")
    with reg_db.cursor() as cur:
        cur.execute("SELECT count(*) FROM person WHERE name = 'x'")
        assert cur.fetchone()[0] == 0


def test_writes_through_a_reading_statement_stay_refused(grid, reg_db):  # noqa: F811
    api, reg = grid
    env_ = api.query(reg, "WITH t AS (SELECT writes() w) SELECT w FROM t")
    assert env_["code"] == 400 and env_["msg"].startswith(
        "查询失败: Error 1792: Cannot execute statement in a READ ONLY transaction"), env_
    with reg_db.cursor() as cur:
        cur.execute("SELECT count(*) FROM written")
        assert cur.fetchone()[0] == 0


@pytest.mark.parametrize("body,msg", [
    ({"sql": " \n\t "}, "sql不能为空"),
    ({"sql": "SELECT 1", "queryId": "a b"}, "queryId错误"),
    ({"sql": "SELECT 1", "queryId": "x" * 65}, "queryId错误"),
    ({"sql": "SELECT 1", "queryId": "ä"}, "queryId错误"),
    ({"sql": "SELECT 1", "maxRows": 0}, "maxRows错误"),
    ({"sql": "SELECT 1", "maxRows": -1}, "maxRows错误"),
    ({"sql": "SELECT * FROM nosuch"},
     "查询失败: Error 1146: Table 'devops_reg.nosuch' doesn't exist"),
])
def test_refused_requests(grid, body, msg):
    api, reg = grid
    fails(api.post(f"/dbs/{reg}/query", body), msg)


def test_unknown_database_and_bad_id(grid):
    api, _ = grid
    fails(api.query(99999, "SELECT 1"), "数据库信息不存在")
    fails(api.query("abc", "SELECT 1"), "dbId错误")


def test_query_is_logged_with_its_sql(grid):
    api, reg = grid
    ok(api.query(reg, "  SELECT 'logged' x  "))
    log = api.svc.stderr()
    assert re.search(r"执行数据库查询 ->\d+ms\n--> \"SELECT 'logged' x\"\n", log), log
    assert REG_PASSWORD not in log


# ---------------------------------------------------------------- cancel


def run_in_background(fn):
    box = {}

    def target():
        box["answer"] = fn()
        box["at"] = time.monotonic()

    t = threading.Thread(target=target)
    t.start()
    return t, box


def wait_running(root_db, text):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if any(text in (s or "") for s in running_statements(root_db)):
            return
        time.sleep(0.05)
    pytest.fail(f"{text} never ran")


def test_cancel_stops_a_sleep_within_a_second(grid, root_db, clean_tables):
    api, reg = grid
    t, box = run_in_background(lambda: api.query(reg, "SELECT SLEEP(30) s", queryId="nap-1"))
    wait_running(root_db, "SLEEP(30)")

    # Another account may not stop it; an unknown id is not there.
    token, _ = login(api.svc, clean_tables, "mallory")
    other = Grid(api.svc, token)
    fails(other.cancel(reg, "nap-1"), "只能取消自己发起的查询")
    fails(api.cancel(reg, "nap-2"), "查询不存在或已结束")
    fails(api.cancel(reg + 1, "nap-1"), "查询不存在或已结束")

    asked = time.monotonic()
    assert ok(api.cancel(reg, "nap-1")) is None
    t.join(5)
    assert not t.is_alive()
    assert box["at"] - asked < 1.0
    fails(box["answer"], "查询失败: 查询已取消")
    assert running_statements(root_db) == []

    # The entry went with the query: the id is free again and the instance still works.
    fails(api.cancel(reg, "nap-1"), "查询不存在或已结束")
    assert ok(api.query(reg, "SELECT 1 a", queryId="nap-1"))["rows"] == [[1]]


def test_a_running_id_cannot_be_reused(grid, root_db):
    api, reg = grid
    t, box = run_in_background(lambda: api.query(reg, "SELECT SLEEP(30) s", queryId="dup"))
    wait_running(root_db, "SLEEP(30)")
    fails(api.query(reg, "SELECT 1", queryId="dup"), "查询失败: queryId已在使用")
    ok(api.cancel(reg, "dup"))
    t.join(5)
    fails(box["answer"], "查询失败: 查询已取消")


# ---------------------------------------------------------------- export


def test_export_writes_rfc4180_csv(grid, reg_db):  # noqa: F811
    api, reg = grid
    with reg_db.cursor() as cur:
        cur.execute("CREATE TABLE odd (id INT, s VARCHAR(20), b VARBINARY(4))")
        cur.execute("INSERT INTO odd VALUES (1, 'plain', X'FF00'), (2, 'a,b', NULL), "
                    "(3, 'say \"hi\"', NULL), (4, 'two\nlines', NULL), (5, NULL, NULL), "
                    "(6, '', NULL), (7, '汉字', NULL)")
    r = api.export(reg, "SELECT id, s, b, id FROM odd ORDER BY id", format="csv")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/csv; charset=utf-8"
    assert r.headers.get("Transfer-Encoding") == "chunked"
    assert re.fullmatch(r"attachment; filename=\"reg-\d{8}-\d{6}\.csv\"; "
                        r"filename\*=UTF-8''reg-\d{8}-\d{6}\.csv",
                        r.headers["Content-Disposition"]), r.headers["Content-Disposition"]
    assert r.content.decode("utf-8") == (
        'id,s,b,id\r\n1,plain,/wA=,1\r\n2,"a,b",,2\r\n3,"say ""hi""",,3\r\n'
        '4,"two\nlines",,4\r\n5,,,5\r\n6,,,6\r\n7,汉字,,7\r\n')
    log = api.svc.stderr()
    assert re.search(r"导出查询结果 ->\d+ms\n--> \"SELECT id, s, b, id FROM odd ORDER BY id\"\n",
                     log), log


@pytest.mark.parametrize("params,msg", [
    ({"sql": "UPDATE person SET name = 'x'"}, "查询失败: 该sql非查询语句"),
    ({"sql": ""}, "sql不能为空"),
    ({"sql": "SELECT 1", "format": "xlsx"}, "不支持的导出格式: xlsx"),
    ({"sql": "SELECT * FROM nosuch"}, "查询失败: Error 1146: Table 'devops_reg.nosuch' doesn't exist"),
])
def test_export_refusals_answer_the_envelope(grid, params, msg):
    api, reg = grid
    r = requests.get(f"{api.svc.url}/api/dbs/{reg}/export", headers=api.headers, params=params,
                     timeout=TIMEOUT)
    assert r.headers["Content-Type"].startswith("application/json")
    fails(r.json(), msg)


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_export_of_a_million_rows_keeps_memory_flat(grid):
    api, reg = grid
    sql = "SELECT seq, CONCAT('row,', seq) label, NULL nothing FROM seq_1_to_1000000"
    # Warm up: the instance, its pool and the first buffers exist before the measure.
    warm = api.export(reg, "SELECT seq, CONCAT('row,', seq) label FROM seq_1_to_1000")
    assert warm.status_code == 200 and warm.content.count(b"\r\n") == 1001
    before = peak_rss_kib(api.svc.proc.pid)
    r = api.export(reg, sql)
    assert r.status_code == 200
    lines = 0
    first = last = b""
    tail = b""
    for chunk in r.iter_content(1 << 16):
        data = tail + chunk
        parts = data.split(b"\r\n")
        tail = parts.pop()
        if not first and parts:
            first = parts[0]
        lines += len(parts)
        if parts:
            last = parts[-1]
    assert tail == b""
    assert first == b"seq,label,nothing"
    assert last == b'1000000,"row,1000000",'
    assert lines == 1_000_001
    growth_mib = (peak_rss_kib(api.svc.proc.pid) - before) / 1024
    assert growth_mib < 32, f"peak RSS grew by {growth_mib:.1f} MiB"


def test_export_cut_short_when_the_client_leaves(grid, root_db):
    api, reg = grid
    r = api.export(reg, "SELECT seq, REPEAT('x', 200) FROM seq_1_to_50000000")
    assert r.status_code == 200
    next(r.iter_content(1 << 16))
    r.close()
    # The service stops reading and the statement goes away on the server (a session
    # being set up meanwhile, by the cancel's own connection or a new pool one, is not it).
    def exports():
        return [s for s in running_statements(root_db) if "seq_1_to_50000000" in (s or "")]

    deadline = time.monotonic() + 10
    while exports() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert exports() == []
    assert ok(api.query(reg, "SELECT 1 a"))["rows"] == [[1]]
