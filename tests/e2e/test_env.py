"""The test environment itself: database, schema, sshd, restart and clean removal."""

import json
import os
import pwd
import subprocess
import sys
import textwrap

import pymysql
import pytest

import envlib
from conftest import ENV_DIR, TABLES, base_config, mariadb_restart, port_open

BASE = ["id", "create_time", "creator_id", "creator", "update_time", "modifier_id", "modifier"]

# Table -> its own columns after the audit ones, with their data types.
OWN_COLUMNS = {
    "t_account": [("username", "varchar"), ("password", "varchar"), ("status", "tinyint")],
    "t_machine": [("name", "varchar"), ("ip", "varchar"), ("username", "varchar"),
                  ("password", "varchar"), ("port", "bigint"), ("private_key", "text"),
                  ("passphrase", "text"), ("pending_key", "text")],
    "t_machine_file": [("name", "varchar"), ("machine_id", "bigint"), ("type", "bigint"),
                       ("path", "varchar")],
    "t_machine_script": [("name", "varchar"), ("machine_id", "bigint"), ("type", "bigint"),
                         ("description", "text"), ("script", "mediumtext")],
    "t_db": [("name", "varchar"), ("type", "varchar"), ("host", "varchar"), ("port", "int"),
             ("network", "varchar"), ("username", "varchar"), ("password", "varchar"),
             ("database", "varchar"), ("remark", "varchar")],
    "t_db_sql": [("db_id", "bigint"), ("type", "int"), ("sql", "mediumtext")],
}


def columns(db, table):
    with db.cursor() as cur:
        cur.execute(
            "SELECT column_name, data_type, column_type, extra, column_key"
            " FROM information_schema.columns WHERE table_schema = DATABASE()"
            " AND table_name = %s ORDER BY ordinal_position", (table,))
        return cur.fetchall()


def test_the_tables_and_nothing_else(db):
    with db.cursor() as cur:
        cur.execute("SELECT table_name, engine, table_collation FROM information_schema.tables"
                    " WHERE table_schema = DATABASE()")
        rows = cur.fetchall()
    # The feature tables, the terminal sessions', the pinned host keys and the schema's version.
    assert sorted(r[0] for r in rows) == sorted(
        TABLES + ("t_schema_version", "t_terminal_session", "t_host_key"))
    assert sorted(TABLES) == sorted(OWN_COLUMNS)
    for name, engine, collation in rows:
        assert (engine, collation.split("_")[0]) == ("InnoDB", "utf8mb4"), name


@pytest.mark.parametrize("table", sorted(OWN_COLUMNS))
def test_columns_in_order(db, table):
    cols = columns(db, table)
    assert [c[0] for c in cols] == BASE + [name for name, _ in OWN_COLUMNS[table]]
    types = {c[0]: c[1] for c in cols}
    assert [types[n] for n, _ in OWN_COLUMNS[table]] == [t for _, t in OWN_COLUMNS[table]]
    by_name = {c[0]: c for c in cols}
    assert by_name["id"][2:] == ("bigint(20) unsigned", "auto_increment", "PRI")
    for ts in ("create_time", "update_time"):
        assert by_name[ts][1] == "datetime"
    for ref in ("creator_id", "modifier_id", "machine_id", "db_id"):
        if ref in by_name:
            assert by_name[ref][2] == "bigint(20) unsigned", ref


def test_insert_with_zero_values_and_read_back(db, clean_tables):
    # The mapper inserts every column, NULL times included; the reserved names need quotes.
    with db.cursor() as cur:
        cur.execute("INSERT INTO `t_db_sql` (`create_time`, `creator_id`, `creator`,"
                    " `update_time`, `modifier_id`, `modifier`, `db_id`, `type`, `sql`)"
                    " VALUES (NULL, 0, '', NOW(), 0, '', 3, 1, %s)", ("select '中文' from dual",))
        cur.execute("INSERT INTO `t_db` (`name`, `database`) VALUES ('x', 'y')")
        cur.execute("SELECT `id`, `sql` FROM `t_db_sql`")
        assert cur.fetchall() == ((1, "select '中文' from dual"),)
        cur.execute("SELECT `id`, `port`, `password`, `database`, `create_time` FROM `t_db`")
        assert cur.fetchall() == ((1, 0, "", "y", None),)


def test_clean_tables_empties_all(db, clean_tables):
    with db.cursor() as cur:
        for t in TABLES:
            cur.execute(f"SELECT COUNT(*) FROM `{t}`")
            assert cur.fetchone() == (0,), t


def test_account_names_compare_exactly(db, clean_tables):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password) VALUES ('admin', 'Secret')")
        cur.execute("SELECT COUNT(*) FROM t_account WHERE username = 'Admin'")
        assert cur.fetchone() == (0,)
        cur.execute("SELECT COUNT(*) FROM t_account WHERE password = 'secret'")
        assert cur.fetchone() == (0,)


def test_test_user_may_create_databases_but_not_kill(env, db, root_db):
    with db.cursor() as cur:
        cur.execute("CREATE DATABASE `devops_env_probe`")
        cur.execute("CREATE TABLE `devops_env_probe`.`t` (a INT)")
        cur.execute("DROP DATABASE `devops_env_probe`")
    with root_db.cursor() as cur:
        cur.execute("SELECT CONNECTION_ID()")
        root_conn = cur.fetchone()[0]
    with pytest.raises(pymysql.err.OperationalError) as e:
        with db.cursor() as cur:
            cur.execute(f"KILL {root_conn}")
    assert e.value.args[0] == 1095  # not owner of thread


