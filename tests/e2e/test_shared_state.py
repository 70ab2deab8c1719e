"""Two services on one system database and one key file, as replicas run: hosts, pinned
host keys and edits made through one are what the other uses."""

import concurrent.futures
import copy
import datetime
import os
import re
import subprocess
import time

import pytest
import requests

from conftest import DATE_TIME, HostApi, base_config, fingerprint, free_port, run_binary

TIMEOUT = 20
CLI_FAILED = "获取客户端错误"


class Api(HostApi):
    def run(self, mid, sid):
        return self.call("GET", f"/machines/{mid}/scripts/{sid}/run")


@pytest.fixture
def replicas(env, admin_bin, start_service, clean_tables, tmp_path):
    """replicas(n=2, **server) -> [Api]: services with their own data directories on one
    key file, one signing key and one system database, logged in as one account."""
    key_file = tmp_path / "replicas.key"
    assert run_binary(admin_bin, ["secret", "init", str(key_file)]).returncode == 0
    with clean_tables.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES ('ops', 'pw', 0)")

    def start(n=2, **server):
        shared = base_config(env)
        shared["server"]["secret-key-file"] = str(key_file)
        shared["server"].update(server)
        apis = []
        for k in range(n):
            config = copy.deepcopy(shared)
            config["server"]["port"] = free_port()
            config["server"]["data-dir"] = str(tmp_path / f"data{k}")
            svc = start_service(config)
            assert svc.alive(), svc.stderr()
            r = requests.post(f"{svc.url}/api/accounts/login",
                              json={"username": "ops", "password": "pw"}, timeout=TIMEOUT)
            apis.append(Api(svc, r.json()["data"]["token"]))
        return apis

    return start


def host_body(env, **kw):
    body = {"name": "shared", "ip": env["ssh_host"], "port": env["ssh_port"],
            "username": env["ssh_user"], "password": env["ssh_password"]}
    body.update(kw)
    return body


def only_host(db):
    with db.cursor() as cur:
        cur.execute("SELECT id FROM t_machine")
        [(mid,)] = cur.fetchall()
        return mid


def add_script(db, mid, script):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine_script (name, machine_id, type, description, script)"
                    " VALUES ('s', %s, 0, 'd', %s)", (mid, script))
        return cur.lastrowid


def pinned_rows(db):
    with db.cursor() as cur:
        cur.execute("SELECT address, key_type, `key`, first_seen IS NOT NULL, first_by "
                    "FROM t_host_key ORDER BY address")
        return cur.fetchall()
#-- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- one key file


def test_a_host_saved_through_one_is_used_through_the_other(env, replicas, clean_tables):
    a, b = replicas()
    assert a.save(host_body(env))["code"] == 200
    mid = only_host(clean_tables)
    sid = add_script(clean_tables, mid, "echo via $USER")
    assert b.run(mid, sid) == {"code": 200, "msg": "success", "data": f"via {env['ssh_user']}\n"}
    assert b.top(mid)["code"] == 200
    assert "无法解密" not in b.svc.stderr() + a.svc.stderr()

#-- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- pinned host keys


def test_a_key_pinned_through_one_is_refused_through_the_other_once_it_changes(
        env, replicas, clean_tables, own_sshd):
    port, start, stop = own_sshd
    first = start()
    old = fingerprint(os.path.join(first[1], "ssh_host_ed25519_key.pub"))
    a, b = replicas()
    assert a.save(host_body(env, port=port))["code"] == 200
    mid = only_host(clean_tables)
    [(address, kind, _, seen, by)] = pinned_rows(clean_tables)
    assert (address, kind, seen) == (f"{env['ssh_host']}:{port}", "ssh-ed25519", 1)
    assert by.endswith(f":{a.svc.port}"), by
#Both answer the same pinned key, its time included.
    shown = a.host_key(mid)
    assert shown["data"]["fingerprint"] == old
    assert re.fullmatch(DATE_TIME, shown["data"]["firstSeen"]), shown
    assert b.host_key(mid) == shown

    stop(*first)
    second = start()
    new = fingerprint(os.path.join(second[1], "ssh_host_ed25519_key.pub"))
    assert new != old
#B never met the host : it checks against what A pinned.
    assert b.top(mid) == {"code": 400, "msg": CLI_FAILED, "data": None}
    deadline = time.monotonic() + 5
    while f"presented {new}" not in b.svc.stderr() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert re.search(rf"{CLI_FAILED}: ssh: the host key of {env['ssh_host']}:{port} has changed "
                     rf"\(pinned {re.escape(old)}, presented {re.escape(new)}\)",
                     b.svc.stderr()), b.svc.stderr()
    changed = f"该机器无法连接: 主机密钥已改变 (记录的 {old}, 收到的 {new})"
    assert b.save(host_body(env, id=mid, port=port, name="renamed")) == \
        {"code": 400, "msg": changed, "data": None}
    assert len(pinned_rows(clean_tables)) == 1

