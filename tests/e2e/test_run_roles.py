"""Roles and grants on the script run history, live runs, batches and the audit trail,
against the real service, database and sshd (the accounts and hosts of test_roles)."""

import json
import time

import pytest
import websocket

from test_roles import MISSING, NO_PERMISSION, TIMEOUT, TOKEN_ERROR, world  # noqa: F401

SHARED = 9999999


def biz(msg):
    return {"code": 400, "msg": msg, "data": None}


def add_run(w, host, script):
    with w.db.cursor() as cur:
        cur.execute("INSERT INTO t_script_run (kind, script_id, script_name, machine_id,"
                    " machine_name, account_id, account_name, start_time, end_time, exit_status,"
                    " script, output) VALUES ('run', %s, 'n', %s, %s, %s, 'admin', NOW(), NOW(),"
                    " 0, 'echo', '')",
                    (w.ids[script], w.ids[host], host, w.ids["admin"]))
        return cur.lastrowid


def shared_script(w, script="echo shared"):
    with w.db.cursor() as cur:
        cur.execute("INSERT INTO t_machine_script (name, machine_id, type, script) "
                    "VALUES ('everyone', %s, 1, %s)", (SHARED, script))
        return cur.lastrowid


def test_run_history_shows_only_granted_hosts(world):
    w = world
    # The world has one run on each host; two more on h1 (one of another script) and
    # one on h2.
    add_run(w, "h1", "s1")
    add_run(w, "h1", "x1")
    hidden = add_run(w, "h2", "s2")
    h1, h2 = w.ids["h1"], w.ids["h2"]
    for who, query, hosts, total in [
        ("admin", "", {h1, h2}, 5),
        ("admin", f"?machineId={h2}", {h2}, 2),
        ("op", "", {h1}, 3),
        ("viewer", "", {h1}, 3),
        ("op", f"?machineId={h1}", {h1}, 3),
        ("op", f"?scriptId={w.ids['s1']}", {h1}, 2),
        ("op", f"?machineId={h2}", set(), 0),
        ("op", f"?scriptId={w.ids['s2']}", set(), 0),
        ("op2", "", set(), 0),
    ]:
        page = w.call(who, "GET", "/script-runs" + query + ("&" if query else "?") +
                      "pageSize=50")
        assert page["code"] == 200, (who, query, page)
        assert page["data"]["total"] == total, (who, query, page)
        assert {r["machineId"] for r in page["data"]["list"]} == hosts, (who, query)
        assert len(page["data"]["list"]) == total, (who, query)
    # A page past the granted rows is empty; its total still counts the granted rows only.
    assert w.call("op", "GET", "/script-runs?pageNum=2&pageSize=3")["data"] == \
        {"total": 3, "list": []}
    # A run on another team's host is a run that does not exist.
    for who in ("op", "viewer", "op2"):
        assert w.call(who, "GET", f"/script-runs/{hidden}") == biz("该执行记录不存在"), who
        assert w.call(who, "GET", f"/script-runs/{MISSING}") == biz("该执行记录不存在"), who
    assert w.call("admin", "GET", f"/script-runs/{hidden}")["data"]["id"] == hidden


def live(w, who, machine_id, script_id):
    """The live run's messages until the server drops the connection."""
    url = (f"ws://127.0.0.1:{w.svc.port}/api/machines/{machine_id}/scripts/{script_id}"
           f"/run-live?token={w.tokens[who]}")
    ws = websocket.create_connection(url, timeout=TIMEOUT)
    msgs = []
    try:
        while True:
            try:
                data = ws.recv()
            except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
                break
            if not data:
                break
            msgs.append(json.loads(data))
            if msgs[-1]["type"] in ("error", "exit"):
                break
    finally:
        ws.close()
    return msgs


def error(msg):
    return [{"type": "error", "message": msg}]


def test_live_run_by_role_and_grant(world):
    w = world
    shared = shared_script(w)
    h1, h2 = w.ids["h1"], w.ids["h2"]
    for who, machine, script, want in [
        ("viewer", h1, w.ids["s1"], error("没有权限")),
        ("viewer", h1, shared, error("没有权限")),
        ("off", h1, w.ids["s1"], error("没有权限")),
        # Another team's host and its scripts answer as those that do not exist.
        ("op2", h2, shared, live(w, "op2", MISSING, shared)),
        ("op2", h2, w.ids["s2"], live(w, "op2", h2, MISSING)),
        ("op", h2, w.ids["s2"], live(w, "op", h2, MISSING)),
        ("op", h2, shared, live(w, "op", MISSING, shared)),
    ]:
        got = live(w, who, machine, script)
        assert got == want, (who, machine, script)
        assert got != error("没有权限") or who in ("viewer", "off"), (who, got)
    assert live(w, "op2", MISSING, shared) == error("获取客户端错误")
    assert live(w, "op2", h2, MISSING) == error("该脚本不存在")
    for who, machine, script in [("op", h1, w.ids["s1"]), ("op", h1, shared),
                                 ("admin", h2, w.ids["s2"])]:
        msgs = live(w, who, machine, script)
        out = "".join(m["data"] for m in msgs if m["type"] == "out")
        assert "hi" in out or "shared" in out, (who, msgs)
        assert msgs[-1]["type"] == "exit", (who, msgs)


