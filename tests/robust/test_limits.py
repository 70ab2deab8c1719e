"""Bounds on what one client can make the service hold: bodies checked from the head
before they are read, bodies that must keep moving, upload and disk bounds, and a bound
on connections. A well-behaved client beside the hostile one keeps being served."""

import http.client
import json
import os
import resource
import socket
import stat
import time

import pytest
import requests

from robustlib import (TIMEOUT, add_account, add_host, base_config, eventually, login,
                       raw_exchange, rss_of)
from test_http import Bystander

TOKEN_ERROR = {"code": 501, "msg": "token error", "data": None}
TOO_LARGE = {"code": 400, "msg": "request body too large", "data": None}
UPLOAD_TOO_LARGE = {"code": 400, "msg": "上传文件过大", "data": None}
NO_DISK_SPACE = {"code": 400, "msg": "磁盘空间不足", "data": None}
BOUNDARY = "limitsboundary42"


def start(env, db, start_service, **server):
    """A service with the given server settings (keys as in the YAML), logged in."""
    config = base_config(env)
    config["server"].update(server)
    s = start_service(config)
    assert s.alive(), s.stderr()
    add_account(db)
    s.token = login(s)
    s.machine_id = add_host(db, env)
    s.spill_dir = os.path.join(s.dir, "data", "tmp")
    return s


@pytest.fixture
def bystander(request):
    started = []

    def run(svc):
        b = Bystander(svc, svc.token)
        b.thread.start()
        started.append(b)
        return b

    yield run
    for b in started:
        b.stop()


def parse(raw):
    """(status, lower-cased headers, JSON body) of the first answer in raw."""
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", len(rest)))
    return status, headers, json.loads(rest[:length])