#A reset through B is seen by A : A's next dial pins the new key.
    assert b.reset(mid)["code"] == 200
    assert a.host_key(mid)["data"] is None
    assert a.top(mid)["code"] == 200
    assert b.host_key(mid)["data"]["fingerprint"] == new


def test_first_contacts_through_both_at_once_pin_one_key(env, replicas, clean_tables):
    services = replicas(n=4)
    with clean_tables.cursor() as cur:
        cur.execute("INSERT INTO t_machine (name, ip, port, username, password) VALUES "
                    "('raced', %s, %s, %s, %s)", (env["ssh_host"], env["ssh_port"],
                                                   env["ssh_user"], env["ssh_password"]))
    mid = only_host(clean_tables)
    with concurrent.futures.ThreadPoolExecutor(len(services)) as pool:
        answers = list(pool.map(lambda api: api.top(mid)["code"], services))
    assert answers == [200] * len(services)
    rows = pinned_rows(clean_tables)
    assert len(rows) == 1
    assert rows[0][1] == "ssh-ed25519"
    for api in services:
        assert api.host_key(mid)["data"]["fingerprint"] == fingerprint(
            os.path.join(env["dir"], "ssh_host_ed25519_key.pub"))

#-- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- known_hosts import


def test_a_known_hosts_file_is_imported_once(env, start_service, admin_bin, clean_tables,
                                             tmp_path):
    db = clean_tables
    real = open(os.path.join(env["dir"], "ssh_host_ed25519_key.pub")).read().split()
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(tmp_path / "k")],
                   check=True)
    stale = (tmp_path / "k.pub").read_text().split()
    with db.cursor() as cur:
#Already pinned : the file's line for it is not taken.
        cur.execute("INSERT INTO t_host_key (address, key_type, `key`, first_by) VALUES "
                    "('10.1.1.1:22', 'ssh-ed25519', %s, 'earlier')", (real[1],))
    data = tmp_path / "data"
    data.mkdir(mode=0o700)
    lines = [
        "# a comment",
        f"[{env['ssh_host']}]:{env['ssh_port']} {stale[0]} {stale[1]} first-seen=2024-05-06T07:08:09Z",
        f"10.1.1.1 {stale[0]} {stale[1]}",
        f"10.2.2.2,[10.3.3.3]:2222 {real[0]} {real[1]}",
        f"|1|aGFzaGVk|c2FsdA== {real[0]} {real[1]}",
        f"@cert-authority * {real[0]} {real[1]}",
        "10.4.4.4 ssh-ed25519 bm90IGEga2V5",
        "",
    ]
    (data / "known_hosts").write_text("\n".join(lines))
    config = base_config(env)
    config["server"]["data-dir"] = str(data)
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    assert re.search(rf"\[INFO\] .* : 已导入 {re.escape(str(data / 'known_hosts'))} 中的 3 个主机密钥，"
                     rf"原文件改名为 {re.escape(str(data / 'known_hosts.imported'))}\n",
                     svc.stderr()), svc.stderr()
    assert "known_hosts.imported" in os.listdir(data)
    assert "known_hosts" not in os.listdir(data)
    rows = {r[0]: r for r in pinned_rows(db)}
    assert sorted(rows) == ["10.1.1.1:22", "10.2.2.2:22", "10.3.3.3:2222",
                            f"{env['ssh_host']}:{env['ssh_port']}"]
    assert rows["10.1.1.1:22"][2] == real[1] and rows["10.1.1.1:22"][4] == "earlier"
    assert rows["10.3.3.3:2222"][1:3] == (real[0], real[1])
    assert rows["10.3.3.3:2222"][3] == 0  # no time in the file: none made up

#The imported key is the one checked : the host shows another, so it is refused.
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES ('ops', 'pw', 0)")
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": "ops", "password": "pw"}, timeout=TIMEOUT)
    api = Api(svc, r.json()["data"]["token"])
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (name, ip, port, username, password) VALUES "
                    "('old', %s, %s, %s, %s)", (env["ssh_host"], env["ssh_port"],
                                                env["ssh_user"], env["ssh_password"]))
    mid = only_host(db)
    key = api.host_key(mid)["data"]
    assert key["fingerprint"] == fingerprint(str(tmp_path / "k.pub"))
