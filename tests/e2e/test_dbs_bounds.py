"""The query console stays read-only, bounded and timed; the system database's
connections give up on a frozen server.

Uses the registered database of test_dbs (a second database on the test server with a
user of its own).
"""

import socket
import threading
import time

import pytest
import requests

from conftest import base_config
from test_dbs import REG_USER, Api, add_db, fails, login, ok, reg_db  # noqa: F401

TIMEOUT = 30
# The two metadata statements, as the server logs them.
TABLES_SQL = ("SELECT table_name tableName, engine, table_comment tableComment, \n\tcreate_time "
              "createTime from information_schema.tables\n\tWHERE table_schema = "
              "(SELECT database())")
COLUMNS_SQL = ("SELECT column_name columnName, column_type columnType, "
               "column_comment columnComment, column_key columnKey, extra "
               "from information_schema.columns WHERE table_name = ? AND "
               "table_schema = (SELECT database()) order by ordinal_position")


def start_console(start_service, env, clean_tables, **db_section):
    """A service with the given `db` settings, logged in, and a registered database."""
    config = base_config(env)
    if db_section:
        config["db"] = db_section
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    token, _ = login(svc, clean_tables, "alice")
    return Api(svc, token), add_db(clean_tables, port=env["mysql_port"])


@pytest.fixture
def console(start_service, env, clean_tables, reg_db):  # noqa: F811
    return start_console(start_service, env, clean_tables)


def count(reg_db, table):  # noqa: F811
    with reg_db.cursor() as cur:
        cur.execute(f"SELECT count(*) FROM {table}")
        return cur.fetchone()[0]


def reg_statements(root_db):
    """Statements the registered user's connections are running now."""
    with root_db.cursor() as cur:
        cur.execute("SELECT info FROM information_schema.processlist WHERE user = %s "
                    "AND command <> 'Sleep'", (REG_USER,))
        return [r[0] for r in cur.fetchall()]


# ---------------------------------------------------------------- read-only


FLIPS = [
    "CREATE FUNCTION flip() RETURNS INT BEGIN SET @@session.tx_read_only = 0; RETURN 1; END",
    "CREATE FUNCTION flip() RETURNS INT BEGIN SET SESSION TRANSACTION READ WRITE; RETURN 1; END",
]


@pytest.mark.parametrize("flip", FLIPS)
def test_a_session_flipped_to_read_write_writes_nothing(console, reg_db, flip):  # noqa: F811
    api, reg = console
    with reg_db.cursor() as cur:
        cur.execute(flip)
    assert ok(api.select(reg, "SELECT @@in_transaction t")) == [{"t": "1"}]
    first = ok(api.select(reg, "SELECT CONNECTION_ID() c"))
    assert ok(api.select(reg, "SELECT flip() f")) == [{"f": "1"}]
    for sql in ["SELECT writes()", "SELECT * FROM person WHERE id = 1 FOR UPDATE"]:
        env_ = api.select(reg, sql)
        assert env_["code"] == 400, (sql, env_)
        assert env_["msg"].startswith(
            "查询失败: Error 1792: Cannot execute statement in a READ ONLY transaction"), env_
    # The same connection served every query, so the flip had its chance.
    assert ok(api.select(reg, "SELECT CONNECTION_ID() c")) == first
    assert count(reg_db, "written") == 0
    assert count(reg_db, "person") == 6


def test_nothing_outlives_its_request(console, reg_db, root_db):  # noqa: F811
    api, reg = console
    with reg_db.cursor() as cur:
        cur.execute("CREATE FUNCTION unbound() RETURNS INT "
                    "BEGIN SET @@session.max_statement_time = 0; RETURN 1; END")
    first = ok(api.select(reg, "SELECT CONNECTION_ID() c"))
    # What each query leaves behind, and how the next one sees the session.
    cases = [
        ("SELECT GET_LOCK('devops_console_lock', 0) l", [{"l": "1"}],
         "SELECT IS_USED_LOCK('devops_console_lock') u", [{"u": ""}]),
        ("SELECT @v := 5 v", [{"v": "5"}], "SELECT @v v", [{"v": ""}]),
        ("SELECT unbound() u", [{"u": "1"}],
         "SELECT @@session.max_statement_time m", [{"m": "60.000000"}]),
    ]
    for leave, left, probe, seen in cases:
        assert ok(api.select(reg, leave)) == left, leave
        assert ok(api.select(reg, probe)) == seen, probe
    with root_db.cursor() as cur:
        cur.execute("SELECT IS_FREE_LOCK('devops_console_lock')")
        assert cur.fetchone()[0] == 1
    # Reset, not reconnected: still the one connection.
    assert ok(api.select(reg, "SELECT CONNECTION_ID() c")) == first


