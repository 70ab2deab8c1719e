"""Stored scripts: saving, listing, deleting and running them on the real sshd."""

import concurrent.futures
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest
import requests

from conftest import base_config

TIMEOUT = 20
SHARED = 9999999
SERVER_ERROR = {"code": 500, "msg": "server error", "data": None}


def ok(data=None):
    return {"code": 200, "msg": "success", "data": data}


def biz(msg):
    return {"code": 400, "msg": msg, "data": None}


class Api:
    def __init__(self, svc, token):
        self.svc = svc
        self.headers = {"Authorization": token}

    def get(self, path, **kw):
        r = requests.get(self.svc.url + path, headers=self.headers, timeout=TIMEOUT, **kw)
        assert r.status_code == 200, r.text
        return r.json()

    def save(self, body):
        r = requests.post(f"{self.svc.url}/api/machines/1/scripts", json=body,
                          headers=self.headers, timeout=TIMEOUT)
        return r.json()

    def delete(self, script_id, machine_id=1):
        r = requests.delete(f"{self.svc.url}/api/machines/{machine_id}/scripts/{script_id}",
                            headers=self.headers, timeout=TIMEOUT)
        return r.json()

    def raw_get(self, target):
        """GET with the target sent byte for byte (requests would encode "[" and "]")."""
        conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=TIMEOUT)
        try:
            conn.request("GET", target, headers=self.headers)
            r = conn.getresponse()
            assert r.status == 200
            return json.loads(r.read())
        finally:
            conn.close()

    def run(self, machine_id, script_id, query=""):
        return self.get(f"/api/machines/{machine_id}/scripts/{script_id}/run{query}")

    def wait_log(self, needle, count=1):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            text = self.svc.stderr()
            if text.count(needle) >= count:
                return text
            time.sleep(0.05)
        return self.svc.stderr()


def login_api(db, service, env):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES ('admin', 'pw', 0)")
        for mid in (3, 4):
            cur.execute("INSERT INTO t_machine (id, name, ip, port, username, password) "
                        "VALUES (%s, %s, %s, %s, %s, %s)",
                        (mid, f"host{mid}", env["ssh_host"], env["ssh_port"], env["ssh_user"],
                         env["ssh_password"]))
    r = requests.post(f"{service.url}/api/accounts/login",
                      json={"username": "admin", "password": "pw"}, timeout=TIMEOUT)
    token = r.json()["data"]["token"]
    return Api(service, token)


@pytest.fixture
def api(clean_tables, service, env):
    return login_api(clean_tables, service, env)


MIB = 1 << 20


@pytest.fixture
def small_api(clean_tables, start_service, env):
    """A service that keeps at most 1 MiB of a run's output."""
    config = base_config(env)
    config["script"] = {"max-output-bytes": MIB}
    return login_api(clean_tables, start_service(config), env)


def add_script(db, machine_id, script, name="s", description="d", type_=0):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine_script (name, machine_id, type, description, script) "
                    "VALUES (%s, %s, %s, %s, %s)", (name, machine_id, type_, description, script))
        return cur.lastrowid


def script_rows(db):
    with db.cursor() as cur:
        cur.execute("SELECT id, name, machine_id, type, description, script, creator, modifier "
                    "FROM t_machine_script ORDER BY id")
        return cur.fetchall()


@pytest.fixture
def shared_dir():
    """A directory the ssh user can read and write, with one known file."""
    d = tempfile.mkdtemp(prefix="devops-scripts-")
    os.chmod(d, 0o777)
    with open(os.path.join(d, "marker-file"), "w"):
        pass
    yield d
    shutil.rmtree(d, ignore_errors=True)


# ---------------------------------------------------------------- saving and listing


def test_shared_script_saved_without_host_listed_only_under_shared_id(api, db):
    assert api.save({"Name": "up", "MachineId": SHARED, "Type": 2, "Description": "load",
                     "Script": "echo shared"}) == ok()
    [(sid, name, mid, type_, desc, script, creator, modifier)] = script_rows(db)
    assert (name, mid, type_, desc, script, creator, modifier) == \
        ("up", SHARED, 2, "load", "echo shared", "admin", "admin")

    page = api.get(f"/api/machines/{SHARED}/scripts")
    assert page == ok({"total": 1, "list": [{"id": sid, "name": "up", "script": "echo shared",
                                             "type": 2, "description": "load",
                                             "machineId": SHARED}]})
    assert api.get("/api/machines/3/scripts") == ok({"total": 0, "list": []})
    for host in (3, 4):
        assert api.run(host, sid) == ok("shared\n")


