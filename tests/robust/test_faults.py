"""Faults: the system database killed under load, SSH connections cut in the middle of
a transfer, a terminal and a script run, a host that never answers, and the disk spill
of large uploads."""

import json
import os
import shutil
import socket
import threading
import time

import pytest
import requests
import websocket

from e2e_conftest import mariadb_start, mariadb_stop
from robustlib import (TIMEOUT, add_account, add_file_root, add_host, add_script, base_config,
                       eventually, login, session_pids)


def envelope(r):
    assert r.status_code == 200, r.text
    body = r.json()
    assert set(body) == {"code", "msg", "data"}, body
    return body


class Api:
    def __init__(self, svc, token):
        self.svc = svc
        self.headers = {"Authorization": token}

    def get(self, path, **kw):
        kw.setdefault("timeout", TIMEOUT)
        return requests.get(self.svc.url + path, headers=self.headers, **kw)

    def hosts(self):
        return envelope(self.get("/api/machines"))

    def run(self, machine_id, script_id, timeout=TIMEOUT):
        return envelope(self.get(f"/api/machines/{machine_id}/scripts/{script_id}/run",
                                 timeout=timeout))

    def read_dir(self, machine_id, file_id, path):
        return envelope(self.get(f"/api/machines/{machine_id}/files/{file_id}/read-dir",
                                 params={"path": path}))

    def top(self, machine_id, timeout=TIMEOUT):
        return envelope(self.get(f"/api/machines/{machine_id}/top", timeout=timeout))


@pytest.fixture
def svc(env, clean_tables, start_service, tmp_path):
    # The system's temporary directory is not where spills go.
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    s = start_service(base_config(env), extra_env={"TMPDIR": str(decoy)})
    assert s.alive(), s.stderr()
    add_account(clean_tables)
    s.api = Api(s, login(s))
    s.spill = os.path.join(s.dir, "data", "tmp")
    s.decoy = decoy
    s.machine_id = add_host(clean_tables, env)
    return s


# ---------------------------------------------------------------- system database


class Load:
    """Kept-alive clients listing hosts in a loop; every answer is kept with its time."""

    def __init__(self, api, clients=8, limit_s=90):
        self.api = api
        self.stop = threading.Event()
        self.answers = []  # (monotonic time, status, body or error)
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._run, args=(limit_s,), daemon=True)
                        for _ in range(clients)]
        for t in self.threads:
            t.start()

    def _run(self, limit_s):
        deadline = time.monotonic() + limit_s
        with requests.Session() as s:
            while not self.stop.is_set() and time.monotonic() < deadline:
                try:
                    r = s.get(self.api.svc.url + "/api/machines", headers=self.api.headers,
                              timeout=TIMEOUT)
                    got = (time.monotonic(), r.status_code, r.json())
                except Exception as e:  # judged by the test
                    got = (time.monotonic(), None, repr(e))
                with self.lock:
                    self.answers.append(got)
                time.sleep(0.005)

    def since(self, t):
        with self.lock:
            return [a for a in self.answers if a[0] >= t]

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(TIMEOUT)
        assert not any(t.is_alive() for t in self.threads)


def test_database_killed_and_restarted_under_load(env, svc, clean_tables):
    api = svc.api
    real = {"total": 1}
    assert api.hosts()["data"]["total"] == 1
    load = Load(api)
    try:
        time.sleep(1)
        mariadb_stop(env, kill=True)
        down_at = time.monotonic()
        try:
            time.sleep(1)
            # A login needs the database: its error envelope.
            r = requests.post(f"{svc.url}/api/accounts/login",
                              json={"username": "robust", "password": "robust-pass"},
                              timeout=TIMEOUT)
            body = envelope(r)
            assert body["code"] != 200 and body["msg"] and body["data"] is None, body
            # A page query reports no failure: the empty page.
            assert api.hosts() == {"code": 200, "msg": "success",
                                   "data": {"total": 0, "list": []}}
        finally:
            back_at = time.monotonic()
            mariadb_start(env)
        # Within 5 s of the database's return every request has real data again.
        assert eventually(lambda: api.hosts()["data"]["total"] == 1, 5, 0.1)
        time.sleep(5.5 - (time.monotonic() - back_at))
        settled = time.monotonic()
        time.sleep(1)
    finally:
        load.end()
    assert svc.alive(), svc.stderr()
    answers = load.answers
    assert answers and all(a[1] == 200 for a in answers), [a for a in answers if a[1] != 200][:3]
    during = [a for a in answers if down_at + 0.5 < a[0] < back_at]
    assert during and all(a[2]["data"] == {"total": 0, "list": []} for a in during)
    after = load.since(settled)
    assert after and all(a[2]["code"] == 200 and a[2]["data"]["total"] == real["total"]
                         for a in after), after[:3]
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": "robust", "password": "robust-pass"}, timeout=TIMEOUT)
    assert envelope(r)["code"] == 200


