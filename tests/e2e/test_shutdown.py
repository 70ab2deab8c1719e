"""Stopping the service: requests in flight finish, terminals are told, the process ends 0."""

import signal
import socket
import subprocess
import threading
import time

import pytest
import requests
import websocket

from conftest import TABLES, account_one_token, add_loopback_host, base_config, port_open
from test_terminal import open_term

TIMEOUT = 10
RESTART = "服务重启"


def add_script(db, machine_id, script):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine_script (name, machine_id, type, description, script) "
                    "VALUES ('s', %s, 0, 'd', %s)", (machine_id, script))
        return cur.lastrowid


@pytest.fixture
def start(env, clean_tables, start_service):
    """start(**server_settings) -> a service with one host of the environment's sshd."""

    with clean_tables.cursor() as cur:
        cur.execute("TRUNCATE TABLE t_terminal_session")

    def run(**server):
        config = base_config(env)
        config["server"].update(server)
        s = start_service(config)
        assert s.alive(), s.stderr()
        s.token = account_one_token(clean_tables, config)
        s.headers = {"Authorization": s.token}
        s.machine_id = add_loopback_host(s, s.token, env, clean_tables)
        s.db = clean_tables
        return s

    yield run
    # Hosts sealed under this service's key must not reach later tests.
    with clean_tables.cursor() as cur:
        for table in TABLES + ("t_terminal_session",):
            cur.execute(f"TRUNCATE TABLE `{table}`")


class Call:
    """A request run on a thread of its own; its answer or the failure."""

    def __init__(self, svc, path):
        self.answer = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(svc, path), daemon=True)
        self.thread.start()

    def _run(self, svc, path):
        try:
            self.answer = requests.get(svc.url + path, headers=svc.headers, timeout=30)
        except requests.RequestException as e:
            self.error = e

    def join(self, timeout=TIMEOUT):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "request still running"


def long_run(svc, seconds):
    """Starts a script run that takes `seconds`, and waits until the host runs it."""
    sid = add_script(svc.db, svc.machine_id, f"sleep {seconds}; echo done")
    call = Call(svc, f"/api/machines/{svc.machine_id}/scripts/{sid}/run")
    time.sleep(0.8)
    assert call.answer is None and call.error is None
    return call


def ready_term(svc):
    t = open_term(svc)
    t.cmd("export PS1='$ '; stty -echo 2>/dev/null; echo RE''ADY\r")
    t.wait_for(r"READY\r\n")
    return t


def close_frame(t, timeout=TIMEOUT):
    """Reads until the server's close frame: (code, reason)."""
    t.ws.settimeout(timeout)
    while True:
        op, data = t.ws.recv_data(control_frame=True)
        if op in (websocket.ABNF.OPCODE_TEXT, websocket.ABNF.OPCODE_BINARY):
            t.frames.append((op, data))
        elif op == websocket.ABNF.OPCODE_CLOSE:
            return int.from_bytes(data[:2], "big"), data[2:].decode()


def exit_within(svc, seconds):
    """The exit status, which must come within `seconds`; and how long it took."""
    began = time.monotonic()
    try:
        status = svc.proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running {seconds} s after the signal; stderr:\n{svc.stderr()[-3000:]}")
    return status, time.monotonic() - began


def test_request_finishes_terminal_told_and_exit_zero(start):
    svc = start()
    t = ready_term(svc)
    t.frames.clear()
    idle = requests.Session()
    assert idle.get(f"{svc.url}/healthz", timeout=TIMEOUT).text == "ok"
    call = long_run(svc, 3)

    began = time.monotonic()
    svc.proc.send_signal(signal.SIGTERM)
    assert close_frame(t) == (1001, RESTART)
    assert t.text().endswith(f"\r\n{RESTART}\r\n")
    # The terminal is told at once, not after the request.
    assert time.monotonic() - began < 2

    call.join()
    assert call.error is None, call.error
    assert call.answer.json() == {"code": 200, "msg": "success", "data": "done\n"}
    status, _ = exit_within(svc, 5)
    assert status == 0
    assert not port_open(svc.port)

    with svc.db.cursor() as cur:
        cur.execute("SELECT end_reason, end_time IS NOT NULL FROM t_terminal_session")
        assert cur.fetchall() == (("shutdown", 1),)
    err = svc.stderr()
    assert "服务已停止" in err
    assert "reading webSocket message failed" not in err


def test_idle_service_stops_at_once(start):
    svc = start()
    sessions = [requests.Session() for _ in range(3)]
    for s in sessions:
        assert s.get(f"{svc.url}/healthz", timeout=TIMEOUT).status_code == 200
    svc.proc.send_signal(signal.SIGINT)
    status, took = exit_within(svc, 5)
    assert status == 0
    assert took < 1.5


def test_timeout_cuts_requests_and_still_exits_zero(start):
    svc = start(**{"shutdown-timeout": 1})
    call = long_run(svc, 20)
    svc.proc.send_signal(signal.SIGTERM)
    status, took = exit_within(svc, 6)
    assert status == 0
    assert 0.8 < took < 4
    call.join()
    assert call.answer is None and call.error is not None
    assert "等待请求结束超时，其余连接已断开" in svc.stderr()


def test_second_signal_exits_at_once(start):
    svc = start(**{"shutdown-timeout": 60})
    call = long_run(svc, 30)
    svc.proc.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    assert svc.alive()
    svc.proc.send_signal(signal.SIGTERM)
    status, took = exit_within(svc, 3)
    assert status == 128 + signal.SIGTERM
    # Not the 60 s the requests would have had.
    assert took < 2
    call.join()
    assert call.answer is None


def test_drain_keeps_serving_but_not_ready(start):
    svc = start(**{"drain-seconds": 2})
    assert requests.get(f"{svc.url}/readyz", timeout=TIMEOUT).text == "ready"
    svc.proc.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    # New connections are still taken while the balancer notices.
    r = requests.get(f"{svc.url}/readyz", timeout=TIMEOUT)
    assert (r.status_code, r.text) == (503, "shutting down")
    r = requests.get(f"{svc.url}/healthz", timeout=TIMEOUT)
    assert (r.status_code, r.text) == (200, "ok")
    r = requests.get(f"{svc.url}/api/machines", headers=svc.headers, timeout=TIMEOUT)
    assert r.json()["code"] == 200
    # Served, but no connection is kept for a next request.
    assert r.headers["Connection"] == "close"
    status, took = exit_within(svc, 6)
    assert status == 0
    assert took > 1.5
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", svc.port), timeout=1).close()


def test_terminal_opened_during_drain_is_told_too(start):
    svc = start(**{"drain-seconds": 1})
    svc.proc.send_signal(signal.SIGTERM)
    time.sleep(0.2)
    t = ready_term(svc)
    assert close_frame(t) == (1001, RESTART)
    assert exit_within(svc, 5)[0] == 0


@pytest.mark.parametrize("key,value", [("drain-seconds", -1), ("shutdown-timeout", -2)])
def test_negative_stop_settings_refused(env, start_service, key, value):
    config = base_config(env)
    config["server"][key] = value
    svc = start_service(config)
    assert svc.wait() == 2
    assert f"{key}配置无效: {value}" in svc.stderr()