def test_list_of_one_host_newest_first_and_paged(api, db):
    ids = [add_script(db, 3, f"echo {n}", name=f"n{n}") for n in range(3)]
    add_script(db, 4, "echo other")
    add_script(db, SHARED, "echo shared")
    page = api.get("/api/machines/3/scripts", params={"pageNum": 1, "pageSize": 2})
    assert page["data"]["total"] == 3
    assert [row["id"] for row in page["data"]["list"]] == [ids[2], ids[1]]
    page = api.get("/api/machines/3/scripts", params={"pageNum": 2, "pageSize": 2})
    assert [row["name"] for row in page["data"]["list"]] == ["n0"]


def test_save_for_unknown_host_writes_nothing(api, db):
    assert api.save({"Name": "x", "MachineId": 5, "Script": "ls"}) == biz("该机器不存在")
    assert api.save({"Name": "x", "Script": "ls"}) == biz("该机器不存在")
    assert script_rows(db) == ()


def test_update_with_empty_script_keeps_the_text(api, db):
    sid = add_script(db, 3, "uptime", name="old")
    assert api.save({"id": sid, "name": "new", "machineId": 3, "script": ""}) == ok()
    [(_, name, mid, _, _, script, _, modifier)] = script_rows(db)
    assert (name, mid, script, modifier) == ("new", 3, "uptime", "admin")


def test_routes_need_a_token(api):
    r = requests.get(f"{api.svc.url}/api/machines/3/scripts", timeout=TIMEOUT)
    assert r.json() == {"code": 501, "msg": "token error", "data": None}


# ---------------------------------------------------------------- running


@pytest.mark.parametrize("query", [
    "?params[dir]={d}",
    "?params%5Bdir%5D={d}",
    "?params%5bdir%5d={d}&params[dir]=/nowhere&pageNum=1",
])
def test_parameters_from_raw_and_encoded_keys(api, db, shared_dir, query):
    sid = add_script(db, 3, "ls {{.dir}}")
    target = f"/api/machines/3/scripts/{sid}/run" + query.format(d=shared_dir)
    assert api.raw_get(target) == ok("marker-file\n")


def test_missing_parameter_and_values_sent_unchanged(api, db, shared_dir):
    sid = add_script(db, 3, "echo '{{.name}}'; printf '%s|' {{.words}}")
    assert api.run(3, sid, "?params[words]=x y") == ok("<no value>\nx|y|")
    assert api.run(3, sid, "?params[name]=a b&params[words]=x&params[other]=1") == ok("a b\nx|")
    # Nothing is escaped: the value takes part in the command.
    flag = os.path.join(shared_dir, "flag")
    assert api.run(3, sid, f"?params[words]=1;touch%20{flag}")["code"] == 200
    assert os.path.exists(flag)


def test_both_streams_in_arrival_order(api, db):
    sid = add_script(db, 3, "echo a; sleep 0.2; echo b >&2; sleep 0.2; echo c")
    assert api.run(3, sid) == ok("a\nb\nc\n")


@pytest.mark.parametrize("script,msg", [
    ("echo printed; echo err >&2; exit 1", "执行命令失败：Process exited with status 1"),
    ("exit 7", "执行命令失败：Process exited with status 7"),
    ("kill -KILL $$", "执行命令失败：Process exited with status 137 from signal KILL"),
])
def test_failed_run_gives_no_output(api, db, script, msg):
    sid = add_script(db, 3, script)
    assert api.run(3, sid) == biz(msg)


def test_script_of_another_host(api, db):
    sid = add_script(db, 3, "echo mine")
    assert api.run(4, sid) == biz("该脚本不属于该机器")
    assert api.run(3, sid) == ok("mine\n")