# ---------------------------------------------------------------- SSH connections cut


def cut_connections(env):
    pids = session_pids(env["ssh_user"])
    assert pids, "no SSH session to cut"
    for pid in pids:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


@pytest.fixture
def area(env):
    """A directory of the test user's, removed afterwards."""
    base = os.path.join(os.path.expanduser(f"~{env['ssh_user']}"), f"robust-{os.getpid()}")
    os.makedirs(base, exist_ok=True)
    shutil.chown(base, env["ssh_user"])
    yield base
    shutil.rmtree(base, ignore_errors=True)


def make_file(area, env, name, size):
    path = os.path.join(area, name)
    with open(path, "wb") as f:
        f.truncate(size)
    shutil.chown(path, env["ssh_user"])
    return path


def next_feature_works(svc, area, file_id, script_id):
    """Every feature redials: a listing, a script run and a terminal all succeed."""
    api = svc.api
    assert eventually(lambda: api.read_dir(svc.machine_id, file_id, area)["code"] == 200, 10,
                      0.2)
    assert api.run(svc.machine_id, script_id) == {"code": 200, "msg": "success",
                                                  "data": "ok\n"}
    terminal_echoing(svc, "echo RE$((1+1))DIALED", b"RE2DIALED").close()


def terminal_echoing(svc, command, marker):
    """A terminal on the test host that has run `command` and shown `marker`."""
    ws = websocket.create_connection(
        f"ws://127.0.0.1:{svc.port}/api/machines/{svc.machine_id}/terminal"
        f"?token={svc.api.headers['Authorization']}", timeout=TIMEOUT)
    try:
        ws.send(json.dumps({"type": "cmd", "msg": command + "\r"}))
        seen = b""
        deadline = time.monotonic() + TIMEOUT
        while marker not in seen and time.monotonic() < deadline:
            _, data = ws.recv_data()
            seen += data
        assert marker in seen
    except BaseException:
        ws.close()
        raise
    return ws


@pytest.fixture
def ssh_setup(svc, env, clean_tables, area):
    file_id = add_file_root(clean_tables, svc.machine_id, area)
    ok_script = add_script(clean_tables, svc.machine_id, "echo ok", name="ok")
    long_script = add_script(clean_tables, svc.machine_id, "sleep 30; echo late", name="long")
    # The connection is up before anything is cut.
    assert svc.api.read_dir(svc.machine_id, file_id, area)["code"] == 200
    return file_id, ok_script, long_script


def test_cut_during_a_download(svc, env, area, ssh_setup):
    file_id, ok_script, _ = ssh_setup
    size = 256 << 20
    path = make_file(area, env, "big.bin", size)
    r = svc.api.get(f"/api/machines/{svc.machine_id}/files/{file_id}/read",
                    params={"path": path, "type": "1"}, stream=True)
    assert r.status_code == 200 and r.headers["Content-Length"] == str(size)
    it = r.iter_content(1 << 20)
    got = len(next(it))
    cut_connections(env)
    deadline = time.monotonic() + 30
    try:
        for chunk in it:
            got += len(chunk)
            assert time.monotonic() < deadline
    except requests.exceptions.RequestException:
        pass
    assert got < size
    next_feature_works(svc, area, file_id, ok_script)


def test_cut_during_a_terminal(svc, env, area, ssh_setup):
    file_id, ok_script, _ = ssh_setup
    ws = terminal_echoing(svc, "echo UP$((2+3))", b"UP5")
    try:
        cut_connections(env)
        # The terminal ends: the socket closes (with its close frame) within the bound.
        ended = False
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            ws.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                op, _ = ws.recv_data(control_frame=True)
            except websocket.WebSocketTimeoutException:
                continue
            except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
                ended = True
                break
            if op == websocket.ABNF.OPCODE_CLOSE:
                ended = True
                break
        assert ended, svc.stderr()[-3000:]
    finally:
        ws.close()
    next_feature_works(svc, area, file_id, ok_script)