#The time the file recorded is kept(shown in the service's zone).
    assert re.fullmatch(DATE_TIME, key["firstSeen"]), key
    assert datetime.datetime.fromisoformat(key["firstSeen"]) == \
        datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)
    assert api.top(mid) == {"code": 400, "msg": CLI_FAILED, "data": None}

#A reset is not undone by the next start : the file was imported once.
    assert api.reset(mid)["code"] == 200
    svc.stop()
    again = start_service(config)
    assert again.alive(), again.stderr()
    assert "已导入" not in again.stderr()
    assert f"{env['ssh_host']}:{env['ssh_port']}" not in {r[0] for r in pinned_rows(db)
}


# ---------------------------------------------------------------- cached connections


def server_port(answer):
    assert answer["code"] == 200, answer
    return int(answer["data"].split()[3])


@pytest.mark.parametrize("check_ms,moves", [(None, True), (60000, False)])
def test_an_edit_through_one_reaches_the_others_cached_connection(
        env, replicas, clean_tables, own_sshd, check_ms, moves):
    new_port, start, _ = own_sshd
    start()
    a, b = replicas(**({} if check_ms is None else {"cache-check-ms": check_ms}))
    assert a.save(host_body(env))["code"] == 200
    mid = only_host(clean_tables)
    where = add_script(clean_tables, mid, "echo $SSH_CONNECTION")
    assert server_port(b.run(mid, where)) == env["ssh_port"]  # B's connection is cached

    assert a.save(host_body(env, id=mid, port=new_port))["code"] == 200
    saved = time.monotonic()
    assert server_port(a.run(mid, where)) == new_port  # at once where it was saved
    seen = []
    while time.monotonic() - saved < 3.0:
        seen.append(server_port(b.run(mid, where)))
        if seen[-1] == new_port:
            break
        time.sleep(0.1)
    if moves:
        # Within the default check interval (2 s) and some slack, B dials the new port.
        assert seen[-1] == new_port, seen
        assert time.monotonic() - saved < 3.0
        assert set(seen) <= {env["ssh_port"], new_port}
    else:
        # Inside its interval a hit reads nothing: B keeps its connection.
        assert set(seen) == {env["ssh_port"]}, seen


# ---------------------------------------------------------------- cached database pools


@pytest.fixture
def two_schemas(root_db):
    """Two databases one user may read, each naming itself in a table; (user, password)."""
    from test_dbs import REG_PASSWORD, REG_USER
    names = ("devops_reg_one", "devops_reg_two")
    with root_db.cursor() as cur:
        cur.execute(f"CREATE USER IF NOT EXISTS '{REG_USER}'@'%' IDENTIFIED BY '{REG_PASSWORD}'")
        cur.execute(f"ALTER USER '{REG_USER}'@'%' IDENTIFIED BY '{REG_PASSWORD}'")
        for name in names:
            cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
            cur.execute(f"CREATE DATABASE `{name}`")
            cur.execute(f"GRANT SELECT ON `{name}`.* TO '{REG_USER}'@'%'")
    yield names, REG_USER, REG_PASSWORD
    with root_db.cursor() as cur:
        for name in names:
            cur.execute(f"DROP DATABASE IF EXISTS `{name}`")


@pytest.mark.parametrize("column", ["database", "port"])
def test_an_edited_database_record_reaches_the_cached_pool(env, replicas, clean_tables,
                                                          two_schemas, column):
    (one, two), user, password = two_schemas
    [b] = replicas(n=1)
    with clean_tables.cursor() as cur:
        cur.execute("INSERT INTO t_db (name, type, host, port, network, username, password, "
                    "`database`) VALUES ('reg', 'mysql', '127.0.0.1', %s, 'tcp', %s, %s, %s)",
                    (env["mysql_port"], user, password, one))
        db_id = cur.lastrowid

    def current():
        r = b.call("GET", f"/dbs/{db_id}/select", params={"selectSql": "SELECT DATABASE() d"})
        return r["data"][0]["d"] if r["code"] == 200 else r["msg"]

    assert current() == one  # the pool is cached now
    with clean_tables.cursor() as cur:
        if column == "database":
            cur.execute("UPDATE t_db SET `database` = %s", (two,))
            expected = two
        else:
            # A port nothing listens on: the fresh pool cannot connect.
            cur.execute("UPDATE t_db SET port = %s", (free_port(),))
            expected = None
    edited = time.monotonic()
    seen = []
    while time.monotonic() - edited < 3.0:
        seen.append(current())
        if seen[-1] != one:
            break
        time.sleep(0.1)
    assert time.monotonic() - edited < 3.0, seen
    if expected:
        assert seen[-1] == expected, seen
    else:
        assert seen[-1].startswith("数据库连接失败: "), seen