@pytest.mark.parametrize("template,cause", [
    ("touch {dir}/flag; echo {{{{.name", "template: tmpl:1: unclosed action"),
    ("touch {dir}/flag\n{{{{if .a}}}}x", "template: tmpl:2: unexpected EOF"),
    ("touch {dir}/flag {{{{range .a}}}}{{{{end}}}}", "unsupported keyword \"range\""),
])
def test_broken_template_sends_nothing(api, db, shared_dir, template, cause):
    sid = add_script(db, 3, template.format(dir=shared_dir))
    assert api.run(3, sid, "?params[name]=x") == SERVER_ERROR
    text = api.wait_log(cause)
    assert cause in text
    assert not os.path.exists(os.path.join(shared_dir, "flag"))


@pytest.mark.parametrize("path,msg", [
    ("/api/machines/3/scripts/-1/run", "scriptId错误"),
    ("/api/machines/3/scripts/0/run", "scriptId错误"),
    ("/api/machines/3/scripts/x/run", "scriptId错误"),
    ("/api/machines/0/scripts/1/run", "machineId错误"),
    ("/api/machines/3/scripts/999/run", "该脚本不存在"),
])
def test_bad_ids(api, path, msg):
    assert api.get(path) == biz(msg)


def test_unknown_host_for_a_shared_script(api, db):
    sid = add_script(db, SHARED, "echo x")
    assert api.run(77, sid) == biz("获取客户端错误")


def test_runs_on_one_host_go_at_once(api, db):
    sid = add_script(db, 3, "sleep 1; echo {{.n}}")
    api.run(3, add_script(db, 3, "true"))  # the connection is made once, before timing
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        answers = list(pool.map(lambda n: api.run(3, sid, f"?params[n]={n}"), range(6)))
    elapsed = time.monotonic() - start
    assert answers == [ok(f"{n}\n") for n in range(6)]
    assert elapsed < 3.0, elapsed


def test_more_runs_than_the_hosts_session_limit(api, db):
    # OpenSSH serves 10 sessions per connection; the rest must not fail.
    sid = add_script(db, 3, "sleep 1; echo {{.n}}")
    with concurrent.futures.ThreadPoolExecutor(14) as pool:
        answers = list(pool.map(lambda n: api.run(3, sid, f"?params[n]={n}"), range(14)))
    assert answers == [ok(f"{n}\n") for n in range(14)]


# ---------------------------------------------------------------- quoting


def test_sh_keeps_a_value_one_word(api, db, shared_dir):
    odd = os.path.join(shared_dir, "it's a dir")
    os.mkdir(odd)
    open(os.path.join(odd, "inside"), "w").close()
    flag = os.path.join(shared_dir, "flag")
    sid = add_script(db, 3, "ls {{sh .dir}} 2>&1; echo {{.tail | sh}}; echo end")
    cases = [
        (odd, "x", "inside\nx\nend\n"),
        ("x'; id; echo 'y", "$(touch " + flag + ")",
         "ls: cannot access 'x'\\''; id; echo '\\''y': No such file or directory\n"
         "$(touch " + flag + ")\nend\n"),
    ]
    for d, tail, want in cases:
        r = requests.get(f"{api.svc.url}/api/machines/3/scripts/{sid}/run",
                         params={"params[dir]": d, "params[tail]": tail},
                         headers=api.headers, timeout=TIMEOUT)
        assert r.json() == ok(want)
    assert not os.path.exists(flag)


# ---------------------------------------------------------------- bounds


def test_output_beyond_the_bound_is_cut_and_noted(small_api, db):
    note = "…(输出超过1 MiB，已截断)"
    cases = [
        (f"head -c {3 * MIB} /dev/zero | tr '\\0' a", ok("a" * MIB + "\n" + note)),
        (f"head -c {MIB} /dev/zero | tr '\\0' a", ok("a" * MIB)),
        (f"head -c {MIB - 1} /dev/zero | tr '\\0' a; echo; echo more", ok("a" * (MIB - 1) + "\n" + note)),
        (f"head -c {3 * MIB} /dev/zero; exit 3", biz("执行命令失败：Process exited with status 3")),
    ]
    for script, want in cases:
        sid = add_script(db, 3, script)
        assert small_api.run(3, sid) == want, script


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


@pytest.mark.skipif(os.environ.get("DEVOPS_SANITIZED") == "1",
                    reason="a sanitizer's shadow memory hides the service's own")
