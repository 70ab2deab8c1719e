"""Script runs: the history of every run, live runs over a WebSocket, batches over many hosts."""

import json
import os
import socket
import subprocess
import threading
import time

import pytest
import requests
import websocket

import envlib
from conftest import base_config

TIMEOUT = 20
SHARED = 9999999
MIB = 1 << 20
LIST_KEYS = ["id", "kind", "batchId", "scriptId", "scriptName", "machineId", "machineName",
             "accountId", "accountName", "startTime", "endTime", "exitStatus", "outputBytes"]


def ok(data=None):
    return {"code": 200, "msg": "success", "data": data}


def biz(msg):
    return {"code": 400, "msg": msg, "data": None}


class Api:
    def __init__(self, svc, token, account_id):
        self.svc = svc
        self.token = token
        self.account_id = account_id
        self.headers = {"Authorization": token}

    def get(self, path, **kw):
        r = requests.get(self.svc.url + path, headers=self.headers, timeout=TIMEOUT, **kw)
        assert r.status_code == 200, r.text
        return r.json()

    def post(self, path, body=None):
        r = requests.post(self.svc.url + path, headers=self.headers, json=body, timeout=TIMEOUT)
        return r.json()

    def run(self, machine_id, script_id, query=""):
        return self.get(f"/api/machines/{machine_id}/scripts/{script_id}/run{query}")

    def runs(self, **query):
        return self.get("/api/script-runs", params=query)

    def batch(self, batch_id):
        return self.get(f"/api/script-batches/{batch_id}")

    def live(self, machine_id, script_id, query="", token=None):
        url = (f"ws://127.0.0.1:{self.svc.port}/api/machines/{machine_id}/scripts/{script_id}"
               f"/run-live?token={token or self.token}{query}")
        return Live(websocket.create_connection(url, timeout=TIMEOUT))