@pytest.fixture
def general_log(root_db):  # noqa: F811
    """Turns the server's general log on for the test; yields a function that answers
    the (command, argument) pairs logged for one connection id."""
    with root_db.cursor() as cur:
        cur.execute("SET GLOBAL log_output = 'TABLE'")
        cur.execute("TRUNCATE mysql.general_log")
        cur.execute("SET GLOBAL general_log = 1")

    def commands(thread):
        with root_db.cursor() as cur:
            cur.execute("SELECT command_type, CONVERT(argument USING utf8mb4) "
                        "FROM mysql.general_log WHERE thread_id = %s ORDER BY event_time",
                        (thread,))
            return [tuple(r) for r in cur.fetchall()]

    yield commands
    with root_db.cursor() as cur:
        cur.execute("SET GLOBAL general_log = 0")
        cur.execute("TRUNCATE mysql.general_log")


SESSION = [("Query", "SET SESSION TRANSACTION READ ONLY"),
           ("Query", "SET SESSION max_statement_time = 60")]


def read_only(*statements):
    """A statement's commands on its connection, then the session set up again after
    the reset (which the general log does not show)."""
    return [("Query", "START TRANSACTION READ ONLY"), *statements, ("Query", "ROLLBACK"),
            *SESSION]


def test_each_statement_runs_read_only_then_resets(console, general_log):
    api, reg = console
    thread = ok(api.select(reg, "SELECT CONNECTION_ID() c"))[0]["c"]
    ok(api.get(f"/dbs/{reg}/t-metadata"))
    ok(api.get(f"/dbs/{reg}/c-metadata", tableName="person"))
    assert general_log(int(thread))[1:] == [
        *SESSION,
        *read_only(("Query", "SELECT CONNECTION_ID() c")),
        *read_only(("Query", TABLES_SQL)),
        *read_only(("Prepare", COLUMNS_SQL), ("Execute", COLUMNS_SQL.replace("?", "'person'")),
                   ("Close stmt", "")),
    ]


INTO = [
    "SELECT * FROM person INTO OUTFILE '/tmp/devops-console-out'",
    "SELECT name FROM person LIMIT 1 INTO DUMPFILE '/tmp/devops-console-dump'",
    "SELECT 1 INTO @x",
    "SELECT 1 into@x",
    "SELECT 1 /*!INTO @x*/",
    "SELECT 1 /*!50000INTO @x*/",
    "SELECT 1 /*M!100000 INTO @x*/",
    "SELECT 1.5INTO @x",
    "SELECT 'a\\' INTO @x -- '",
    "SELECT id FROM person\nINTO @x # note",
]


@pytest.mark.parametrize("sql", INTO)
def test_into_is_refused_before_the_server(console, sql):
    api, reg = console
    fails(api.select(reg, sql), "查询失败: 该sql非查询语句")
    assert ok(api.select(reg, "SELECT @x x")) == [{"x": ""}]


NOT_INTO = [
    ("SELECT 'into' s", [{"s": "into"}]),
    ("SELECT 1 AS `into`", [{"into": "1"}]),
    ("SELECT \"INTO @x\" s", [{"s": "INTO @x"}]),
    ("SELECT 1 a -- into @x", [{"a": "1"}]),
    ("SELECT 1 a # into @x", [{"a": "1"}]),
    ("SELECT 1 a /* into @x */", [{"a": "1"}]),
    ("SELECT 'it''s' intox", [{"intox": "it's"}]),
]