def wait_batch(w, who, batch_id, limit=30):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        b = w.call(who, "GET", f"/script-batches/{batch_id}")["data"]
        if b["state"] != "running":
            return b
        time.sleep(0.05)
    raise AssertionError(w.call(who, "GET", f"/script-batches/{batch_id}"))


def test_batch_fails_an_ungranted_host_as_a_missing_one(world):
    w = world
    h1, h2 = w.ids["h1"], w.ids["h2"]
    for script in (shared_script(w), w.ids["s1"]):
        with w.db.cursor() as cur:
            cur.execute("TRUNCATE TABLE t_script_run")
        r = w.call("op", "POST", f"/scripts/{script}/batch", {"machineIds": [h1, h2, MISSING]})
        assert r["code"] == 200, r
        b = wait_batch(w, "op", r["data"])
        hosts = {h["machineId"]: h for h in b["hosts"]}
        assert hosts[h1]["state"] == "ok" and hosts[h1]["name"] == "h1", hosts[h1]
        shown = {k: v for k, v in hosts[h2].items() if k not in ("machineId", "startTime",
                                                                  "endTime")}
        absent = {k: v for k, v in hosts[MISSING].items() if k not in ("machineId", "startTime",
                                                                        "endTime")}
        assert shown == absent and shown["state"] == "failed" and shown["name"] == "", hosts
        with w.db.cursor() as cur:
            cur.execute("SELECT machine_id FROM t_script_run")
            assert cur.fetchall() == ((h1,),)
    # The admin's batch on the same hosts does run on h2.
    r = w.call("admin", "POST", f"/scripts/{shared_script(w)}/batch", {"machineIds": [h1, h2]})
    b = wait_batch(w, "admin", r["data"])
    assert [h["state"] for h in b["hosts"]] == ["ok", "ok"], b
    # A script of another team's host is a script that does not exist.
    assert w.call("op", "POST", f"/scripts/{w.ids['s2']}/batch", {"machineIds": [h1]}) == \
        biz("该脚本不存在")


def test_batch_is_seen_and_cancelled_by_its_owner_and_admins(world):
    w = world
    slow = shared_script(w, "sleep 5; echo late")
    r = w.call("op", "POST", f"/scripts/{slow}/batch", {"machineIds": [w.ids["h1"]]})
    assert r["code"] == 200, r
    mine = r["data"]
    for who in ("op2", "viewer"):
        assert w.call(who, "GET", f"/script-batches/{mine}") == biz("该批量任务不存在"), who
        assert w.call(who, "POST", f"/script-batches/{mine}/cancel") == \
            biz("该批量任务不存在"), who
    assert w.call("op", "GET", f"/script-batches/{mine}")["data"]["state"] == "running"
    seen = w.call("admin", "GET", f"/script-batches/{mine}")
    assert seen["data"]["id"] == mine, seen
    assert w.call("op", "POST", f"/script-batches/{mine}/cancel") == \
        {"code": 200, "msg": "success", "data": None}
    assert wait_batch(w, "admin", mine)["state"] == "cancelled"

    r = w.call("admin", "POST", f"/scripts/{slow}/batch", {"machineIds": [w.ids["h1"]]})
    theirs = r["data"]
    assert w.call("op", "GET", f"/script-batches/{theirs}") == biz("该批量任务不存在")
    assert w.call("op", "POST", f"/script-batches/{theirs}/cancel") == biz("该批量任务不存在")
    assert w.call("admin", "GET", f"/script-batches/{theirs}")["data"]["state"] == "running"
    assert w.call("admin", "POST", f"/script-batches/{theirs}/cancel")["code"] == 200
    assert wait_batch(w, "admin", theirs)["state"] == "cancelled"


def test_audit_trail_is_for_admins_only(world):
    w = world
    for who, want in [("op", NO_PERMISSION), ("op2", NO_PERMISSION),
                      ("viewer", NO_PERMISSION), ("off", TOKEN_ERROR)]:
        assert w.call(who, "GET", "/admin/audit") == want, who
    assert w.call("admin", "GET", "/admin/audit")["code"] == 200


def audit_rows(w, route, count, limit=5):
    end = time.monotonic() + limit
    while True:
        with w.db.cursor() as cur:
            cur.execute("SELECT account_name, code, ref_kind, ref_id FROM t_audit WHERE route = %s"
                        " ORDER BY id", (route,))
            got = list(cur.fetchall())
        if len(got) >= count or time.monotonic() > end:
            return got
        time.sleep(0.05)


def test_a_script_runs_audit_entry_names_its_run_row(world):
    w = world
    with w.db.cursor() as cur:
        cur.execute("TRUNCATE TABLE t_script_run")
    run = f"/machines/{w.ids['h1']}/scripts/{w.ids['s1']}/run"
    assert w.call("op", "GET", run) == {"code": 200, "msg": "success", "data": "hi\n"}
    # Refused before anything ran: no run row to name.
    assert w.call("viewer", "GET", run) == NO_PERMISSION
    with w.db.cursor() as cur:
        cur.execute("SELECT id FROM t_script_run")
        (run_id,), = cur.fetchall()
    got = audit_rows(w, "/api/machines/:machineId/scripts/:scriptId/run", 2)
    assert got == [("op", 200, "script_run", run_id), ("viewer", 403, None, None)], got