def test_cut_during_a_script_run(svc, env, area, ssh_setup):
    file_id, ok_script, long_script = ssh_setup
    result = {}

    def run():
        try:
            result["env"] = svc.api.run(svc.machine_id, long_script, timeout=60)
        except Exception as e:  # judged below
            result["error"] = repr(e)

    t = threading.Thread(target=run)
    t.start()
    try:
        assert eventually(lambda: any("sleep" in os.popen(f"ps -o args= -u {env['ssh_user']}")
                                      .read() for _ in [0]), 10)
        started = time.monotonic()
        cut_connections(env)
        t.join(20)
        assert not t.is_alive()
        assert time.monotonic() - started < 20
    finally:
        t.join(60)
    body = result.get("env")
    assert body and body["code"] != 200 and body["msg"] and body["data"] is None, result
    next_feature_works(svc, area, file_id, ok_script)


# ---------------------------------------------------------------- a host that never answers


def test_silent_host_holds_others_at_most_the_dial_bound(svc, env, clean_tables):
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        mute_id = add_host(clean_tables, env, name="mute", port=silent.getsockname()[1])
        ok_script = add_script(clean_tables, svc.machine_id, "echo ok", name="ok")
        result = {}

        def stuck():
            started = time.monotonic()
            result["env"] = svc.api.top(mute_id, timeout=60)
            result["took"] = time.monotonic() - started

        t = threading.Thread(target=stuck)
        t.start()
        try:
            time.sleep(0.5)
            started = time.monotonic()
            body = svc.api.run(svc.machine_id, ok_script, timeout=60)
            waited = time.monotonic() - started
            t.join(60)
        finally:
            t.join(60)
        assert body == {"code": 200, "msg": "success", "data": "ok\n"}
        assert result["env"]["code"] != 200 and result["env"]["data"] is None, result
        # The silent host gives up within its dial bound; the other waited no longer.
        assert result["took"] < 15, result
        assert waited <= result["took"] + 1, (waited, result)
        # And afterwards the good host is served at once.
        started = time.monotonic()
        assert svc.api.run(svc.machine_id, ok_script)["code"] == 200
        assert time.monotonic() - started < 2


# ---------------------------------------------------------------- upload spill


def spilled(svc):
    assert os.listdir(svc.decoy) == []
    return sorted(os.listdir(svc.spill))


def upload(svc, file_id, path, size, name="big.bin", cut_after=None):
    """A multipart upload of `size` zero bytes; with `cut_after`, the client leaves
    after that many bytes of the body."""
    boundary = "robustboundary1234"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n{path}\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    length = len(head) + size + len(tail)
    target = f"/api/machines/{svc.machine_id}/files/{file_id}/upload"
    with socket.create_connection(("127.0.0.1", svc.port), timeout=60) as s:
        s.sendall((f"POST {target} HTTP/1.1\r\nHost: x\r\n"
                   f"Authorization: {svc.api.headers['Authorization']}\r\n"
                   f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                   f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode() + head)
        sent = 0
        block = b"\0" * (1 << 20)
        limit = size if cut_after is None else cut_after
        while sent < limit:
            n = min(len(block), limit - sent)
            s.sendall(block[:n])
            sent += n
        if cut_after is not None:
            # The spill exists while the body is being read.
            assert eventually(lambda: spilled(svc) != [], 10)
            return None
        s.sendall(tail)
        got = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
        return json.loads(got.split(b"\r\n\r\n", 1)[1])


@pytest.mark.parametrize("case", ["stored", "outside the root", "unknown root", "client left",
                                  "connection cut"])
def test_upload_spill_is_removed_on_every_path(svc, env, clean_tables, area, case):
    file_id = add_file_root(clean_tables, svc.machine_id, area)
    size = 24 << 20  # well beyond what a form keeps in memory
    if case == "stored":
        body = upload(svc, file_id, area, size)
        assert body["code"] == 200, body
        assert os.path.getsize(os.path.join(area, "big.bin")) == size
    elif case == "outside the root":
        body = upload(svc, file_id, "/etc", size)
        assert body["code"] == 400, body
    elif case == "unknown root":
        body = upload(svc, file_id + 1000, area, size)
        assert body["code"] == 400, body
    elif case == "client left":
        upload(svc, file_id, area, size, cut_after=16 << 20)
    else:
        result = {}

        def send():
            try:
                result["env"] = upload(svc, file_id, area, 256 << 20)
            except Exception as e:  # judged below
                result["error"] = repr(e)

        t = threading.Thread(target=send)
        t.start()
        try:
            # The upload is written under a temporary name first: cut once it appears.
            assert eventually(lambda: len(os.listdir(area)) > 0, 60, 0.01)
            cut_connections(env)
        finally:
            t.join(90)
        assert not t.is_alive()
        assert result.get("env", {}).get("code") == 400, result
        assert not os.path.exists(os.path.join(area, "big.bin"))
    assert eventually(lambda: spilled(svc) == [], 10), spilled(svc)
    assert svc.alive(), svc.stderr()