def head(target, length, content_type="application/json", token=None, chunked=False):
    lines = [f"POST {target} HTTP/1.1", "Host: x", f"Content-Type: {content_type}"]
    if token is not None:
        lines.append(f"Authorization: {token}")
    lines.append("Transfer-Encoding: chunked" if chunked else f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def chunked(data, size=16 << 10):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += f"{len(piece):x}\r\n".encode() + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def multipart_head(name="f.bin"):
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/tmp\r\n"
            f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()


MULTIPART = f"multipart/form-data; boundary={BOUNDARY}"


def timed_exchange(port, data, wait=8.0):
    started = time.monotonic()
    raw, closed = raw_exchange(port, data, wait=wait)
    return raw, closed, time.monotonic() - started


# ---------------------------------------------------------------- token before body


@pytest.mark.parametrize("route,content_type,declared", [
    # Under max-body-bytes: without the check the body would be waited for.
    ("scripts", "application/json", 32 << 20),
    ("upload", MULTIPART, 1 << 30),
])
@pytest.mark.parametrize("token", [None, "", "not-a-token", "eyJhbGciOiJIUzI1NiJ9.e30.c2ln"])
def test_token_is_checked_before_the_body_is_read(env, clean_tables, start_service, bystander,
                                                  route, content_type, declared, token):
    svc = start(env, clean_tables, start_service)
    b = bystander(svc)
    target = (f"/api/machines/{svc.machine_id}/scripts" if route == "scripts"
              else f"/api/machines/{svc.machine_id}/files/1/upload")
    raw, closed, took = timed_exchange(
        svc.port, head(target, declared, content_type, token) + b'{"Name": "x", ' + b"\0" * 4096)
    assert raw, "no answer"
    status, headers, body = parse(raw)
    assert (status, body) == (200, TOKEN_ERROR)
    assert headers.get("connection") == "close"
    assert closed and took < 3, took
    assert os.listdir(svc.spill_dir) == []
    b.stop()
    assert svc.alive(), svc.stderr()


def test_a_body_with_a_valid_token_is_read(env, clean_tables, start_service):
    svc = start(env, clean_tables, start_service)
    r = requests.post(f"{svc.url}/api/machines/{svc.machine_id}/scripts",
                      json={"Name": "kept", "MachineId": svc.machine_id, "Type": 1,
                            "Script": "echo " + "x" * 100_000},
                      headers={"Authorization": svc.token}, timeout=TIMEOUT)
    assert r.json() == {"code": 200, "msg": "success", "data": None}
    with clean_tables.cursor() as cur:
        cur.execute("SELECT LENGTH(script) FROM t_machine_script WHERE name='kept'")
        assert cur.fetchall() == ((100_005,),)


@pytest.mark.parametrize("case", ["declared", "chunked"])
def test_login_body_is_bounded_by_the_public_limit(env, clean_tables, start_service, bystander,
                                                   case):
    svc = start(env, clean_tables, start_service)
    b = bystander(svc)
    limit = 64 << 10
    if case == "declared":
        # Only a few bytes follow a head that announces one more than the limit.
        data = head("/api/accounts/login", limit + 1) + b'{"username": "robust"'
    else:
        pad = b'{"username": "robust", "password": "' + b"p" * limit + b'"}'
        data = head("/api/accounts/login", 0, chunked=True) + chunked(pad)
    raw, closed, took = timed_exchange(svc.port, data)
    status, headers, body = parse(raw)
    assert (status, body) == (400, TOO_LARGE)
    assert headers.get("connection") == "close"
    assert closed and took < 3, took
    # Just under the limit is still a login.
    pad = "p" * (limit - 100)
    r = requests.post(f"{svc.url}/api/accounts/login",
                      data=json.dumps({"username": "robust", "password": "robust-pass",
                                       "x": pad}), timeout=TIMEOUT)
    assert r.json()["code"] == 200, r.text
    b.stop()


# ---------------------------------------------------------------- bodies keep moving


def test_a_stalled_body_ends_the_connection(env, clean_tables, start_service, bystander):
    svc = start(env, clean_tables, start_service, **{"body-idle-timeout": 1,
                                                     "header-timeout": 30})
    b = bystander(svc)
    target = f"/api/machines/{svc.machine_id}/scripts"
    raw, closed, took = timed_exchange(svc.port, head(target, 1000, token=svc.token) + b"{",
                                       wait=10)
    assert raw == b"" and closed, raw
    assert 0.8 <= took <= 4, took
    b.stop()


def test_a_slow_body_that_keeps_moving_is_served(env, clean_tables, start_service):
    svc = start(env, clean_tables, start_service, **{"body-idle-timeout": 1})
    body = json.dumps({"Name": "slow", "MachineId": svc.machine_id, "Script": "ls"}).encode()
    target = f"/api/machines/{svc.machine_id}/scripts"
    # About three idle time-outs in all, never more than half of one between pieces.
    pieces = [head(target, len(body), token=svc.token)] + [body[i:i + 8]
                                                           for i in range(0, len(body), 8)]
    gap = 3.0 / len(pieces)
    assert gap <= 0.5
    raw, closed = raw_exchange(svc.port, pieces, wait=10, chunk_gap=gap)
    status, _, answer = parse(raw)
    assert (status, answer) == (200, {"code": 200, "msg": "success", "data": None})


def vm_size(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) << 10
    raise AssertionError("no VmSize")


def test_a_declared_length_reserves_no_memory(env, clean_tables, start_service):
    # The declared length alone does not refuse it: only what arrives counts.
    svc = start(env, clean_tables, start_service, **{"max-body-bytes": 100 << 30,
                                                     "body-idle-timeout": 2})
    pid = svc.proc.pid
    rss, vm = rss_of(pid), vm_size(pid)
    target = f"/api/machines/{svc.machine_id}/scripts"
    with socket.create_connection(("127.0.0.1", svc.port), timeout=TIMEOUT) as s:
        s.sendall(head(target, 60 << 30, token=svc.token) + b"{" + b" " * (1 << 20))
        s.settimeout(0.5)
        with pytest.raises(socket.timeout):
            s.recv(4096)  # still reading
        assert rss_of(pid) - rss < 32 << 20
        assert vm_size(pid) - vm < 1 << 30
        # Then nothing more comes: the idle time-out ends it.
        s.settimeout(6)
        assert s.recv(4096) == b""
    assert svc.alive(), svc.stderr()


# ---------------------------------------------------------------- uploads and disk


def upload_target(svc, file_id=999):
    return f"/api/machines/{svc.machine_id}/files/{file_id}/upload"


@pytest.mark.parametrize("case", ["declared", "chunked"])
def test_an_upload_over_the_cap_is_refused(env, clean_tables, start_service, bystander, case):
    cap = 1 << 20
    svc = start(env, clean_tables, start_service, **{"max-upload-bytes": cap})
    b = bystander(svc)
    if case == "declared":
        data = (head(upload_target(svc), cap + 1, MULTIPART, svc.token) + multipart_head()
                + b"\0" * 1000)
    else:
        body = multipart_head() + b"\0" * (2 * cap) + f"\r\n--{BOUNDARY}--\r\n".encode()
        data = head(upload_target(svc), 0, MULTIPART, svc.token, chunked=True) + chunked(body)
    raw, closed, took = timed_exchange(svc.port, data)
    status, headers, body = parse(raw)
    assert (status, body) == (200, UPLOAD_TOO_LARGE)
    assert headers.get("connection") == "close"
    assert closed and took < 3, took
    assert os.listdir(svc.spill_dir) == []
    # Under the cap the upload goes on to its file root (unknown here).
    r = requests.post(f"{svc.url}{upload_target(svc)}", files={"file": ("a.txt", b"a" * 1000)},
                      data={"path": "/tmp"}, headers={"Authorization": svc.token},
                      timeout=TIMEOUT)
    assert r.json()["code"] == 400 and r.json()["msg"] != UPLOAD_TOO_LARGE["msg"], r.text
    b.stop()


@pytest.mark.parametrize("case", ["declared", "chunked"])
def test_a_spill_that_would_fill_the_disk_is_refused(env, clean_tables, start_service, bystander,
                                                     case):
    svc = start(env, clean_tables, start_service, **{"min-free-disk-bytes": 1 << 50})
    b = bystander(svc)
    mode = os.stat(svc.spill_dir).st_mode
    assert stat.S_ISDIR(mode) and stat.S_IMODE(mode) == 0o700
    # Beyond what a form keeps in memory, so it must spill.
    body = multipart_head() + b"\0" * (12 << 20) + f"\r\n--{BOUNDARY}--\r\n".encode()
    if case == "declared":
        data = head(upload_target(svc), len(body), MULTIPART, svc.token) + body
    else:
        data = head(upload_target(svc), 0, MULTIPART, svc.token, chunked=True) + chunked(body)
    raw, closed, _ = timed_exchange(svc.port, data, wait=15)
    status, headers, answer = parse(raw)
    assert (status, answer) == (200, NO_DISK_SPACE)
    assert headers.get("connection") == "close"
    assert closed
    assert os.listdir(svc.spill_dir) == []
    assert "磁盘空间不足" in svc.stderr() + svc.stdout()
    b.stop()


# ---------------------------------------------------------------- connections


BUSY = {"code": 503, "msg": "服务繁忙", "data": None}


def test_connections_beyond_the_bound_are_answered_busy(env, clean_tables, start_service):
    svc = start(env, clean_tables, start_service, **{"max-connections": 20,
                                                     "header-timeout": 30})
    held = [socket.create_connection(("127.0.0.1", svc.port), timeout=TIMEOUT)
            for _ in range(20)]
    try:
        raw, closed, took = timed_exchange(svc.port, b"", wait=5)
        status, headers, body = parse(raw)
        assert (status, body) == (503, BUSY)
        assert headers["content-type"] == "application/json; charset=utf-8"
        assert headers["connection"] == "close"
        assert closed and took < 2, took
        # Silent connections are not idle ones: none of them was closed for it.
        for s in held:
            s.settimeout(0.05)
            with pytest.raises(socket.timeout):
                s.recv(1)
    finally:
        for s in held:
            s.close()
    # Once they are gone, clients are served again.
    assert eventually(lambda: requests.get(f"{svc.url}/api/accounts",
                                           headers={"Authorization": svc.token},
                                           timeout=TIMEOUT).json()["code"] == 200, 5)
    assert "连接数已达上限 20" in svc.stderr() + svc.stdout()


def test_an_idle_connection_makes_room_for_a_new_one(env, clean_tables, start_service):
    svc = start(env, clean_tables, start_service, **{"max-connections": 20,
                                                     "header-timeout": 30})
    idle, newcomers = [], []
    try:
        for _ in range(20):
            c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=TIMEOUT)
            c.request("GET", "/api/accounts", headers={"Authorization": svc.token})
            assert json.loads(c.getresponse().read())["code"] == 200
            idle.append(c)
            time.sleep(0.01)
        # Each newcomer, kept open, takes the place of the connection idle longest.
        for _ in range(3):
            c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=TIMEOUT)
            c.request("GET", "/api/accounts", headers={"Authorization": svc.token})
            assert json.loads(c.getresponse().read())["code"] == 200
            newcomers.append(c)
        for n, c in enumerate(idle):
            c.sock.settimeout(0.2)
            if n < 3:
                assert c.sock.recv(1) == b"", n
            else:
                with pytest.raises(socket.timeout):
                    c.sock.recv(1)
        # A survivor still answers on its kept-alive connection.
        idle[-1].request("GET", "/api/accounts", headers={"Authorization": svc.token})
        assert json.loads(idle[-1].getresponse().read())["code"] == 200
    finally:
        for c in idle + newcomers:
            c.close()


def test_open_file_limit_is_raised_to_the_hard_limit(env, clean_tables, start_service,
                                                     devops_bin, tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard <= 256:
        pytest.skip(f"hard open-file limit {hard}: nothing to raise")
    wrapper = tmp_path / "devops-low-nofile"
    wrapper.write_text(f"#!/bin/sh\nulimit -Sn 256\nexec {devops_bin} \"$@\"\n")
    wrapper.chmod(0o755)
    config = base_config(env)
    s = start_service(config, bin=str(wrapper))
    assert s.alive(), s.stderr()
    assert f"文件描述符上限: {hard}" in s.stderr() + s.stdout()
    with open(f"/proc/{s.proc.pid}/limits") as f:
        line = next(x for x in f if x.startswith("Max open files"))
    assert line.split()[3:5] == [str(hard), str(hard)], line