class Live:
    """A live run's client: every message with the time it came."""

    def __init__(self, ws):
        self.ws = ws
        self.msgs = []  # (monotonic time, decoded message)
        self.pings = 0

    def recv_all(self, limit=TIMEOUT):
        """Reads until the server closes; the messages."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            self.ws.settimeout(max(0.01, end - time.monotonic()))
            try:
                op, data = self.ws.recv_data(control_frame=True)
            except websocket.WebSocketTimeoutException:
                continue
            except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
                break
            if op == websocket.ABNF.OPCODE_CLOSE:
                break
            if op == websocket.ABNF.OPCODE_PING:
                self.pings += 1
            if op == websocket.ABNF.OPCODE_TEXT:
                self.msgs.append((time.monotonic(), json.loads(data)))
        return [m for _, m in self.msgs]

    def wait_output(self, needle, limit=TIMEOUT):
        end = time.monotonic() + limit
        while needle not in self.output() and time.monotonic() < end:
            self.ws.settimeout(max(0.01, end - time.monotonic()))
            try:
                data = self.ws.recv()
            except websocket.WebSocketTimeoutException:
                continue
            self.msgs.append((time.monotonic(), json.loads(data)))
        assert needle in self.output(), self.msgs

    def output(self):
        return "".join(m["data"] for _, m in self.msgs if m["type"] == "out")

    def send(self, obj):
        self.ws.send(json.dumps(obj))


def add_machine(db, env, mid, port=None, name=None):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (id, name, ip, port, username, password) "
                    "VALUES (%s, %s, %s, %s, %s, %s)",
                    (mid, name or f"host{mid}", env["ssh_host"], port or env["ssh_port"],
                     env["ssh_user"], env["ssh_password"]))


def add_script(db, machine_id, script, name="s"):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine_script (name, machine_id, type, description, script) "
                    "VALUES (%s, %s, 0, 'd', %s)", (name, machine_id, script))
        return cur.lastrowid


def login(db, svc, env):
    with db.cursor() as cur:
        cur.execute("TRUNCATE TABLE t_script_run")
        cur.execute("INSERT INTO t_account (username, password, status) VALUES ('admin', 'pw', 0)")
        account_id = cur.lastrowid
    for mid in (3, 4):
        add_machine(db, env, mid)
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": "admin", "password": "pw"}, timeout=TIMEOUT)
    return Api(svc, r.json()["data"]["token"], account_id)


@pytest.fixture
def api(clean_tables, service, env):
    return login(clean_tables, service, env)


def rows(db, where="1=1", params=()):
    with db.cursor() as cur:
        cur.execute("SELECT kind, batch_id, script_id, script_name, machine_id, machine_name,"
                    " account_name, exit_status, output_bytes, script, output,"
                    " start_time IS NOT NULL, end_time IS NOT NULL"
                    f" FROM t_script_run WHERE {where} ORDER BY id", params)
        return list(cur.fetchall())


def user_processes(env, pattern):
    p = subprocess.run(["pgrep", "-u", env["ssh_user"], "-f", pattern],
                       capture_output=True, text=True)
    return p.stdout.split()


def wait_gone(env, pattern, limit=5):
    end = time.monotonic() + limit
    while user_processes(env, pattern) and time.monotonic() < end:
        time.sleep(0.05)
    return user_processes(env, pattern) == []


def wait_started(env, pattern, limit=10):
    end = time.monotonic() + limit
    while not user_processes(env, pattern) and time.monotonic() < end:
        time.sleep(0.05)
    assert user_processes(env, pattern), "the run never started"


# ---------------------------------------------------------------- history of the run route


def test_run_route_answers_as_before_and_writes_its_row(api, db):
    good = add_script(db, 3, "echo {{.who}}", name="greet")
    bad = add_script(db, SHARED, "echo oops; echo err >&2; exit 3", name="fails")
    cases = [
        # script, machine, query, answer, the row's (kind, exit, bytes, script, output)
        (good, 3, "?params[who]=world", ok("world\n"),
         ("run", 3, "greet", 0, 6, "echo world", "world\n")),
        (bad, 4, "", biz("执行命令失败：Process exited with status 3"),
         ("run", 4, "fails", 3, 9, "echo oops; echo err >&2; exit 3", "oops\nerr\n")),
    ]
    for sid, mid, query, answer, (kind, m, name, status, nbytes, script, output) in cases:
        assert api.run(mid, sid, query) == answer
        assert rows(db, "script_id = %s", (sid,)) == [
            (kind, 0, sid, name, m, f"host{m}", "admin", status, nbytes, script, output, 1, 1)]


def test_list_and_detail(api, db):
    s1 = add_script(db, 3, "echo one", name="one")
    s2 = add_script(db, SHARED, "echo two", name="two")
    for mid, sid in [(3, s1), (3, s2), (4, s2)]:
        assert api.run(mid, sid)["code"] == 200

    page = api.runs()["data"]
    assert page["total"] == 3 and list(page) == ["total", "list"]
    assert [list(r) for r in page["list"]] == [LIST_KEYS] * 3
    # Newest first.
    assert [(r["machineId"], r["scriptId"]) for r in page["list"]] == [(4, s2), (3, s2), (3, s1)]
    first = page["list"][0]
    assert first["kind"] == "run" and first["batchId"] == 0 and first["scriptName"] == "two"
    assert first["machineName"] == "host4" and first["accountName"] == "admin"
    assert first["accountId"] == api.account_id
    assert first["exitStatus"] == 0 and first["outputBytes"] == 4
    assert first["startTime"] and first["endTime"]

    filters = [
        ({"machineId": 3}, [(3, s2), (3, s1)]),
        ({"scriptId": s2}, [(4, s2), (3, s2)]),
        ({"machineId": 3, "scriptId": s2}, [(3, s2)]),
        ({"machineId": 99}, []),
        ({"pageNum": 2, "pageSize": 2}, [(3, s1)]),
    ]
    for query, want in filters:
        got = api.runs(**query)["data"]["list"]
        assert [(r["machineId"], r["scriptId"]) for r in got] == want, query

    detail = api.get(f"/api/script-runs/{first['id']}")
    assert detail["code"] == 200
    assert list(detail["data"]) == LIST_KEYS + ["script", "output"]
    assert detail["data"]["script"] == "echo two" and detail["data"]["output"] == "two\n"
    for bad in ["999999", "0", "x"]:
        assert api.get(f"/api/script-runs/{bad}") == biz("该执行记录不存在"), bad


def test_row_keeps_one_mib_and_counts_every_byte(api, db):
    cases = [
        (3 * MIB, MIB),
        (MIB, MIB),
        (1000, 1000),
    ]
    for produced, kept in cases:
        sid = add_script(db, 3, f"head -c {produced} /dev/zero | tr '\\0' a")
        answer = api.run(3, sid)
        assert answer == ok("a" * produced)  # the run route's own bound is 16 MiB
        [row] = rows(db, "script_id = %s", (sid,))
        assert row[8] == produced and row[10] == "a" * kept, produced
    # A cut never splits a character.
    sid = add_script(db, 3, f"head -c {MIB - 1} /dev/zero | tr '\\0' a; printf 'é%.0s' 1 2 3")
    api.run(3, sid)
    [row] = rows(db, "script_id = %s", (sid,))
    assert row[8] == MIB - 1 + 6 and row[10] == "a" * (MIB - 1)


def test_bytes_that_are_no_utf8_still_leave_their_row(api, db):
    sid = add_script(db, 3, "printf '\\377\\376ok'; echo {{.p}} >/dev/null")
    answer = api.run(3, sid, "?params[p]=%FF")
    assert answer["code"] == 200
    [row] = rows(db, "script_id = %s", (sid,))
    assert row[8] == 4 and row[10] == "\ufffd\ufffdok"
    assert row[9] == "printf '\\377\\376ok'; echo \ufffd >/dev/null"


def test_old_rows_are_swept_and_open_ones_ended_at_start(clean_tables, start_service, env):
    db = clean_tables
    with db.cursor() as cur:
        cur.execute("TRUNCATE TABLE t_script_run")
        for days in (40, 20):
            cur.execute("INSERT INTO t_script_run (kind, script_name, start_time, end_time,"
                        " script, output) VALUES ('run', %s, NOW() - INTERVAL %s DAY,"
                        " NOW() - INTERVAL %s DAY, '', '')", (f"d{days}", days, days))
        # A run the previous service left unfinished.
        cur.execute("INSERT INTO t_script_run (kind, script_name, start_time, script, output)"
                    " VALUES ('live', 'open', NOW() - INTERVAL 1 HOUR, '', '')")
    config = base_config(env)
    config["script"] = {"history-days": 30}
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    with db.cursor() as cur:
        cur.execute("SELECT script_name, end_time = start_time, exit_status FROM t_script_run"
                    " ORDER BY id")
        assert list(cur.fetchall()) == [("d20", 1, None), ("open", 1, None)]
    assert "已删除过期的脚本执行记录: 1" in svc.stderr()
    assert "已结束上次运行未完成的脚本执行记录: 1" in svc.stderr()


def test_history_days_must_be_positive(clean_tables, start_service, env):
    config = base_config(env)
    config["script"] = {"history-days": 0}
    svc = start_service(config, wait=False)
    assert svc.wait() != 0
    assert "history-days配置无效: 0" in svc.stderr()


# ---------------------------------------------------------------- live runs


def test_live_output_in_order_then_exit(api, db):
    sid = add_script(db, 3, "echo a; sleep 0.4; echo b >&2; sleep 0.4; echo {{.last}}; exit 4",
                     name="live")
    live = api.live(3, sid, "&params[last]=c")
    msgs = live.recv_all()
    assert live.output() == "a\nb\nc\n"
    assert msgs[-1] == {"type": "exit", "status": 4, "message": "Process exited with status 4"}
    assert all(m["type"] == "out" for m in msgs[:-1]) and len(msgs) >= 4
    # Output comes as it is produced, not at the end.
    first_out = next(t for t, m in live.msgs if m["type"] == "out")
    assert live.msgs[-1][0] - first_out > 0.6
    assert rows(db, "script_id = %s", (sid,)) == [
        ("live", 0, sid, "live", 3, "host3", "admin", 4, 6,
         "echo a; sleep 0.4; echo b >&2; sleep 0.4; echo c; exit 4", "a\nb\nc\n", 1, 1)]


def test_live_success_and_utf8(api, db):
    # A character split across two writes still arrives whole.
    sid = add_script(db, 3, "printf '\\xe4\\xbd'; sleep 0.3; printf '\\xa0\\xe5\\xa5\\xbd\\n'")
    live = api.live(3, sid)
    msgs = live.recv_all()
    assert live.output() == "你好\n"
    assert msgs[-1] == {"type": "exit", "status": 0, "message": "Process exited with status 0"}


def test_live_large_output_arrives_whole_and_the_row_keeps_its_head(api, db):
    size = 6 * MIB  # beyond the point where the command is held back for the browser
    sid = add_script(db, 3, f"head -c {size} /dev/zero | tr '\\0' x; echo; echo done")
    live = api.live(3, sid)
    msgs = live.recv_all(limit=60)
    assert live.output() == "x" * size + "\ndone\n"
    assert msgs[-1]["status"] == 0
    [row] = rows(db, "script_id = %s", (sid,))
    assert row[8] == size + 6 and row[10] == "x" * MIB


def test_live_run_is_kept_alive_by_pings(clean_tables, start_service, env):
    svc = start_service(base_config(env), extra_env={"DEVOPS_TERMINAL_PING_MS": "200"})
    api = login(clean_tables, svc, env)
    sid = add_script(clean_tables, 3, "sleep 1.2; echo quiet")
    live = api.live(3, sid)
    msgs = live.recv_all()
    assert live.output() == "quiet\n" and msgs[-1]["status"] == 0
    assert live.pings >= 3, live.pings


def test_live_cancel_stops_the_command_within_a_second(api, db, env):
    sid = add_script(db, 3, "sleep 60.4242")
    live = api.live(3, sid)
    wait_started(env, "^[s]leep 60.4242")
    start = time.monotonic()
    live.send({"type": "cancel"})
    msgs = live.recv_all()
    assert msgs[-1] == {"type": "exit", "status": -1, "message": "已取消"}
    assert live.msgs[-1][0] - start < 1.0
    assert wait_gone(env, "[s]leep 60.4242", limit=1.0)
    [row] = rows(db, "script_id = %s", (sid,))
    assert row[0] == "live" and row[7] is None and row[12] == 1


def test_live_client_gone_cancels(api, db, env):
    sid = add_script(db, 3, "sleep 60.5151; echo never")
    live = api.live(3, sid)
    wait_started(env, "^[s]leep 60.5151")
    live.ws.sock.close()
    assert wait_gone(env, "[s]leep 60.5151")
    end = time.monotonic() + 5
    while rows(db, "script_id = %s", (sid,))[0][12] == 0 and time.monotonic() < end:
        time.sleep(0.05)
    [row] = rows(db, "script_id = %s", (sid,))
    assert row[7] is None and row[12] == 1 and row[10] == ""


def test_live_refusals(api, db):
    own = add_script(db, 4, "echo own")
    broken = add_script(db, 3, "echo {{.x")
    cases = [
        (3, own, "", None, "该脚本不属于该机器"),
        (3, 999999, "", None, "该脚本不存在"),
        (3, 0, "", None, "scriptId错误"),
        (3, own, "", "bad.token.here", "没有权限"),
        (77, add_script(db, SHARED, "true"), "", None, "获取客户端错误"),
    ]
    for mid, sid, query, token, message in cases:
        msgs = api.live(mid, sid, query, token=token).recv_all()
        assert msgs == [{"type": "error", "message": message}], (mid, sid, token)
    # A template that cannot be filled: the engine's own words, and nothing ran.
    msgs = api.live(3, broken).recv_all()
    assert len(msgs) == 1 and msgs[0]["type"] == "error"
    assert msgs[0]["message"].startswith("template: tmpl:1:"), msgs
    assert rows(db, "script_id = %s", (broken,)) == []
    # The text's route keeps its answer for the same template.
    assert api.run(3, broken) == {"code": 500, "msg": "server error", "data": None}


# ---------------------------------------------------------------- batches


def silent_listener():
    """A port that accepts and never speaks: a dial to it lasts its whole bound."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def wait_batch(api, batch_id, limit=30):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        b = api.batch(batch_id)["data"]
        if b["state"] != "running":
            return b
        time.sleep(0.05)
    raise AssertionError(api.batch(batch_id))


