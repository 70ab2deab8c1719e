"""Recorded terminal sessions: their rows, their asciicast files and the retention sweep."""

import datetime
import json
import os
import stat
import time

import pytest
import requests
import websocket

from conftest import account_one_token, base_config
from test_terminal import Term, open_term

TIMEOUT = 10


def ok(data=None):
    return {"code": 200, "msg": "success", "data": data}


def biz(msg):
    return {"code": 400, "msg": msg, "data": None}


@pytest.fixture
def sessions_db(clean_tables):
    with clean_tables.cursor() as cur:
        cur.execute("TRUNCATE TABLE `t_terminal_session`")
    return clean_tables


@pytest.fixture
def start(env, sessions_db, start_service):
    """start(terminal={...}) -> the service with one host row (its id in
    .machine_id), its token in .token and its recording directory in .record_dir."""

    def run(terminal=None):
        config = base_config(env)
        if terminal is not None:
            config["terminal"] = terminal
        s = start_service(config)
        assert s.alive(), s.stderr()
        s.token = account_one_token(sessions_db, config)
        r = requests.post(f"{s.url}/api/machines", headers={"Authorization": s.token},
                          timeout=TIMEOUT,
                          json={"name": "rec-host", "ip": env["ssh_host"],
                                "port": env["ssh_port"], "username": env["ssh_user"],
                                "password": env["ssh_password"]})
        assert r.json()["code"] == 200, r.text
        with sessions_db.cursor() as cur:
            cur.execute("SELECT id FROM t_machine")
            s.machine_id = cur.fetchone()[0]
        s.record_dir = (terminal or {}).get("record-dir") or os.path.join(s.dir, "data",
                                                                          "recordings")
        return s

    return run


def api_get(svc, path, **params):
    r = requests.get(f"{svc.url}{path}", headers={"Authorization": svc.token}, params=params,
                     timeout=TIMEOUT)
    return r


def session_rows(svc, **params):
    body = api_get(svc, "/api/terminal-sessions", **params).json()
    assert body["code"] == 200, body
    return body["data"]


