"""Schema versions: the admin tool's migrations and the service's start-up check."""

import os
import re
import secrets

import pymysql
import pytest

from conftest import REPO, base_config, run_binary, to_yaml

SCHEMA = os.path.join(REPO, "sql", "schema.sql")
MIGRATIONS = os.path.join(REPO, "sql", "migrations")
BASELINE = os.path.join(os.path.dirname(__file__), "fixtures", "schema_v0.sql")


def migration_files():
    names = sorted(n for n in os.listdir(MIGRATIONS) if n.endswith(".sql"))
    return [(int(n.split("_", 1)[0]), os.path.join(MIGRATIONS, n)) for n in names]


REQUIRED = migration_files()[-1][0]


def statements(text):
    """The file's statements: each ends with ";" at the end of a line."""
    out, cur = [], []
    for line in text.splitlines():
        s = line.strip()
        if not s or s.startswith("--"):
            continue
        cur.append(line)
        if s.endswith(";"):
            out.append("\n".join(cur).rstrip().rstrip(";"))
            cur = []
    return out


@pytest.fixture
def new_db(env, root_db):
    """new_db() -> (name, connection): an empty database the test user may use."""
    made = []

    def make():
        name = "devops_mig_" + secrets.token_hex(4)
        with root_db.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
        conn = pymysql.connect(host=env["mysql_host"], port=env["mysql_port"],
                               user=env["mysql_user"], password=env["mysql_password"],
                               database=name, charset="utf8mb4", autocommit=True)
        made.append((name, conn))
        return name, conn

    yield make
    with root_db.cursor() as cur:
        for name, conn in made:
            conn.close()
            cur.execute(f"DROP DATABASE IF EXISTS `{name}`")


def apply(conn, path):
    with open(path) as f, conn.cursor() as cur:
        for s in statements(f.read()):
            cur.execute(s)


def at_version(conn, version):
    """Builds the database as it stood at `version`: the baseline, then migrations."""
    apply(conn, BASELINE)
    for v, path in migration_files():
        if v > version:
            break
        apply(conn, path)
        with conn.cursor() as cur:
            cur.execute("INSERT INTO t_schema_version (version) VALUES (%s)", (v,))


def shape(conn, name):
    """Tables, columns and indexes as information_schema describes them."""
    with conn.cursor() as cur:
        cur.execute("SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES "
                    "WHERE TABLE_SCHEMA = %s ORDER BY TABLE_NAME", (name,))
        tables = cur.fetchall()
        cur.execute("SELECT TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, COLUMN_DEFAULT, IS_NULLABLE,"
                    " COLUMN_TYPE, COLLATION_NAME, EXTRA FROM information_schema.COLUMNS "
                    "WHERE TABLE_SCHEMA = %s ORDER BY TABLE_NAME, ORDINAL_POSITION", (name,))
        columns = cur.fetchall()
        cur.execute("SELECT TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, NON_UNIQUE "
                    "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = %s "
                    "ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX", (name,))
        indexes = cur.fetchall()
    return tables, columns, indexes


def version_of(conn):
    with conn.cursor() as cur:
        cur.execute("SELECT MAX(version) FROM t_schema_version")
        return cur.fetchone()[0]


def config_for(env, name):
    config = base_config(env)
    config["mysql"]["db-name"] = name
    return config


def admin_migrate(admin_bin, env, name, tmp_path):
    path = tmp_path / f"{name}.yml"
    path.write_text(to_yaml(config_for(env, name)))
    return run_binary(admin_bin, ["-e", str(path), "db", "migrate"])


@pytest.mark.parametrize("version", range(REQUIRED))
def test_every_older_version_migrates_to_the_schema(env, new_db, admin_bin, tmp_path, version):
    fresh_name, fresh = new_db()
    apply(fresh, SCHEMA)
    old_name, old = new_db()
    at_version(old, version)

    p = admin_migrate(admin_bin, env, old_name, tmp_path)
    assert p.returncode == 0, p.stderr
    applied = [os.path.basename(path) for v, path in migration_files() if v > version]
    assert p.stdout == "".join(f"applied {n}\n" for n in applied) + \
        f"schema at version {REQUIRED}\n"
    assert version_of(old) == REQUIRED == version_of(fresh)
    assert shape(old, old_name) == shape(fresh, fresh_name)


def test_migrate_on_a_current_database_does_nothing(env, new_db, admin_bin, tmp_path):
    name, conn = new_db()
    apply(conn, SCHEMA)
    before = shape(conn, name)
    p = admin_migrate(admin_bin, env, name, tmp_path)
    assert (p.returncode, p.stderr) == (0, "")
    assert p.stdout == f"schema at version {REQUIRED}: nothing to apply\n"
    assert shape(conn, name) == before


def test_a_failing_migration_names_its_file(env, new_db, root_db, admin_bin, tmp_path):
    # An account that may read and write rows but not create tables.
    name, conn = new_db()
    apply(conn, BASELINE)
    user, password = "mig_" + secrets.token_hex(3), secrets.token_hex(8)
    with root_db.cursor() as cur:
        cur.execute(f"CREATE USER '{user}'@'%' IDENTIFIED BY '{password}'")
        cur.execute(f"GRANT SELECT, INSERT ON `{name}`.* TO '{user}'@'%'")
    try:
        config = config_for(env, name)
        config["mysql"].update(username=user, password=password)
        path = tmp_path / "restricted.yml"
        path.write_text(to_yaml(config))
        p = run_binary(admin_bin, ["-e", str(path), "db", "migrate"])
    finally:
        with root_db.cursor() as cur:
            cur.execute(f"DROP USER '{user}'@'%'")
    assert p.returncode == 1
    first = os.path.basename(migration_files()[0][1])
    assert re.fullmatch(rf"devops-admin: migration failed: {re.escape(first)}: "
                        r"CREATE command denied .*\n", p.stderr), p.stderr
    assert p.stdout == ""
    assert password not in p.stderr


def test_service_refuses_an_older_schema(env, new_db, start_service):
    name, conn = new_db()
    # The version before the last migration (numbers may have gaps).
    older = migration_files()[-2][0]
    at_version(conn, older)
    svc = start_service(config_for(env, name))
    assert svc.wait() == 2
    assert f"数据库结构版本为 {older}，需要 {REQUIRED}：请先运行 devops-admin db migrate" \
        in svc.stderr()


def test_service_warns_about_a_newer_schema(env, new_db, start_service):
    name, conn = new_db()
    apply(conn, SCHEMA)
    with conn.cursor() as cur:
        cur.execute("INSERT INTO t_schema_version (version) VALUES (%s)", (REQUIRED + 5,))
    svc = start_service(config_for(env, name))
    assert svc.alive()
    assert f"数据库结构版本为 {REQUIRED + 5}，高于本程序所需的 {REQUIRED}" in svc.stderr()
