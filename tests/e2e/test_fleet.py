"""Many hosts at once: dials that hang, edits of a host, hosts that freeze."""

import concurrent.futures
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest
import requests
import websocket

import envlib
from conftest import base_config, freeze
from test_terminal import Term

TIMEOUT = 20
CLI_FAILED = "获取客户端错误"


class Api:
    def __init__(self, svc, token):
        self.svc = svc
        self.token = token
        self.headers = {"Authorization": token}

    def get(self, path, **kw):
        r = requests.get(self.svc.url + path, headers=self.headers, timeout=TIMEOUT, **kw)
        assert r.status_code == 200, r.text
        return r.json()

    def timed_get(self, path, **kw):
        started = time.monotonic()
        body = self.get(path, **kw)
        return body, time.monotonic() - started

    def save_host(self, body):
        r = requests.post(f"{self.svc.url}/api/machines", json=body, headers=self.headers,
                          timeout=TIMEOUT)
        return r.json()

    def run(self, machine_id, script_id):
        return self.get(f"/api/machines/{machine_id}/scripts/{script_id}/run")

    def terminal(self, machine_id):
        url = (f"ws://127.0.0.1:{self.svc.port}/api/machines/{machine_id}/terminal"
               f"?token={self.token}")
        t = Term(websocket.create_connection(url, timeout=TIMEOUT, skip_utf8_validation=True))
        t.cmd("export PS1='$ '; stty -echo 2>/dev/null; echo READY\r")
        t.wait_for(r"READY\r\n")
        t.frames.clear()
        return t


def login(svc, db):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES ('fleet', 'pw', 0)")
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": "fleet", "password": "pw"}, timeout=TIMEOUT)
    body = r.json()
    assert body["code"] == 200, body
    return Api(svc, body["data"]["token"])


def insert_host(db, env, name, port=None, ip=None):
    # A password written by hand: rows from before encryption are still read.
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (name, ip, port, username, password)"
                    " VALUES (%s, %s, %s, %s, %s)",
                    (name, ip or env["ssh_host"], port or env["ssh_port"], env["ssh_user"],
                     env["ssh_password"]))
        return cur.lastrowid


def add_script(db, machine_id, script):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine_script (name, machine_id, type, description, script)"
                    " VALUES ('s', %s, 0, 'd', %s)", (machine_id, script))
        return cur.lastrowid


def add_root(api, db, machine_id, path):
    body = requests.post(f"{api.svc.url}/api/machines/{machine_id}/files", headers=api.headers,
                         json={"name": "r", "machineId": machine_id, "type": 1, "path": path},
                         timeout=TIMEOUT).json()
    assert body["code"] == 200, body
    with db.cursor() as cur:
        cur.execute("SELECT max(id) FROM t_machine_file")
        return cur.fetchone()[0]