def wait_ended(svc, timeout=TIMEOUT):
    """The newest session's row once it has an end time."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        rows = session_rows(svc)["list"]
        if rows and rows[0]["endTime"] is not None:
            return rows[0]
        time.sleep(0.1)
    raise AssertionError(f"no ended session: {session_rows(svc)}")


def run_to_end(t):
    """Reads until the service drops the connection."""
    end = time.monotonic() + TIMEOUT
    while time.monotonic() < end:
        if not t.pump(0.2):
            return
    raise AssertionError("the terminal did not end")


def parse_cast(text):
    lines = text.splitlines()
    header = json.loads(lines[0])
    events = [json.loads(line) for line in lines[1:]]
    for e in events:
        assert isinstance(e[0], float) and e[1] in ("o", "i", "r") and isinstance(e[2], str), e
    times = [e[0] for e in events]
    assert times == sorted(times), "event times go back"
    return header, events


def output_of(events):
    return "".join(e[2] for e in events if e[1] == "o")


def ready(t):
    t.cmd("export PS1='$ '; echo RE''ADY\r")
    t.wait_for(r"READY\r\n")


# ---------------------------------------------------------------- recording


def test_session_with_output_resize_and_exit_status(env, start):
    svc = start()
    before = int(time.time())
    t = open_term(svc, cols=100, rows=30)
    ready(t)
    t.cmd("echo REC$((6*7))\r")
    t.wait_for(r"REC42")
    t.send({"type": "resize", "cols": 120, "rows": 33})
    t.cmd("stty size\r")
    t.wait_for(r"33 120")
    t.cmd("exit 3\r")
    run_to_end(t)
    sent = b"".join(d for _, d in t.frames).decode()

    row = wait_ended(svc)
    assert row["endReason"] == "exit" and row["exitStatus"] == 3
    assert row["machineId"] == svc.machine_id and row["machineName"] == "rec-host"
    assert row["machineAddress"] == env["ssh_host"]
    assert row["accountId"] == 1 and row["accountName"] == "admin"
    assert row["clientAddress"] == "127.0.0.1"
    assert row["startTime"] <= row["endTime"]
    assert row["outputBytes"] == len(sent.encode())

    r = api_get(svc, f"/api/terminal-sessions/{row['id']}/recording")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/x-asciicast"
    assert len(r.content) == row["recordingBytes"]
    header, events = parse_cast(r.content.decode())
    assert header["version"] == 2 and header["width"] == 100 and header["height"] == 30
    assert header["env"] == {"TERM": "xterm"}
    assert header["title"] == f"{env['ssh_user']}@{env['ssh_host']}"
    assert before - 1 <= header["timestamp"] <= int(time.time())
    # The output events are the frames the browser got, byte for byte.
    assert output_of(events) == sent
    assert [e[2] for e in events if e[1] == "r"] == ["120x33"]
    assert not [e for e in events if e[1] == "i"]

    path = os.path.join(svc.record_dir, f"session-{row['id']}.cast")
    assert open(path, "rb").read() == r.content
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(svc.record_dir).st_mode) == 0o700


@pytest.mark.parametrize("record_input", [False, True])
def test_input_recorded_only_when_enabled(start, record_input):
    svc = start({"record-input": record_input})
    t = open_term(svc)
    ready(t)
    t.cmd("echo SECRET''WORD\r")
    t.wait_for(r"SECRETWORD\r\n")
    t.close(1000)
    row = wait_ended(svc)
    _, events = parse_cast(api_get(svc, f"/api/terminal-sessions/{row['id']}/recording").text)
    typed = "".join(e[2] for e in events if e[1] == "i")
    if record_input:
        assert typed == "export PS1='$ '; echo RE''ADY\recho SECRET''WORD\r"
    else:
        assert typed == "" and "SECRETWORD" in output_of(events)


@pytest.mark.parametrize("last, reason, status", [
    (None, "browser", None),
    ("exit 0", "exit", 0),
])
def test_end_reason_of_a_closed_terminal(start, last, reason, status):
    svc = start()
    t = open_term(svc)
    ready(t)
    if last:
        t.cmd(last + "\r")
        t.pump(1.0)  # the shell ends; the browser still holds the socket
    t.close(1000)
    row = wait_ended(svc)
    assert (row["endReason"], row["exitStatus"]) == (reason, status)


def test_recording_read_while_being_written(start):
    svc = start()
    t = open_term(svc)
    ready(t)
    t.cmd("echo LIVE''LINE\r")
    t.wait_for(r"LIVELINE\r\n")
    t.pump(1.5)  # past one flush
    row = session_rows(svc)["list"][0]
    assert row["endTime"] is None and row["endReason"] is None
    r = api_get(svc, f"/api/terminal-sessions/{row['id']}/recording")
    assert r.status_code == 200 and r.text.endswith("\n")
    _, events = parse_cast(r.text)
    assert "LIVELINE" in output_of(events)
    t.close(1000)


def test_recording_off_keeps_the_row(start):
    svc = start({"record": False})
    t = open_term(svc)
    ready(t)
    t.close(1000)
    row = wait_ended(svc)
    assert row["endReason"] == "browser" and row["recordingBytes"] == 0
    r = api_get(svc, f"/api/terminal-sessions/{row['id']}/recording")
    assert r.json() == biz("该会话没有录像")
    assert not os.path.exists(svc.record_dir)


def test_failed_recording_does_not_stop_the_terminal(start, sessions_db, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    svc = start({"record-dir": str(blocker / "recordings")})
    t = open_term(svc)
    ready(t)
    t.cmd("echo STILL''WORKS\r")
    t.wait_for(r"STILLWORKS")
    t.close(1000)
    row = wait_ended(svc)
    assert row["endReason"] == "browser"
    with sessions_db.cursor() as cur:
        cur.execute("SELECT recording_file, recording_error FROM t_terminal_session")
        file, error = cur.fetchone()
    assert file == "" and "recordings" in error
    assert "终端会话录制失败" in svc.stderr()


def test_unreachable_host_leaves_an_error_row(env, start, sessions_db):
    svc = start()
    with sessions_db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (name, ip, username, password, port)"
                    " VALUES ('gone', %s, 'u', 'p', 1)", (env["ssh_host"],))
        gone = cur.lastrowid
    t = open_term(svc, machine_id=gone)
    t.wait_for("获取客户端错误")
    row = wait_ended(svc)
    assert row["endReason"] == "error" and row["exitStatus"] is None
    assert (row["machineId"], row["machineName"]) == (gone, "gone")


# ---------------------------------------------------------------- rows and routes


def insert_row(db, machine_id, account_id, start, end=None, file="", reason=None):
    with db.cursor() as cur:
        cur.execute(
            "INSERT INTO t_terminal_session (machine_id, machine_name, account_id, account_name,"
            " start_time, end_time, end_reason, recording_file) VALUES (%s,%s,%s,%s,%s,%s,%s,%s)",
            (machine_id, f"m{machine_id}", account_id, f"a{account_id}", start, end,
             reason if end else None, file))
        return cur.lastrowid


def test_list_filters_newest_first(start, sessions_db):
    svc = start()
    now = datetime.datetime.now().replace(microsecond=0)
    ids = [insert_row(sessions_db, m, a, now, now, reason="browser")
           for m, a in [(1, 1), (2, 1), (1, 2), (1, 1)]]
    cases = [
        ({}, ids[::-1]),
        ({"machineId": 1}, [ids[3], ids[2], ids[0]]),
        ({"accountId": 1}, [ids[3], ids[1], ids[0]]),
        ({"machineId": 1, "accountId": 2}, [ids[2]]),
        ({"machineId": 1, "pageNum": 2, "pageSize": 2}, [ids[0]]),
    ]
    for params, want in cases:
        page = session_rows(svc, **params)
        assert [r["id"] for r in page["list"]] == want, params
    first = session_rows(svc, machineId=2)
    assert first["total"] == 1
    assert list(first["list"][0]) == [
        "id", "machineId", "machineName", "machineAddress", "accountId", "accountName",
        "clientAddress", "startTime", "endTime", "endReason", "exitStatus", "outputBytes",
        "recordingBytes"]


@pytest.mark.parametrize("path, answer", [
    ("/api/terminal-sessions/999/recording", "该会话不存在"),
    ("/api/terminal-sessions/x/recording", "该会话不存在"),
])
def test_recording_of_unknown_session(start, path, answer):
    svc = start()
    assert api_get(svc, path).json() == biz(answer)


def test_routes_need_a_token(start):
    svc = start()
    r = requests.get(f"{svc.url}/api/terminal-sessions", timeout=TIMEOUT)
    assert r.json()["code"] != 200


def write_cast(dir, name, age_days):
    os.makedirs(dir, mode=0o700, exist_ok=True)
    path = os.path.join(dir, name)
    with open(path, "w") as f:
        f.write('{"version": 2, "width": 80, "height": 24}\n')
    t = time.time() - age_days * 86400
    os.utime(path, (t, t))
    return path


def test_retention_sweep_removes_old_files_and_rows(start_service, env, sessions_db, tmp_path):
    dir = str(tmp_path / "rec")
    now = datetime.datetime.now().replace(microsecond=0)
    old = now - datetime.timedelta(days=31)
    recent = now - datetime.timedelta(days=29)
    old_id = insert_row(sessions_db, 1, 1, old, old, "session-1.cast", "browser")
    recent_id = insert_row(sessions_db, 1, 1, recent, recent, "session-2.cast", "browser")
    old_file = write_cast(dir, "session-1.cast", 31)
    recent_file = write_cast(dir, "session-2.cast", 29)
    orphan = write_cast(dir, "session-77.cast", 31)

    config = base_config(env)
    config["terminal"] = {"record-dir": dir, "record-retention-days": 30}
    svc = start_service(config)
    end = time.monotonic() + TIMEOUT
    while os.path.exists(old_file) or os.path.exists(orphan):
        assert time.monotonic() < end, "the sweep did not run"
        time.sleep(0.1)
    with sessions_db.cursor() as cur:
        cur.execute("SELECT id FROM t_terminal_session ORDER BY id")
        assert [r[0] for r in cur.fetchall()] == [recent_id]
    assert os.path.exists(recent_file) and old_id != recent_id
    assert svc.alive()


def test_rows_left_open_are_closed_as_shutdown(start_service, env, sessions_db, tmp_path):
    dir = str(tmp_path / "rec")
    started = datetime.datetime.now().replace(microsecond=0) - datetime.timedelta(hours=1)
    sid = insert_row(sessions_db, 1, 1, started, None, "session-5.cast")
    path = write_cast(dir, "session-5.cast", 0)
    config = base_config(env)
    config["terminal"] = {"record-dir": dir}
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    with sessions_db.cursor() as cur:
        cur.execute("SELECT end_reason, end_time IS NOT NULL, recording_bytes"
                    " FROM t_terminal_session WHERE id = %s", (sid,))
        assert cur.fetchone() == ("shutdown", 1, os.path.getsize(path))


@pytest.mark.parametrize("value", [0, -1])
def test_bad_retention_refused(start_service, env, value):
    config = base_config(env)
    config["terminal"] = {"record-retention-days": value}
    svc = start_service(config)
    assert svc.wait() == 2
    assert f"record-retention-days配置无效: {value}" in svc.stderr()
