"""Bounded JSON bodies and logs that outside input cannot forge.

A large body is refused or bound within a memory bound measured on the running
service; text from clients and servers reaches the log with its control characters
escaped, each logged parameter and path capped.
"""

import os
import re

import pytest
import requests

TIMEOUT = 60
MIB = 2**20
BODY = 60 * MIB
CAP = 4096
# The start of a log entry: what a forged line would have to look like.
ENTRY = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[")
FORGED = "2024-01-01 00:00:00.000 [INFO] [forged.cpp:1] : forged"


def add_account(db, username, password):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES (%s, %s, 0)",
                    (username, password))


def token_of(svc, db):
    add_account(db, "operator", "op-pass")
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": "operator", "password": "op-pass"}, timeout=TIMEOUT)
    body = r.json()
    assert body["code"] == 200, body
    return body["data"]["token"]


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def entries(log):
    """The log split into entries: each starts with a time stamp and a level."""
    out = []
    for line in log.removesuffix("\n").split("\n"):
        if ENTRY.match(line) or not out:
            out.append(line)
        else:
            out[-1] += "\n" + line
    return out


def assert_unforgeable(log):
    assert "\x1b" not in log and "\r" not in log
    assert not [line for line in log.split("\n") if line.startswith(FORGED[:23])], log[-4000:]


# ---------------------------------------------------------------- bounded bodies


def zeros():
    return b"[" + b"0," * (BODY // 2 - 1) + b"0]"


def nested():
    return b"[" * (BODY // 2) + b"]" * (BODY // 2)


def long_text():
    # A text of 60 MiB where the form has a number: bound to the tree, then refused.
    return b'{"name":"x","port":"' + b"p" * (BODY - 30) + b'"}'


BODIES = [
    ("zeros", zeros, "request body too large"),
    ("nested", nested, "json: nesting deeper than 64 levels"),
    ("long text", long_text, "json: cannot unmarshal string into field port of type int64"),
]


@pytest.mark.parametrize("name,make,msg", BODIES, ids=[b[0] for b in BODIES])
def test_large_body_costs_a_bounded_memory(service, clean_tables, name, make, msg):
    token = token_of(service, clean_tables)
    headers = {"Authorization": token, "Content-Type": "application/json"}
    # Warm up what a first request builds, then take the baseline.
    for _ in range(5):
        requests.post(f"{service.url}/api/machines", data=b"{", headers=headers, timeout=TIMEOUT)
    body = make()
    assert len(body) <= BODY + 16
    before = peak_rss(service.proc.pid)
    r = requests.post(f"{service.url}/api/machines", data=body, headers=headers,
                      timeout=TIMEOUT)
    after = peak_rss(service.proc.pid)
    assert r.status_code == 400, r.text[:200]
    assert r.json() == {"code": 400, "msg": msg, "data": None}
    with clean_tables.cursor() as cur:
        cur.execute("SELECT count(*) FROM t_machine")
        assert cur.fetchone()[0] == 0
    print(f"\n  {name}: peak resident {before / MIB:.0f} -> {after / MIB:.0f} MiB")
    if os.environ.get("DEVOPS_SANITIZED") != "1":
        assert after - before <= 256 * MIB, (before, after)
    # Still serving.
    r = requests.get(f"{service.url}/api/machines", headers=headers, timeout=TIMEOUT)
    assert r.json()["code"] == 200


# ---------------------------------------------------------------- logs


def test_path_with_line_feed_and_escape_is_logged_escaped(service, clean_tables):
    token = token_of(service, clean_tables)
    forged = "7%0A" + FORGED.replace(" ", "%20") + "%1B[2J"
    r = requests.get(f"{service.url}/api/machines/1/files/{forged}/read", params={"path": "/"},
                     headers={"Authorization": token}, timeout=TIMEOUT)
    assert r.json() == {"code": 400, "msg": "fileId错误", "data": None}
    log = service.stderr()
    assert_unforgeable(log)
    logged = [e for e in entries(log) if "读取机器文件内容" in e]
    assert len(logged) == 1, log[-4000:]
    line = logged[0]
    assert "\n" not in line.split(" : ", 1)[0]
    assert f"[GET=/api/machines/1/files/7\\n{FORGED}\\u001b[2J/read]" in line, line
    assert line.endswith("\n<-e errCode: 400, errMsg: fileId错误"), line


def test_long_user_name_is_logged_capped(service, clean_tables):
    name = "u" * 61440
    r = requests.post(f"{service.url}/api/accounts/login",
                      json={"username": name, "password": "pw\nx"}, timeout=TIMEOUT)
    assert r.json()["code"] != 200, r.text[:200]
    log = service.stderr()
    assert_unforgeable(log)
    logged = [e for e in entries(log) if "用户登录" in e]
    assert len(logged) == 1, log[-4000:]
    assert logged[0].split("\n")[1:] == ['--> "' + "u" * CAP + '…(61440 bytes)"',
                                         "<-e errCode: 400, errMsg: 用户名或密码错误"], \
        logged[0][-200:]
    # Nothing in the log carries the whole name.
    assert "u" * (CAP + 1) not in log
    assert max(len(line) for line in log.split("\n")) < 3 * CAP


def test_server_error_with_line_feeds_is_logged_escaped(service, clean_tables, env):
    token = token_of(service, clean_tables)
    with clean_tables.cursor() as cur:
        cur.execute("INSERT INTO t_db (`name`, `type`, `host`, `port`, `network`, `username`, "
                    "`password`, `database`, create_time, creator, creator_id) VALUES "
                    "('self', 'mysql', '127.0.0.1', %s, '', %s, %s, %s, NOW(), 'ops', 1)",
                    (env["mysql_port"], env["mysql_user"], env["mysql_password"],
                     env["mysql_db"]))
        db_id = cur.lastrowid
    sql = "select \n1 1\n" + FORGED + "\x1b[2J"
    r = requests.get(f"{service.url}/api/dbs/{db_id}/select", params={"selectSql": sql},
                     headers={"Authorization": token}, timeout=TIMEOUT)
    body = r.json()
    assert body["code"] == 400 and body["msg"].startswith("查询失败: Error 1064: "), body
    assert "\n" in body["msg"]
    log = service.stderr()
    assert_unforgeable(log)
    logged = [e for e in entries(log) if "执行数据库查询语句" in e]
    assert len(logged) == 1, log[-4000:]
    lines = logged[0].split("\n")
    assert len(lines) == 3, logged[0]
    assert lines[1] == '--> "select \\n1 1\\n' + FORGED + '\\u001b[2J"', lines[1]
    assert lines[2].startswith("<-e errCode: 400, errMsg: 查询失败: Error 1064: "), lines[2]
    assert "near '1\\n" + FORGED in lines[2], lines[2]