def test_root_socket_kills_a_connection(db, root_db):
    with db.cursor() as cur:
        cur.execute("SELECT CONNECTION_ID()")
        victim = cur.fetchone()[0]
    with root_db.cursor() as cur:
        cur.execute(f"KILL {victim}")
    with pytest.raises(pymysql.err.OperationalError):
        with db.cursor() as cur:
            cur.execute("SELECT 1")


def test_restart_after_kill_keeps_data(env, db, clean_tables):
    old_pid = env["mysql_pid"]
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (name, port) VALUES ('kept', 22)")
    mariadb_restart(env, kill=True)
    assert env["mysql_pid"] != old_pid and not envlib.pid_alive(old_pid)
    conn = pymysql.connect(host=env["mysql_host"], port=env["mysql_port"],
                           user=env["mysql_user"], password=env["mysql_password"],
                           database=env["mysql_db"])
    with conn.cursor() as cur:
        cur.execute("SELECT name, port FROM t_machine")
        assert cur.fetchall() == (("kept", 22),)
    conn.close()


def ssh(env, password, command, user=None):
    return subprocess.run(
        ["sshpass", "-p", password, "ssh", "-p", str(env["ssh_port"]),
         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "LogLevel=ERROR", "-o", "NumberOfPasswordPrompts=1", "-o", "ConnectTimeout=10",
         f"{user or env['ssh_user']}@{env['ssh_host']}", command],
        capture_output=True, text=True, timeout=30)


def test_ssh_password_login(env):
    p = ssh(env, env["ssh_password"], "echo ok; whoami; pwd")
    assert (p.returncode, p.stdout.split()) == (
        0, ["ok", env["ssh_user"], pwd.getpwnam(env["ssh_user"]).pw_dir])


@pytest.mark.parametrize("who", ["wrong password", "root"])
def test_ssh_refuses(env, who):
    if who == "root":
        p = ssh(env, env["ssh_password"], "echo ok", user="root")
    else:
        p = ssh(env, env["ssh_password"] + "x", "echo ok")
    assert p.returncode == 255 and "ok" not in p.stdout
    assert "Permission denied" in p.stderr


def test_sftp_subsystem(env):
    p = subprocess.run(
        ["sshpass", "-p", env["ssh_password"], "sftp", "-P", str(env["ssh_port"]), 
         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "LogLevel=ERROR", f"{env['ssh_user']}@{env['ssh_host']}"],
        input="pwd\n", capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    assert f"Remote working directory: /home/{env['ssh_user']}" in p.stdout


def test_down_leaves_nothing_behind(tmp_path):
    path = str(tmp_path / "env.json")
    up = subprocess.run([os.path.join(ENV_DIR, "up"), path], capture_output=True, text=True,
                        timeout=120)
    assert up.returncode == 0, up.stderr
    e = json.loads(up.stdout)
    assert e == json.load(open(path))
    assert oct(os.stat(path).st_mode & 0o777) == "0o600"
    # A session that leaves a process of the test user running.
    p = ssh(e, e["ssh_password"], "nohup sleep 600 >/dev/null 2>&1 & echo started")
    assert p.stdout.strip() == "started", p.stderr
    down = subprocess.run([os.path.join(ENV_DIR, "down"), path], capture_output=True, text=True,
                          timeout=120)
    assert down.returncode == 0, down.stderr
    for pid in (e["mysql_pid"], e["sshd_pid"]):
        assert not envlib.pid_alive(pid), pid
    with pytest.raises(KeyError):
        pwd.getpwnam(e["ssh_user"])
    ps = subprocess.run(["ps", "-eo", "user:40="], capture_output=True, text=True)
    assert e["ssh_user"] not in ps.stdout.split()
    assert not os.path.exists(e["dir"]) and not os.path.exists(path)
    assert not os.path.exists(f"/home/{e['ssh_user']}")
    assert not port_open(e["mysql_port"]) and not port_open(e["ssh_port"])


STAND_IN = textwrap.dedent("""\
    import http.server, sys, yaml
    cfg = yaml.safe_load(open(sys.argv[sys.argv.index("-e") + 1]))
    print("port", cfg["server"]["port"], cfg["mysql"]["db-name"], file=sys.stderr, flush=True)
    if cfg["server"]["model"] != "release":
        sys.exit(2)
    http.server.HTTPServer(("127.0.0.1", cfg["server"]["port"]),
                           http.server.BaseHTTPRequestHandler).serve_forever()
    """)


@pytest.mark.parametrize("model,listening,status", [("release", True, None), ("debug", False, 2)])
def test_start_service_with_stand_in(env, start_service, tmp_path, model, listening, status):
    stand_in = tmp_path / "stand-in"
    stand_in.write_text(f"#!{sys.executable}\n" + STAND_IN)
    stand_in.chmod(0o755)
    cfg = base_config(env)
    cfg["server"]["model"] = model
    svc = start_service(cfg, bin=str(stand_in))
    assert svc.url == f"http://127.0.0.1:{cfg['server']['port']}"
    assert port_open(svc.port) is listening
    if status is not None:
        assert svc.wait() == status
    assert svc.stderr() == f"port {svc.port} {env['mysql_db']}\n"
    svc.stop()
    assert not svc.alive() and not port_open(svc.port)