def test_batch_of_twenty_hosts_with_dead_ones(api, db, env):
    refused = [envlib.free_port() for _ in range(3)]
    silent = [silent_listener() for _ in range(2)]
    dead = {}
    for i, port in enumerate(refused + [s.getsockname()[1] for s in silent]):
        dead[100 + i] = port
        add_machine(db, env, 100 + i, port=port)
    alive = list(range(200, 215))
    for mid in alive:
        add_machine(db, env, mid)
    ids = [mid for pair in zip(alive, list(dead) + [None] * 10) for mid in pair if mid]
    assert len(ids) == 20
    sid = add_script(db, SHARED, "sleep 0.3; echo hi from {{.who}}", name="fleet")
    start = time.monotonic()
    r = api.post(f"/api/scripts/{sid}/batch",
                 {"machineIds": ids, "params": {"who": "batch"}, "concurrency": 5})
    assert r["code"] == 200 and isinstance(r["data"], int), r
    b = wait_batch(api, r["data"])
    wall = time.monotonic() - start
    try:
        assert b["state"] == "done" and b["scriptName"] == "fleet" and b["concurrency"] == 5
        assert [h["machineId"] for h in b["hosts"]] == ids
        assert list(b["hosts"][0]) == ["machineId", "name", "state", "exitStatus", "output",
                                       "startTime", "endTime"]
        by_id = {h["machineId"]: h for h in b["hosts"]}
        for mid in alive:
            h = by_id[mid]
            assert (h["state"], h["exitStatus"], h["output"], h["name"]) == \
                ("ok", 0, "hi from batch\n", f"host{mid}"), h
        for mid in dead:
            h = by_id[mid]
            assert h["state"] == "failed" and h["exitStatus"] is None, h
            assert h["output"].startswith("获取客户端错误："), h
        # Live hosts were not held behind the silent ones: they all ended before them.
        last_alive = max(by_id[m]["endTime"] for m in alive)
        assert all(by_id[m]["endTime"] >= last_alive for m in dead if m >= 103)
        # 15 runs of 0.3 s five at a time, and silent dials of one bound (5 s) each, in
        # parallel with the rest.
        assert wall < 12, wall
    finally:
        for s in silent:
            s.close()
    got = rows(db, "batch_id = %s", (r["data"],))
    assert sorted(g[4] for g in got) == alive
    assert {(g[0], g[3], g[7], g[9], g[10]) for g in got} == {
        ("batch", "fleet", 0, "sleep 0.3; echo hi from batch", "hi from batch\n")}
    listed = api.runs(scriptId=sid)["data"]
    assert listed["total"] == 15 and {x["batchId"] for x in listed["list"]} == {r["data"]}