@pytest.mark.parametrize("sql,rows", NOT_INTO)
def test_into_in_strings_names_and_comments_is_no_keyword(console, sql, rows):
    api, reg = console
    assert ok(api.select(reg, sql)) == rows


# ---------------------------------------------------------------- time and size


def test_a_query_over_the_time_limit_is_stopped(start_service, env, clean_tables,
                                                 reg_db):  # noqa: F811
    api, reg = start_console(start_service, env, clean_tables, **{"query-timeout": 1})
    started = time.monotonic()
    fails(api.select(reg, "select sleep(5)"),
          "查询失败: Error 1969: Query execution was interrupted (max_statement_time exceeded)")
    assert time.monotonic() - started < 3
    # The connection is sound and keeps the bound.
    assert ok(api.select(reg, "SELECT @@session.max_statement_time m")) == [{"m": "1.000000"}]
    assert ok(api.select(reg, "select sleep(0.2) s")) == [{"s": "0"}]


def test_no_time_limit_when_zero(start_service, env, clean_tables, reg_db):  # noqa: F811
    api, reg = start_console(start_service, env, clean_tables, **{"query-timeout": 0})
    assert ok(api.select(reg, "SELECT @@session.max_statement_time m")) == [{"m": "0.000000"}]


# About 1 GB of rows: reading them all would take far longer than the bound allows.
HUGE = "SELECT REPEAT('x', 1000) r FROM seq_1_to_1000000"


@pytest.mark.parametrize("limit,text", [(1 << 20, "1"), (3 << 19, "1.5")])
def test_a_result_over_the_size_bound_is_refused(start_service, env, clean_tables, reg_db,
                                                 root_db, limit, text):  # noqa: F811
    api, reg = start_console(start_service, env, clean_tables, **{"max-result-bytes": limit})
    started = time.monotonic()
    fails(api.select(reg, HUGE), f"查询失败: 结果超过{text} MiB，请缩小查询范围")
    assert time.monotonic() - started < 5
    # The server stops sending at once; the pool goes on with a fresh connection.
    deadline = time.monotonic() + 3
    while reg_statements(root_db) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "结束数据库语句失败" not in api.svc.stderr()
    assert reg_statements(root_db) == []
    assert ok(api.select(reg, "SELECT 2 b")) == [{"b": "2"}]
    # 1000 rows of about 1 KB fit in 1 MiB.
    rows = ok(api.select(reg, "SELECT REPEAT('x', 1000) r FROM seq_1_to_1000"))
    assert len(rows) == 1000 and rows[0]["r"] == "x" * 1000


# ---------------------------------------------------------------- system database


class FreezingProxy:
    """A TCP relay to the database that can stop relaying, as a frozen server would;
    while frozen it also turns new connections away."""

    def __init__(self, port):
        self.upstream = port
        self.frozen = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.frozen.is_set():
                client.close()
                continue
            server = socket.create_connection(("127.0.0.1", self.upstream))
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                while self.frozen.is_set():
                    time.sleep(0.05)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.frozen.clear()
        self.listener.close()


def test_a_frozen_system_database_fails_requests_at_the_read_time_out(env, start_service,
                                                                      clean_tables):
    proxy = FreezingProxy(env["mysql_port"])
    try:
        config = base_config(env)
        config["mysql"]["host"] = f"127.0.0.1:{proxy.port}"
        config["mysql"]["read-timeout"] = 1
        svc = start_service(config)
        assert svc.alive(), svc.stderr()
        body = {"username": "nobody", "password": "pw"}
        url = f"{svc.url}/api/accounts/login"
        before = requests.post(url, json=body, timeout=TIMEOUT).json()
        assert before["code"] == 400, before
        proxy.frozen.set()
        started = time.monotonic()
        frozen = requests.post(url, json=body, timeout=TIMEOUT).json()
        elapsed = time.monotonic() - started
        # The account read failed at the read time-out instead of waiting for ever.
        assert frozen["code"] == 400, frozen
        assert 0.9 < elapsed < 4, elapsed
        assert svc.alive()
        proxy.frozen.clear()
        assert requests.post(url, json=body, timeout=TIMEOUT).json() == before
    finally:
        proxy.close()
