"""Two replicas of the service (their own data directories, one key, one system
database) behind Debian's nginx with the shipped packaging/nginx-replicas.conf."""

import os
import signal
import sys
import threading
import time

import pytest
import requests
import websocket

from conftest import ENV_DIR, base_config, free_port, run_binary
from test_terminal import Term

sys.path.insert(0, ENV_DIR)
import nginxlib  # noqa: E402

TIMEOUT = 20
CLI_FAILED = "获取客户端错误"

pytestmark = pytest.mark.skipif(not os.access(nginxlib.NGINX, os.X_OK),
                                reason="nginx is not installed")


class Replicas:
    """Replicas a and b, the proxy in front of them, and a logged-in account."""

    def __init__(self, a, b, proxy, token, env, db):
        self.a, self.b, self.proxy, self.token, self.env, self.db = a, b, proxy, token, env, db

    def headers(self):
        return {"Authorization": self.token}

    def get(self, base, path, **kw):
        r = requests.get(base + path, headers=self.headers(), timeout=TIMEOUT, **kw)
        assert r.status_code == 200, (base, path, r.status_code, r.text)
        return r.json()

    def post(self, base, path, body):
        r = requests.post(base + path, json=body, headers=self.headers(), timeout=TIMEOUT)
        assert r.status_code == 200, (base, path, r.status_code, r.text)
        return r.json()

    def add_host(self, base, name="shared-host", port=None, mid=None):
        e = self.env
        host = {"name": name, "ip": e["ssh_host"], "port": port or e["ssh_port"],
                "username": e["ssh_user"], "password": e["ssh_password"]}
        if mid is not None:
            host["id"] = mid
        body = self.post(base, "/api/machines", host)
        assert body["code"] == 200, body
        with self.db.cursor() as cur:
            cur.execute("SELECT id FROM t_machine WHERE name = %s", (name,))
            return cur.fetchone()[0]

    def add_script(self, mid, script):
        with self.db.cursor() as cur:
            cur.execute("INSERT INTO t_machine_script (name, machine_id, type, description, "
                        "script) VALUES ('s', %s, 0, 'd', %s)", (mid, script))
            return cur.lastrowid


def replica_config(env, jwt_key, data_dir, key_file, **server):
    config = base_config(env)
    config["server"].update({"jwt-key": jwt_key, "data-dir": data_dir,
                             "secret-key-file": key_file})
    config["server"].update(server)
    return config


@pytest.fixture
def replicas(env, admin_bin, clean_tables, start_service, tmp_path):
    """Replicas with one signing key and one key file (made by devops-admin secret init),
    each with its own data directory; A stops after a one-second drain."""
    jwt_key = os.urandom(24).hex()
    key_file = str(tmp_path / "replicas.key")
    made = run_binary(admin_bin, ["secret", "init", key_file])
    assert made.returncode == 0, made.stderr
    a = start_service(replica_config(env, jwt_key, str(tmp_path / "data-a"), key_file,
                                     **{"drain-seconds": 1, "shutdown-timeout": 10}))
    b = start_service(replica_config(env, jwt_key, str(tmp_path / "data-b"), key_file))
    assert a.alive() and b.alive(), a.stderr() + b.stderr()
    proxy = nginxlib.start(str(tmp_path / "nginx"), free_port(), [a.port, b.port])
    with clean_tables.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES ('ops', 'ops-pass', 0)")
    r = requests.post(f"{proxy.url}/api/accounts/login",
                      json={"username": "ops", "password": "ops-pass"}, timeout=TIMEOUT)
    assert r.status_code == 200 and r.json()["code"] == 200, r.text
    yield Replicas(a, b, proxy, r.json()["data"]["token"], env, clean_tables)
    proxy.stop()


def test_a_login_through_nginx_is_good_on_every_replica(replicas):
    for base in (replicas.proxy.url, replicas.a.url, replicas.b.url):
        body = replicas.get(base, "/api/machines")
        assert (body["code"], body["data"]["total"]) == (200, 0), (base, body)
    assert replicas.proxy.errors() == ""


def test_a_host_saved_through_a_is_used_through_b(replicas):
    mid = replicas.add_host(replicas.a.url)
    sid = replicas.add_script(mid, "echo hello-from-{{.who}}")
    for base in (replicas.b.url, replicas.proxy.url):
        run = replicas.get(base, f"/api/machines/{mid}/scripts/{sid}/run",
                           params={"params[who]": "b"})
        assert run == {"code": 200, "msg": "success", "data": "hello-from-b\n"}, (base, run)
        top = replicas.get(base, f"/api/machines/{mid}/top")
        assert top["code"] == 200 and top["data"]["totalMem"] > 0, (base, top)