def test_batch_per_host_ownership_and_failures(api, db, env):
    own = add_script(db, 3, "echo mine; exit {{.code}}", name="own")
    r = api.post(f"/api/scripts/{own}/batch", {"machineIds": [3, 4, 3], "params": {"code": "2"}})
    b = wait_batch(api, r["data"])
    assert b["concurrency"] == 10
    assert [(h["machineId"], h["state"], h["exitStatus"], h["output"]) for h in b["hosts"]] == [
        (3, "failed", 2, "mine\n"),
        (4, "failed", None, "该脚本不属于该机器"),
    ]
    assert [g[4] for g in rows(db, "script_id = %s", (own,))] == [3]


def test_batch_refusals(api, db):
    sid = add_script(db, SHARED, "echo {{.x}}")
    cases = [
        (f"/api/scripts/{sid}/batch", {"machineIds": []}, biz("请选择机器")),
        (f"/api/scripts/{sid}/batch", {"machineIds": [0]}, biz("请选择机器")),
        ("/api/scripts/999999/batch", {"machineIds": [3]}, biz("该脚本不存在")),
        ("/api/scripts/x/batch", {"machineIds": [3]}, biz("scriptId错误")),
        (f"/api/scripts/{sid}/batch", {"machineIds": list(range(1, 1002))},
         biz("机器数量不能超过1000")),
        ("/api/script-batches/999/cancel", None, biz("该批量任务不存在")),
    ]
    for path, body, want in cases:
        assert api.post(path, body) == want, path
    assert api.batch(999) == biz("该批量任务不存在")
    broken = add_script(db, SHARED, "echo {{.x")
    r = api.post(f"/api/scripts/{broken}/batch", {"machineIds": [3]})
    assert r["code"] == 400 and r["msg"].startswith("template: tmpl:1:"), r
    # Concurrency beyond the most runs at the most.
    r = api.post(f"/api/scripts/{sid}/batch", {"machineIds": [3], "concurrency": 500})
    assert wait_batch(api, r["data"])["concurrency"] == 50


def test_batch_cancel(api, db, env):
    for mid in (5, 6, 7):
        add_machine(db, env, mid)
    sid = add_script(db, SHARED, "sleep 60.6161")
    r = api.post(f"/api/scripts/{sid}/batch", {"machineIds": [3, 4, 5, 6, 7], "concurrency": 2})
    batch_id = r["data"]
    end = time.monotonic() + 10
    while len(user_processes(env, "^[s]leep 60.6161")) < 2 and time.monotonic() < end:
        time.sleep(0.05)
    assert len(user_processes(env, "^[s]leep 60.6161")) == 2
    assert api.post(f"/api/script-batches/{batch_id}/cancel") == ok()
    b = wait_batch(api, batch_id, limit=5)
    assert b["state"] == "cancelled"
    assert [h["state"] for h in b["hosts"]] == ["cancelled"] * 5
    assert [h["startTime"] is not None for h in b["hosts"]] == [True, True, False, False, False]
    assert wait_gone(env, "[s]leep 60.6161")
    got = rows(db, "batch_id = %s", (batch_id,))
    assert sorted((g[4], g[7], g[12]) for g in got) == [(3, None, 1), (4, None, 1)]
