"""The admin tool's registered database commands, against the test server."""

import pymysql
import pytest
import requests

from conftest import base_config, run_binary, to_yaml
from test_admin import decrypt
from test_dbs import REG_DB, REG_PASSWORD, REG_USER, reg_db  # noqa: F401

TIMEOUT = 20


@pytest.fixture
def tool(admin_bin, env, tmp_path, clean_tables, reg_db):  # noqa: F811
    """tool(*args, input=None) runs the admin tool in tmp_path (its data directory
    ./data holds the key) against the test database."""
    config = tmp_path / "config.yml"
    config.write_text(to_yaml(base_config(env)))

    def run(*args, input=None):
        return run_binary(admin_bin, ["-e", str(config), *args], input=input, cwd=str(tmp_path))
    return run


def settings(env, **over):
    values = {"host": "127.0.0.1", "port": str(env["mysql_port"]), "username": REG_USER,
              "database": REG_DB}
    values.update(over)
    return [f"{k}={v}" for k, v in values.items() if v is not None]


def rows(db):
    with db.cursor(pymysql.cursors.DictCursor) as cur:
        cur.execute("SELECT id, name, type, network, host, port, username, password, `database` "
                    "FROM t_db ORDER BY id")
        return list(cur.fetchall())


def test_add_list_remove(tool, env, tmp_path, clean_tables, start_service):
    p = tool("db", "add", "shop", *settings(env), input=REG_PASSWORD + "\n")
    assert p.returncode == 0, p.stderr
    (row,) = rows(clean_tables)
    assert p.stdout == (f"registered database shop (id {row['id']}): mysql "
                        f"127.0.0.1:{env['mysql_port']}\n")
    assert p.stderr.startswith("devops-admin: generated a new key file ./data/secret.key")
    assert REG_PASSWORD not in p.stdout + p.stderr
    key = bytes.fromhex((tmp_path / "data" / "secret.key").read_text().strip())
    assert decrypt(row["password"], key) == REG_PASSWORD
    assert (row["type"], row["network"], row["database"]) == ("mysql", "tcp", REG_DB)

    # The service running on the same data directory opens it.
    svc = start_service(base_config(env), cwd=str(tmp_path))
    with clean_tables.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES ('op', 'pw', 0)")
    token = requests.post(f"{svc.url}/api/accounts/login",
                          json={"username": "op", "password": "pw"},
                          timeout=TIMEOUT).json()["data"]["token"]
    r = requests.get(f"{svc.url}/api/dbs/{row['id']}/select",
                     params={"selectSql": "SELECT name FROM person WHERE id = 2"},
                     headers={"Authorization": token}, timeout=TIMEOUT)
    assert r.json()["data"] == [{"name": "bob"}]

    p = tool("db", "add", "sock", "network=unix", f"host={env['mysql_root_socket']}",
             f"username={REG_USER}", input=REG_PASSWORD + "\n")
    assert p.returncode == 0, p.stderr
    sock_id = rows(clean_tables)[1]["id"]
    p = tool("db", "list")
    assert p.returncode == 0, p.stderr
    assert p.stdout == (
        "ID\tNAME\tTYPE\tADDRESS\tUSERNAME\tDATABASE\n"
        f"{row['id']}\tshop\tmysql\t127.0.0.1:{env['mysql_port']}\t{REG_USER}\t{REG_DB}\n"
        f"{sock_id}\tsock\tmysql\t{env['mysql_root_socket']}\t{REG_USER}\t-\n")

    with clean_tables.cursor() as cur:
        cur.execute("INSERT INTO t_db_sql (db_id, creator_id, type, `sql`) VALUES "
                    "(%s, 1, 1, 'select 1'), (%s, 1, 1, 'select 2')", (row["id"], sock_id))
    p = tool("db", "remove", str(row["id"]))
    assert p.returncode == 0, p.stderr
    assert p.stdout == f"removed database shop (id {row['id']}) and its saved SQL\n"
    assert [r["id"] for r in rows(clean_tables)] == [sock_id]
    with clean_tables.cursor() as cur:
        cur.execute("SELECT db_id FROM t_db_sql")
        assert cur.fetchall() == ((sock_id,),)

    p = tool("db", "remove", str(row["id"]))
    assert (p.returncode, p.stderr) == (1, f"devops-admin: no database with id {row['id']}\n")


FAILURES = [
    (["colour=red"], REG_PASSWORD + "\n", 2,
     "unknown setting: colour (host, port, username, database, type, network)"),
    (["port"], REG_PASSWORD + "\n", 2, "expected key=value, got: port"),
    (["port=x"], REG_PASSWORD + "\n", 2, "invalid port: x"),
    (["port=65536"], REG_PASSWORD + "\n", 2, "invalid port: 65536"),
    (["type=oracle"], REG_PASSWORD + "\n", 1, "不支持的数据库类型: oracle"),
    ([], "", 1, "no password given on standard input"),
]


@pytest.mark.parametrize("extra,input,code,error", FAILURES)
def test_add_refused(tool, env, clean_tables, extra, input, code, error):
    p = tool("db", "add", "shop", *settings(env), *extra, input=input)
    assert p.returncode == code
    assert p.stderr.splitlines()[-1] == f"devops-admin: {error}"
    assert rows(clean_tables) == []


def test_add_tests_the_connection(tool, env, clean_tables):
    p = tool("db", "add", "shop", *settings(env), input="not-the-password\n")
    assert p.returncode == 1
    last = p.stderr.splitlines()[-1]
    assert last.startswith("devops-admin: 数据库连接失败: Error 1045: Access denied"), p.stderr
    assert "not-the-password" not in p.stderr + p.stdout
    assert rows(clean_tables) == []


@pytest.mark.parametrize("args,error", [
    (["db", "add"], "unknown command: db add"),
    (["db", "add", ""], "empty database name"),
    (["db", "remove"], "unknown command: db remove"),
    (["db", "remove", "0"], None),
    (["db", "list", "x"], "unknown command: db list x"),
])
def test_usage(tool, args, error):
    p = tool(*args)
    assert p.returncode == 2
    if error is None:
        assert p.stderr == "devops-admin: invalid database id: 0\n"
    else:
        assert p.stderr.startswith(f"devops-admin: {error}\n") and "Usage:" in p.stderr
