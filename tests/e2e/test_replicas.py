"""Two replicas of the service (their own data directories, one key, one system
database) behind Debian's nginx with the shipped packaging/nginx-replicas.conf."""

import os
import shutil
import sys
import threading
import time

import pytest
import requests
import websocket

from conftest import ENV_DIR, base_config, free_port
from test_terminal import Term

sys.path.insert(0, ENV_DIR)
import nginxlib  # noqa: E402

TIMEOUT = 20
KEY_FILE = "secret.key"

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

    def add_host(self, base, name="shared-host"):
        e = self.env
        body = self.post(base, "/api/machines", {
            "name": name, "ip": e["ssh_host"], "port": e["ssh_port"], "username": e["ssh_user"],
            "password": e["ssh_password"]})
        assert body["code"] == 200, body
        with self.db.cursor() as cur:
            cur.execute("SELECT id FROM t_machine WHERE name = %s", (name,))
            return cur.fetchone()[0]


def replica_config(env, jwt_key, data_dir):
    config = base_config(env)
    config["server"]["jwt-key"] = jwt_key
    config["server"]["data-dir"] = data_dir
    return config


@pytest.fixture
def replicas(env, clean_tables, start_service, tmp_path):
    jwt_key = os.urandom(24).hex()
    dir_a, dir_b = str(tmp_path / "data-a"), str(tmp_path / "data-b")
    a = start_service(replica_config(env, jwt_key, dir_a))
    assert a.alive(), a.stderr()
    # The replicas share the key that seals stored host passwords: A made it, B gets a copy.
    os.makedirs(dir_b, mode=0o700)
    shutil.copy2(os.path.join(dir_a, KEY_FILE), os.path.join(dir_b, KEY_FILE))
    os.chmod(os.path.join(dir_b, KEY_FILE), 0o600)
    b = start_service(replica_config(env, jwt_key, dir_b))
    assert b.alive(), b.stderr()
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
    with replicas.db.cursor() as cur:
        cur.execute("INSERT INTO t_machine_script (name, machine_id, type, description, script) "
                    "VALUES ('hello', %s, 0, 'd', 'echo hello-from-{{.who}}')", (mid,))
        sid = cur.lastrowid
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


def client_loop(url, token, stop, answers):
    s = requests.Session()
    while not stop.is_set():
        try:
            r = s.get(url, headers={"Authorization": token}, timeout=TIMEOUT)
            answers.append((r.status_code, r.json().get("code") if r.status_code == 200 else r.text))
        except (requests.RequestException, ValueError) as e:
            answers.append(("error", repr(e)))


# One replica goes away while clients keep asking: the proxy sends them to the other.
def test_a_client_loop_survives_a_replica_stopping(replicas):
    stop = threading.Event()
    answers = []
    loops = [threading.Thread(target=client_loop,
                              args=(f"{replicas.proxy.url}/api/machines", replicas.token, stop,
                                    answers))
             for _ in range(4)]
    for t in loops:
        t.start()
    try:
        time.sleep(1.0)
        before = len(answers)
        replicas.a.stop()
        assert not replicas.a.alive()
        time.sleep(1.5)
    finally:
        stop.set()
        for t in loops:
            t.join()
    after = len(answers) - before
    failed = [a for a in answers if a != (200, 200)]
    assert failed == [], failed[:5]
    assert before > 0 and after > 20, (before, after)
