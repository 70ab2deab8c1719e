"""Hostile HTTP: garbage, oversized heads, slow clients and smuggling attempts each end
with a 4xx or a closed connection, and a well-behaved client beside them is served."""

import http.client
import json
import socket
import threading
import time

import pytest
import requests

from robustlib import (TIMEOUT, add_account, base_config, eventually, login, raw_exchange,
                       status_codes)

HEADER_TIMEOUT_S = 2


class Bystander:
    """A kept-alive client asking for its token check in a loop while a test runs."""

    def __init__(self, svc, token):
        self.svc = svc
        self.token = token
        self.done = threading.Event()
        self.answers = 0
        self.failures = []
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        with requests.Session() as s:
            deadline = time.monotonic() + 120
            while not self.done.is_set() and time.monotonic() < deadline:
                try:
                    r = s.get(f"{self.svc.url}/api/accounts",
                              headers={"Authorization": self.token}, timeout=TIMEOUT)
                    body = r.json()
                    if r.status_code != 200 or body != {"code": 200, "msg": "success",
                                                        "data": None}:
                        self.failures.append((r.status_code, r.text))
                except Exception as e:  # reported by stop()
                    self.failures.append(repr(e))
                self.answers += 1
                time.sleep(0.01)

    def stop(self):
        self.done.set()
        self.thread.join(TIMEOUT)
        assert not self.thread.is_alive()
        assert self.failures == []
        assert self.answers > 0


@pytest.fixture
def svc(env, clean_tables, start_service):
    config = base_config(env)
    config["server"]["header-timeout"] = HEADER_TIMEOUT_S
    s = start_service(config)
    assert s.alive(), s.stderr()
    add_account(clean_tables)
    s.token = login(s)
    return s


@pytest.fixture
def bystander(svc):
    b = Bystander(svc, svc.token)
    b.thread.start()
    yield b
    b.stop()
    assert svc.alive(), svc.stderr()


def assert_refused(raw, closed, smuggled_marker=None):
    """At most one answer, a 4xx, and the connection closed by the server."""
    codes = status_codes(raw)
    assert len(codes) <= 1, raw
    assert all(400 <= c < 500 for c in codes), raw
    assert closed, raw
    if smuggled_marker is not None:
        assert smuggled_marker not in raw, raw


def served(svc):
    r = requests.get(f"{svc.url}/api/accounts", headers={"Authorization": svc.token},
                     timeout=TIMEOUT)
    return r.status_code == 200 and r.json()["code"] == 200


@pytest.mark.parametrize("data", [
    b"GARBAGE\r\n\r\n",
    b"\x00\x01\x02\x03\xff\xfe\r\n\r\n",
    b"GET\r\n\r\n",
    b"GET /\r\n\r\n",
    b"GET / HTTP/9.9\r\nHost: x\r\n\r\n",
    b"GET  / HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n",
    b"G\xc3\xa9T / HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /api/%zz HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET api/accounts HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost x\r\n\r\n",
    b"GET / HTTP/1.1\r\n Folded: value\r\n\r\n",
    b"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n",
    b"GET / HTTP/1.1\r\nX: a\x00b\r\n\r\n",
    b"GET / HTTP/1.1\nHost: x\n\n",
])
def test_garbage_request_lines_are_refused(svc, bystander, data):
    raw, closed = raw_exchange(svc.port, data)
    assert_refused(raw, closed)
    assert served(svc)


@pytest.mark.parametrize("head", [
    b"GET /api/accounts HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (100 << 10) + b"\r\n\r\n",
    b"GET /api/accounts HTTP/1.1\r\nHost: x\r\n"
    + b"".join(b"X-H%d: %s\r\n" % (i, b"v" * 100) for i in range(1000)) + b"\r\n",
    b"GET /api/" + b"a" * (100 << 10) + b" HTTP/1.1\r\nHost: x\r\n\r\n",
])
def test_oversized_heads_are_refused(svc, bystander, head):
    raw, closed = raw_exchange(svc.port, head)
    codes = status_codes(raw)
    assert codes in ([431], [400]), raw[:200]
    assert closed
    assert served(svc)


SMUGGLED = b"GET /api/machines HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("head", [
    # Both lengths, in either order.
    b"POST /api/accounts/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
    b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"POST /api/accounts/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
    b"Content-Length: 5\r\n\r\n0\r\n\r\n",
    # Two lengths, differing and equal.
    b"POST /api/accounts/login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
    b"Content-Length: 41\r\n\r\n",
    b"POST /api/accounts/login HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 41\r\n\r\n",
    # Encodings that are not plain chunked.
    b"POST /api/accounts/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n"
    b"\r\n0\r\n\r\n",
    b"POST /api/accounts/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
    b"0\r\n\r\n",
    b"POST /api/accounts/login HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
    b"POST /api/accounts/login HTTP/1.1\r\nHost: x\r\nContent-Length: +0\r\n\r\n",
])
def test_smuggling_attempts_are_refused(svc, bystander, head):
    # A second request rides behind: if the server took the wrong length, it would answer
    # the smuggled request (a token error envelope from the host list).
    raw, closed = raw_exchange(svc.port, head + SMUGGLED)
    assert_refused(raw, closed, smuggled_marker=b'"code"')
    assert served(svc)


def test_slow_client_is_cut_at_the_header_time_out(svc, bystander):
    head = b"GET /api/accounts HTTP/1.1\r\nHost: x\r\n\r\n"
    with socket.create_connection(("127.0.0.1", svc.port), timeout=TIMEOUT) as s:
        started = time.monotonic()
        got = b""
        # One byte a second: the head would take far longer than the time-out.
        for b in head:
            try:
                s.sendall(bytes([b]))
            except OSError:
                break
            s.settimeout(1.0)
            try:
                piece = s.recv(4096)
            except socket.timeout:
                continue
            except ConnectionResetError:
                break
            got += piece
            if not piece:
                break
        took = time.monotonic() - started
    assert status_codes(got) == [408], got
    assert HEADER_TIMEOUT_S - 0.5 <= took <= HEADER_TIMEOUT_S + 3, took
    assert served(svc)


def test_silent_connections_are_closed_quietly(svc, bystander):
    socks = [socket.create_connection(("127.0.0.1", svc.port), timeout=TIMEOUT)
             for _ in range(20)]
    try:
        started = time.monotonic()
        for s in socks:
            s.settimeout(max(0.1, HEADER_TIMEOUT_S + 5 - (time.monotonic() - started)))
            assert s.recv(4096) == b""
        assert time.monotonic() - started <= HEADER_TIMEOUT_S + 5
    finally:
        for s in socks:
            s.close()


def test_the_time_out_counts_per_request_not_per_connection(svc):
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=TIMEOUT)
    try:
        local = None
        # Three requests over 1.8 time-outs on one kept-alive connection.
        for _ in range(3):
            conn.request("GET", "/api/accounts", headers={"Authorization": svc.token})
            r = conn.getresponse()
            assert r.status == 200 and json.loads(r.read())["code"] == 200
            local = local or conn.sock.getsockname()
            assert conn.sock.getsockname() == local
            time.sleep(HEADER_TIMEOUT_S * 0.6)
    finally:
        conn.close()


def test_the_time_out_must_be_positive(env, start_service):
    config = base_config(env)
    config["server"]["header-timeout"] = 0
    s = start_service(config)
    assert eventually(lambda: not s.alive(), 10)
    assert "header-timeout配置无效: 0" in s.stdout() + s.stderr()