def open_term(base_url, token, machine_id):
    url = base_url.replace("http://", "ws://") + f"/api/machines/{machine_id}/terminal?token={token}"
    t = Term(websocket.create_connection(url, timeout=TIMEOUT, skip_utf8_validation=True))
    return t


@pytest.mark.parametrize("through", ["b", "proxy"])
def test_a_terminal_of_a_host_saved_through_a(replicas, through):
    mid = replicas.add_host(replicas.a.url)
    base = replicas.b.url if through == "b" else replicas.proxy.url
    t = open_term(base, replicas.token, mid)
    try:
        t.cmd("stty -echo 2>/dev/null; echo MARK''ER-$((6*7))\r")
        t.wait_for(r"MARKER-42")
        # Quiet for a while, then more: the proxy keeps the socket open.
        t.pump(1.5)
        t.cmd("echo AGA''IN\r")
        t.wait_for(r"AGAIN")
    finally:
        t.close()


def server_port(answer):
    """The sshd port a script `echo $SSH_CONNECTION` reached."""
    assert answer["code"] == 200, answer
    return int(answer["data"].split()[3])


def test_a_key_pinned_through_a_is_refused_through_b_after_it_changes(replicas, own_sshd):
    port, start, stop = own_sshd
    first = start()
    mid = replicas.add_host(replicas.a.url, port=port)  # A's first contact pins the key
    sid = replicas.add_script(mid, "echo $SSH_CONNECTION")
    assert server_port(replicas.get(replicas.a.url, f"/api/machines/{mid}/scripts/{sid}/run")) \
        == port
    stop(*first)
    start()  # same address, a new host key
    # B never met the host: it checks against what A pinned. (A's cached connection to
    # the old server's session may live on, so this is B's first contact, not the proxy's.)
    for path in (f"/api/machines/{mid}/scripts/{sid}/run", f"/api/machines/{mid}/top"):
        assert replicas.get(replicas.b.url, path) == \
            {"code": 400, "msg": CLI_FAILED, "data": None}, path
    assert "has changed" in replicas.b.stderr()


# A cached connection on A follows an edit made through B within the check interval.
def test_an_edit_through_b_is_seen_by_a_within_3_s(replicas, own_sshd):
    new_port, start, _ = own_sshd
    start()
    env = replicas.env
    mid = replicas.add_host(replicas.a.url)
    sid = replicas.add_script(mid, "echo $SSH_CONNECTION")
    run = f"/api/machines/{mid}/scripts/{sid}/run"
    assert server_port(replicas.get(replicas.a.url, run)) == env["ssh_port"]  # cached on A
    replicas.add_host(replicas.b.url, port=new_port, mid=mid)
    saved = time.monotonic()
    seen = [server_port(replicas.get(replicas.a.url, run))]
    while seen[-1] != new_port and time.monotonic() - saved < 3.0:
        time.sleep(0.1)
        seen.append(server_port(replicas.get(replicas.a.url, run)))
    assert seen[-1] == new_port and time.monotonic() - saved < 3.0, seen


def client_loop(urls, token, stop, answers):
    s = requests.Session()
    while not stop.is_set():
        for url in urls:
            try:
                r = s.get(url, headers={"Authorization": token}, timeout=TIMEOUT)
                code = r.json().get("code") if r.status_code == 200 else r.text[:200]
                answers.append((r.status_code, code))
            except (requests.RequestException, ValueError) as e:
                answers.append(("error", repr(e)))


# A is stopped with SIGTERM while clients keep asking through nginx: A drains, finishes
# what it has, exits 0, and B answers everything after; no client sees an error.
def test_a_client_loop_survives_a_replica_stopping(replicas):
    mid = replicas.add_host(replicas.b.url)
    sid = replicas.add_script(mid, "echo still-here")
    urls = [f"{replicas.proxy.url}/api/machines",
            f"{replicas.proxy.url}/api/machines/{mid}/scripts/{sid}/run"]
    stop = threading.Event()
    answers = []
    loops = [threading.Thread(target=client_loop, args=(urls, replicas.token, stop, answers))
             for _ in range(4)]
    for t in loops:
        t.start()
    try:
        time.sleep(1.0)
        before = len(answers)
        replicas.a.proc.send_signal(signal.SIGTERM)
        assert replicas.a.proc.wait(timeout=15) == 0, replicas.a.stderr()
        during = len(answers) - before
        time.sleep(1.0)
    finally:
        stop.set()
        for t in loops:
            t.join()
    after = len(answers) - before - during
    failed = [a for a in answers if a != (200, 200)]
    assert failed == [], failed[:5]
    assert before > 0 and during > 0 and after > 20, (before, during, after)
