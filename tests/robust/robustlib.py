"""Helpers of the robustness tests: logins, rows, raw sockets and process figures."""

import os
import re
import socket
import time

import requests

from e2e_conftest import base_config  # noqa: F401

TIMEOUT = 20
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def eventually(cond, limit=5.0, step=0.05):
    """Polls `cond` until it holds or `limit` seconds pass; its last value."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        got = cond()
        if got:
            return got
        time.sleep(step)
    return cond()


def add_account(db, username="robust", password="robust-pass"):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES (%s, %s, 0)",
                    (username, password))
        return cur.lastrowid


def login(svc, username="robust", password="robust-pass"):
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": username, "password": password}, timeout=TIMEOUT)
    body = r.json()
    assert body["code"] == 200, body
    return body["data"]["token"]


def add_host(db, env, name="robust-host", ip=None, port=None):
    # A password as typed: rows from before encryption are still read.
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (name, ip, username, password, port) "
                    "VALUES (%s, %s, %s, %s, %s)",
                    (name, ip or env["ssh_host"], env["ssh_user"], env["ssh_password"],
                     port or env["ssh_port"]))
        return cur.lastrowid


def add_self_db(db, env):
    """Registers the test database itself for the query console."""
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_db (`name`, `type`, `host`, `port`, `network`, `username`,"
                    " `password`, `database`, create_time, creator, creator_id) VALUES"
                    " ('self', 'mysql', '127.0.0.1', %s, '', %s, %s, %s, NOW(), 'robust', 1)",
                    (env["mysql_port"], env["mysql_user"], env["mysql_password"],
                     env["mysql_db"]))
        return cur.lastrowid


def add_script(db, machine_id, script, name="s"):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine_script (name, machine_id, script, description, type)"
                    " VALUES (%s, %s, %s, 'robust', 0)", (name, machine_id, script))
        return cur.lastrowid


def add_file_root(db, machine_id, path):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine_file (name, machine_id, path, type) "
                    "VALUES ('root', %s, %s, 1)", (machine_id, path))
        return cur.lastrowid


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def rss_of(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE_SIZE


def session_pids(user):
    """The sshd processes serving `user`: killing them cuts that user's connections."""
    out = os.popen(f"ps -o pid=,comm= -u {user}").read()
    return [int(line.split()[0]) for line in out.splitlines() if "sshd" in line]


def raw_exchange(port, data, wait=5.0, chunk_gap=None):
    """Sends `data` on a fresh connection and reads until the server closes or `wait`
    seconds pass; (bytes received, closed by the server)."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        if chunk_gap is None:
            s.sendall(data)
        else:
            for part in data:
                s.sendall(part)
                time.sleep(chunk_gap)
        got = b""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                piece = s.recv(65536)
            except socket.timeout:
                return got, False
            except ConnectionResetError:
                return got, True
            if not piece:
                return got, True
            got += piece
        return got, False


def status_codes(raw):
    """Status codes of the answers in `raw`, in order (wherever a status line starts)."""
    return [int(m.group(1)) for m in re.finditer(rb"HTTP/1\.[01] (\d{3}) ", raw)]