@pytest.fixture
def tarpit():
    """A port that completes TCP handshakes (the kernel's backlog) and never says a word."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(128)
        yield s.getsockname()[1]


@pytest.fixture
def fresh_sshd(env):
    """Factory: starts an sshd of the test user on a free port; (port, pid). Stopped after."""
    started = []

    def start():
        port = envlib.free_port()
        base = tempfile.mkdtemp(prefix="devops-sshd-")
        pid = envlib.sshd_start(base, port, env["ssh_user"])
        started.append((pid, base))
        return port, pid

    yield start
    for pid, base in started:
        for p in [pid, *descendants(pid)]:
            try:
                os.kill(p, signal.SIGCONT)
            except ProcessLookupError:
                pass
        envlib.stop_pid(pid, os.path.join(base, "sshd_config"), "sshd")
        shutil.rmtree(base, ignore_errors=True)


def descendants(pid):
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True,
                         check=True).stdout
    children = {}
    for line in out.splitlines():
        p, pp = map(int, line.split())
        children.setdefault(pp, []).append(p)
    found, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            found.append(c)
            todo.append(c)
    return found


@pytest.fixture
def api(clean_tables, service):
    return login(service, clean_tables)


def started_service(env, clean_tables, start_service, **ssh):
    config = base_config(env)
    if ssh:
        config["ssh"] = ssh
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    return login(svc, clean_tables)


# ---------------------------------------------------------------- dials that hang


def test_a_hanging_host_holds_up_no_other(api, env, clean_tables, tarpit):
    db = clean_tables
    good = insert_host(db, env, "good")
    hanging = insert_host(db, env, "hanging", port=tarpit)
    base = tempfile.mkdtemp(prefix="devops-fleet-")
    os.chmod(base, 0o755)
    with open(os.path.join(base, "note.txt"), "w") as f:
        f.write("fleet note")
    root = add_root(api, db, good, base)
    read = f"/api/machines/{good}/files/{root}/read"
    try:
        assert api.get(f"/api/machines/{good}/top")["code"] == 200  # connected before timing

        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(10) as pool:
            stuck = [pool.submit(api.timed_get, f"/api/machines/{hanging}/top")
                     for _ in range(10)]
            time.sleep(0.3)  # the dial is under way
            for _ in range(3):
                top, took = api.timed_get(f"/api/machines/{good}/top")
                assert top["code"] == 200, top
                assert took < 0.5, took
                body, took = api.timed_get(read, params={"path": os.path.join(base, "note.txt")})
                assert body == {"code": 200, "msg": "success", "data": "fleet note"}
                assert took < 0.5, took
            assert not any(f.done() for f in stuck)
            answers = [f.result() for f in stuck]
        # One dial, shared by all ten, ended by the 5 s handshake bound.
        assert [body for body, _ in answers] == [{"code": 400, "msg": CLI_FAILED,
                                                  "data": None}] * 10
        assert time.monotonic() - started < 8
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_first_contacts_of_many_hosts_run_side_by_side(api, env, clean_tables):
    db = clean_tables
    hosts = [insert_host(db, env, f"h{i}") for i in range(55)]
    scripts = {h: add_script(db, h, "echo up") for h in hosts}

    # The cost of one first contact alone, as when dials queued behind one another.
    alone = []
    for h in hosts[:5]:
        _, took = api.timed_get(f"/api/machines/{h}/scripts/{scripts[h]}/run")
        alone.append(took)
    single = sorted(alone)[2]

    rest = hosts[5:]
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(len(rest)) as pool:
        answers = list(pool.map(lambda h: api.run(h, scripts[h]), rest))
    together = time.monotonic() - started
    assert answers == [{"code": 200, "msg": "success", "data": "up\n"}] * len(rest)
    assert together < 0.4 * len(rest) * single, (together, single)


# ---------------------------------------------------------------- edits


def test_an_edit_takes_effect_at_once_and_open_terminals_stay(api, env, clean_tables, fresh_sshd):
    db = clean_tables
    body = {"name": "moving", "ip": env["ssh_host"], "port": env["ssh_port"],
            "username": env["ssh_user"], "password": env["ssh_password"]}
    assert api.save_host(body)["code"] == 200
    with db.cursor() as cur:
        cur.execute("SELECT id FROM t_machine")
        [(mid,)] = cur.fetchall()
    where = add_script(db, mid, "echo $SSH_CONNECTION")
    server_port = lambda answer: int(answer["data"].split()[3])  # noqa: E731

    assert server_port(api.run(mid, where)) == env["ssh_port"]
    term = api.terminal(mid)
    try:
        new_port, _ = fresh_sshd()
        assert api.save_host(dict(body, id=mid, port=new_port))["code"] == 200
        # Every feature's next request dials what the record names now.
        assert server_port(api.run(mid, where)) == new_port
        later = api.terminal(mid)
        later.cmd("echo AT $SSH_CONNECTION\r")
        assert int(later.wait_for(r"AT \S+ \d+ \S+ (\d+)").group(1)) == new_port
        later.close()
        # The terminal opened before goes on, on its own connection.
        term.cmd("echo AT $SSH_CONNECTION\r")
        assert int(term.wait_for(r"AT \S+ \d+ \S+ (\d+)").group(1)) == env["ssh_port"]
    finally:
        term.close()


# ---------------------------------------------------------------- hosts that freeze


def test_a_frozen_host_fails_requests_within_the_keepalive_bound(env, clean_tables,
                                                                  start_service, fresh_sshd):
    api = started_service(env, clean_tables, start_service, **{"keepalive-seconds": 1})
    db = clean_tables
    port, pid = fresh_sshd()
    mid = insert_host(db, env, "freezer", port=port)
    quick = add_script(db, mid, "echo alive")
    slow = add_script(db, mid, "sleep 15; echo late")
    assert api.run(mid, quick) == {"code": 200, "msg": "success", "data": "alive\n"}

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        under_way = pool.submit(api.timed_get, f"/api/machines/{mid}/scripts/{slow}/run")
        time.sleep(0.5)
        frozen = [pid, *descendants(pid)]
        for p in frozen:
            freeze(p)
        try:
            started = time.monotonic()
            waiting = pool.submit(api.timed_get, f"/api/machines/{mid}/scripts/{quick}/run")
            for future in (under_way, waiting):
                answer, _ = future.result(timeout=10)
                assert answer["code"] == 400, answer
                assert answer["msg"].startswith("执行命令失败："), answer
            assert time.monotonic() - started < 5.5
        finally:
            for p in frozen:
                os.kill(p, signal.SIGCONT)
    assert "no answer to keep-alive for 3 s" in api.svc.stderr()
    # The dead connection was dropped: the next request dials again.
    assert api.run(mid, quick) == {"code": 200, "msg": "success", "data": "alive\n"}