def test_output_beyond_the_bound_is_never_held(small_api, db):
    sid = add_script(db, 3, "head -c 400000000 /dev/zero; echo done")
    small_api.run(3, add_script(db, 3, "true"))  # connect first: its memory is not the run's
    before = peak_rss_kib(small_api.svc.proc.pid)
    answer = small_api.run(3, sid)
    assert answer["code"] == 200 and answer["data"].endswith("…(输出超过1 MiB，已截断)")
    # 400 MB went through; the service's peak grew by far less than that.
    assert peak_rss_kib(small_api.svc.proc.pid) - before < 64 * 1024


def user_processes(env, pattern):
    p = subprocess.run(["pgrep", "-u", env["ssh_user"], "-f", pattern],
                       capture_output=True, text=True)
    return p.stdout.split()


def test_run_is_hung_up_when_the_client_leaves(api, db, env, shared_dir):
    marker = os.path.join(shared_dir, "x-marker")
    sid = add_script(db, 3, f"sleep 30.7373; touch {marker}")
    sock = socket.create_connection(("127.0.0.1", api.svc.port), timeout=TIMEOUT)
    sock.sendall(f"GET /api/machines/3/scripts/{sid}/run HTTP/1.1\r\nHost: x\r\n"
                 f"Authorization: {api.headers['Authorization']}\r\n\r\n".encode())
    # The bracket keeps pgrep from finding the shell that runs the script.
    deadline = time.monotonic() + 10
    while not user_processes(env, "^[s]leep 30.7373") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert user_processes(env, "^[s]leep 30.7373"), "the run never started"
    time.sleep(1)
    sock.close()
    deadline = time.monotonic() + 5
    while user_processes(env, "[s]leep 30.7373") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert user_processes(env, "[s]leep 30.7373") == []
    assert not os.path.exists(marker)
    assert "ssh: the run was abandoned" in api.wait_log("ssh: the run was abandoned")
    # The host's connection serves the next run as before.
    assert api.run(3, add_script(db, 3, "echo next")) == ok("next\n")


# ---------------------------------------------------------------- deleting and the log


def test_delete(api, db):
    sid = add_script(db, 3, "ls")
    assert api.delete(999, machine_id=3) == biz("该脚本不存在")
    assert api.delete(sid, machine_id=42) == ok()  # any machine id in the path
    assert script_rows(db) == ()


def test_operation_log_lines(api, db):
    assert api.save({"Name": "n1", "MachineId": 3, "Type": 1, "Description": "d1",
                     "Script": "echo {{.x}}"}) == ok()
    [(sid, *_)] = script_rows(db)
    api.run(3, sid, "?params[x]=hi")
    bad = add_script(db, 3, "exit 1", name="bad")
    api.run(3, bad)
    api.delete(sid)
    api.delete(12345)
    text = api.wait_log("删除脚本", 2)

    form = json.dumps({"Id": 0, "Name": "n1", "MachineId": 3, "Type": 1, "Description": "d1",
                       "Script": "echo {{.x}}"}, separators=(",", ":"))
    assert re.search(r"\[INFO\] .*POST=/api/machines/1/scripts.*保存脚本 ->\d+ms\n--> " +
                     re.escape(form) + "\n", text), text
    assert re.search(r"\[INFO\] .*执行机器脚本 ->\d+ms\n--> " +
                     re.escape(f'"[machineId: 3, scriptId: {sid}, name: n1]"') + "\n", text), text
    assert re.search(r"\[ERROR\] .*执行机器脚本\n--> " +
                     re.escape(f'"[machineId: 3, scriptId: {bad}, name: bad]"') +
                     r"\n<-e errCode: 400, errMsg: 执行命令失败：Process exited with status 1\n",
                     text), text
    assert re.search(r"\[INFO\] .*DELETE=/api/machines/1/scripts/\d+.*删除脚本 ->\d+ms\n--> " +
                     re.escape(f'"[scriptId: {sid}, name: n1, desc: d1, script: echo {{{{.x}}}}]"')
                     + "\n", text), text
    # A missing script: no details, the handler never got that far.
    assert re.search(r"\[ERROR\] .*删除脚本\n<-e errCode: 400, errMsg: 该脚本不存在\n", text), text
    # The list writes no line.
    api.get("/api/machines/3/scripts")
    assert "GET=/api/machines/3/scripts " not in api.svc.stderr()
