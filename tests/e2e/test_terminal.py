"""The web terminal: a WebSocket bridged to a login shell on the real sshd."""

import base64
import concurrent.futures
import json
import os
import re
import shutil
import socket
import tempfile
import threading
import time

import pytest
import requests
import websocket

import envlib
from conftest import (account_one_token, add_loopback_host, base_config, established_on,
                      make_token)

TIMEOUT = 10
PING_MS = 400


class Term:
    """A terminal client: frames as they come, with helpers to wait for output."""

    def __init__(self, ws):
        self.ws = ws
        self.frames = []  # (opcode, bytes) of data frames

    def send(self, obj):
        self.ws.send(json.dumps(obj) if not isinstance(obj, str) else obj)

    def cmd(self, text):
        self.send({"type": "cmd", "msg": text})

    def text(self):
        return b"".join(d for _, d in self.frames).decode("utf-8", errors="replace")

    def pump(self, seconds):
        """Reads frames for `seconds`; False when the connection ended."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.ws.settimeout(max(0.01, end - time.monotonic()))
            try:
                # Control frames too, so that pings do not hold the read past the end.
                op, data = self.ws.recv_data(control_frame=True)
            except websocket.WebSocketTimeoutException:
                continue
            except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
                return False
            if op in (websocket.ABNF.OPCODE_TEXT, websocket.ABNF.OPCODE_BINARY):
                self.frames.append((op, data))
            elif op == websocket.ABNF.OPCODE_CLOSE:
                return False
        return True

    def wait_for(self, pattern, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = re.search(pattern, self.text())
            if m:
                return m
            if not self.pump(0.1):
                # What came before the end still counts.
                m = re.search(pattern, self.text())
                if m:
                    return m
                break
        raise AssertionError(f"{pattern!r} not seen; got {self.text()[-2000:]!r}")

    def close(self, code=1001):
        try:
            self.ws.close(status=code, timeout=1)
        except Exception:
            pass




@pytest.fixture
def ping_ms():
    return PING_MS


@pytest.fixture
def svc(env, clean_tables, start_service, ping_ms):
    config = base_config(env)
    s = start_service(config, extra_env={"DEVOPS_TERMINAL_PING_MS": str(ping_ms)})
    assert s.alive(), s.stderr()
    s.token = account_one_token(clean_tables, config)
    s.machine_id = add_loopback_host(s, s.token, env, clean_tables)
    return s


def ws_url(svc, machine_id=None, **query):
    q = {"token": svc.token}
    q.update(query)
    q = {k: v for k, v in q.items() if v is not None}
    qs = "&".join(f"{k}={v}" for k, v in q.items())
    mid = svc.machine_id if machine_id is None else machine_id
    return f"ws://127.0.0.1:{svc.port}/api/machines/{mid}/terminal?{qs}"


def open_term(svc, **kw):
    extra = {"header": kw.pop("header")} if "header" in kw else {}
    ws = websocket.create_connection(ws_url(svc, **kw), timeout=TIMEOUT,
                                     skip_utf8_validation=True, **extra)
    return Term(ws)


@pytest.fixture
def term(svc):
    t = open_term(svc)
    t.cmd("export PS1='$ '; stty -echo 2>/dev/null; echo RE''ADY\r")
    t.wait_for(r"READY\r\n")
    t.frames.clear()
    yield t
    t.close()


def log_count(svc, text):
    return svc.stderr().count(text)


def settle(t, seconds=0.4):
    t.pump(seconds)


# ---------------------------------------------------------------- shell i/o


def test_ls_output_arrives(term):
    term.cmd("ls -1 --color=never /\r")
    term.wait_for(r"\r\netc\r\n")
    assert all(op == websocket.ABNF.OPCODE_TEXT for op, _ in term.frames)


def test_default_size_is_80_by_40(term):
    term.cmd("stty size\r")
    term.wait_for(r"40 80")


@pytest.mark.parametrize("msg,size,logged", [
    ({"type": "resize", "cols": 120, "rows": 30}, "30 120", False),
    ({"type": "resize", "cols": 0, "rows": 30}, "40 80", False),
    ({"type": "resize", "cols": 100, "rows": -3}, "40 80", False),
    ({"type": "resize", "cols": "120", "rows": 30}, "40 80", True),
])
def test_resize(svc, term, msg, size, logged):
    term.send(msg)
    term.cmd("stty size\r")
    term.wait_for(re.escape(size))
    assert log_count(svc, "ssh pty change windows size failed") == 0
    assert (log_count(svc, "unmarshal websocket message failed：") == 1) == logged


def test_initial_size_from_query(svc):
    t = open_term(svc, cols=132, rows=43)
    try:
        t.cmd("stty size\r")
        t.wait_for(r"43 132")
    finally:
        t.close()


@pytest.mark.parametrize("payload", [
    json.dumps({"type": "ping"}),
    json.dumps({"type": "other", "msg": "echo NO\r"}),
    json.dumps({"msg": "echo NO\r"}),
])
def test_other_kinds_ignored_silently(svc, term, payload):
    term.send(payload)
    term.cmd("echo AFTER\r")
    term.wait_for(r"AFTER")
    assert "NO" not in term.text()
    assert "ERROR" not in svc.stderr()


def test_non_json_logs_decode_text_once(svc, term):
    term.send("this is not json")
    term.cmd("echo AFTER\r")
    term.wait_for(r"AFTER")
    err = svc.stderr()
    assert err.count("unmarshal websocket message failed：") == 1
    assert "reading webSocket message failed" not in err


def test_wrong_typed_field_still_types_command(svc, term):
    term.send('{"type":"cmd","msg":"echo TYPED\\r","cols":"wide"}')
    term.wait_for(r"TYPED")
    line = [x for x in svc.stderr().splitlines() if "unmarshal websocket message failed：" in x]
    assert len(line) == 1 and "cols" in line[0]


def test_binary_message_decoded_like_text(term):
    term.ws.send_binary(json.dumps({"type": "cmd", "msg": "echo BIN$((1+1))\r"}).encode())
    term.wait_for(r"BIN2")


def test_output_of_one_window_in_one_frame(term):
    body = "".join(f"L{i:03d}" for i in range(200))
    term.cmd(f"sleep 0.3; printf '%s\\n' {body}\r")
    term.wait_for(r"L199")
    frames = [d.decode() for _, d in term.frames if b"L000" in d]
    assert len(frames) == 1 and "L199" in frames[0]


def test_utf8_split_across_ticks_stays_valid(term):
    # Each character's bytes come in two writes a few ms apart, some across a tick.
    term.cmd("for i in $(seq 40); do printf '\\xe4\\xb8'; sleep 0.005; printf '\\xad'; done; "
             "echo; echo END\r")
    term.wait_for(r"END", timeout=20)
    for _, d in term.frames:
        d.decode("utf-8")  # every frame is valid on its own
    assert term.text().count("中") == 40, [d for _, d in term.frames]
    assert "\ufffd" not in term.text()


@pytest.mark.parametrize("script,want", [
    # A tail never completed is given up after one more tick.
    ("printf 'A\\xe4\\xb8'; sleep 0.5; printf 'Z\\n'", "A\ufffdZ"),
    ("printf '\\xff\\xfe ok\\n'", "\ufffd\ufffd ok"),
])
def test_invalid_utf8_becomes_replacement(term, script, want):
    term.cmd(script + "; echo END\r")
    term.wait_for(r"END")
    for _, d in term.frames:
        d.decode("utf-8")
    assert want in term.text()


# ---------------------------------------------------------------- endings


@pytest.mark.parametrize("code,logged", [(1001, False), (1000, True), (4000, True)])
def test_close_codes(svc, term, code, logged):
    term.close(code)
    time.sleep(0.5)
    lines = [x for x in svc.stderr().splitlines() if "reading webSocket message failed: " in x]
    assert bool(lines) == logged
    if logged:
        assert f"close {code}" in lines[0]


def test_close_without_status_is_silent(svc, term):
    term.ws.send(b"", opcode=websocket.ABNF.OPCODE_CLOSE)
    term.pump(0.3)
    time.sleep(0.5)
    assert "reading webSocket message failed" not in svc.stderr()


def test_exit_zero_keeps_socket_open(svc, term):
    term.cmd("exit 0\r")
    assert term.pump(0.8)
    term.cmd("echo more\r")
    assert term.pump(0.7)
    assert log_count(svc, "ws cmd bytes write to ssh.stdin pipe failed") == 1, (term.text(), svc.stderr())


def test_exit_with_error_ends_bridge(svc, term):
    term.cmd("exit 3\r")
    # A shell that fails ends the terminal: the connection goes without waiting for the
    # browser's next message.
    assert not term.pump(3)


# ---------------------------------------------------------------- refusals


def first_message_then_drop(url, **kw):
    ws = websocket.create_connection(url, timeout=TIMEOUT, **kw)
    try:
        op, data = ws.recv_data()
        assert op == websocket.ABNF.OPCODE_TEXT
        # Then the connection goes without a close frame.
        with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError)):
            ws.recv_data(control_frame=True)
        return data.decode()
    finally:
        ws.shutdown()


@pytest.mark.parametrize("query,machine,want", [
    ({"token": None}, None, "没有权限"),
    ({"token": "abc.def.ghi"}, None, "没有权限"),
    ({"cols": "wide"}, None, "query param not int"),
    ({"rows": "1.5"}, None, "query param not int"),
    ({}, 0, "machineId错误"),
    ({}, "abc", "machineId错误"),
    ({}, 999999, "获取客户端错误"),
])
def test_refusals_after_upgrade(svc, query, machine, want):
    assert first_message_then_drop(ws_url(svc, machine, **query)) == want


def test_expired_token_refused(svc, env):
    key = re.search(r"jwt-key: (\S+)", open(svc.config_path).read()).group(1).strip("'\"")
    url = ws_url(svc, token=make_token(key, exp=time.time() - 10))
    assert first_message_then_drop(url) == "没有权限"


def test_plain_get_answers_400_text(svc):
    r = requests.get(f"{svc.url}/api/machines/{svc.machine_id}/terminal", timeout=TIMEOUT)
    assert r.status_code == 400
    assert r.headers["Content-Type"].startswith("text/plain")
    assert r.headers.get("Sec-WebSocket-Version") == "13"
    assert r.text.strip() == "Bad Request"
    assert '"code"' not in r.text


def test_any_origin_accepted(svc):
    t = open_term(svc, header=["Origin: https://elsewhere.example"])
    try:
        t.cmd("echo HELLO$((2*3))\r")
        t.wait_for("HELLO6")
    finally:
        t.close()


# ---------------------------------------------------------------- limits


def test_oversized_message_closes_with_1009(svc, term):
    # Only the header of a 17 MiB masked text frame: its length alone is refused.
    header = bytes([0x81, 0x80 | 127]) + (17 << 20).to_bytes(8, "big") + os.urandom(4)
    term.ws.sock.sendall(header + b"x" * 1024)
    term.ws.settimeout(TIMEOUT)
    code = None
    while True:
        try:
            op, data = term.ws.recv_data(control_frame=True)
        except (websocket.WebSocketConnectionClosedException, ConnectionError):
            break
        if op == websocket.ABNF.OPCODE_CLOSE:
            code = int.from_bytes(data[:2], "big")
            break
    assert code == 1009


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


# A reader stalled for two ping periods counts as gone: keep the service's period here.
@pytest.mark.parametrize("ping_ms", [30000])
def test_slow_reader_bounded_and_nothing_lost(svc, term):
    n = 2_000_000
    expected = sum(len(str(i)) + 2 for i in range(1, n + 1))  # "\r\n" from the pty
    before = rss_kib(svc.proc.pid)
    term.cmd(f"seq 1 {n}; echo DONE\r")
    # Not reading: the shell is held back; another terminal on the host still answers.
    time.sleep(3)
    peak = rss_kib(svc.proc.pid)
    other = open_term(svc)
    try:
        t0 = time.monotonic()
        other.cmd("echo OTHER\r")
        other.wait_for("OTHER", timeout=5)
        assert time.monotonic() - t0 < 2
    finally:
        other.close()
    # ASan keeps freed memory in quarantine: the bound holds for a normal build only.
    if os.environ.get("DEVOPS_SANITIZED") != "1":
        assert peak - before < 64 * 1024, (before, peak)
    term.wait_for(r"DONE\r\n", timeout=60)
    out = term.text()
    body = out[out.index("\n1\r\n2\r\n") + 1: out.index("DONE")]
    assert len(body.encode()) == expected


# ---------------------------------------------------------------- keep-alive


def test_pings_are_sent(svc, term):
    term.ws.settimeout(PING_MS * 3 / 1000)
    op, _ = term.ws.recv_data(control_frame=True)
    assert op == websocket.ABNF.OPCODE_PING


def test_silent_peer_is_dropped(svc):
    # A raw handshake, then nothing: no pongs, no reads.
    sock = socket.create_connection(("127.0.0.1", svc.port), timeout=TIMEOUT)
    key = base64.b64encode(os.urandom(16)).decode()
    path = ws_url(svc).split(f":{svc.port}", 1)[1]
    sock.sendall((f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    time.sleep(PING_MS * 4 / 1000)
    got = b""
    sock.settimeout(TIMEOUT)
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        got += chunk
    assert got.startswith(b"HTTP/1.1 101")
    sock.close()
    assert "reading webSocket message failed: websocket: no answer to keep-alive pings" in \
        svc.stderr()


# ---------------------------------------------------------------- leaks


def socket_peers(pid):
    """{socket inode: remote port} of the process's TCP sockets."""
    peers = {}
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                peers[fields[9]] = int(fields[2].rsplit(":", 1)[1], 16)
    return peers


def counts(pid, db_port):
    """(threads, descriptors other than database connections, database connections).

    The system database pool keeps up to max-idle-conns connections: how many it holds
    after a burst depends on how many requests overlapped, so they are counted apart."""
    peers = socket_peers(pid)
    db = other = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target.startswith("socket:[") and peers.get(target[8:-1]) == db_port:
            db += 1
        else:
            other += 1
    return len(os.listdir(f"/proc/{pid}/task")), other, db


def pool_gauges(svc):
    """(open, idle) connections of the system database pool, from the metrics page."""
    page = requests.get(f"{svc.url}/metrics", timeout=TIMEOUT).text
    value = {}
    for name in ("open", "idle"):
        m = re.search(rf'^devops_db_pool_{name}_connections{{pool="system"}} (\d+)$', page, re.M)
        assert m, page
        value[name] = int(m.group(1))
    return value["open"], value["idle"]


def test_open_close_cycles_leak_nothing(env, svc):
    def cycle():
        t = open_term(svc)
        t.cmd("echo UP\r")
        t.wait_for("UP")
        t.close()

    def settled():
        return counts(svc.proc.pid, env["mysql_port"])[:2]

    cycle()
    time.sleep(0.5)
    before = counts(svc.proc.pid, env["mysql_port"])
    open_before, _ = pool_gauges(svc)
    for _ in range(200):
        cycle()
    deadline = time.monotonic() + 10
    while settled() != before[:2] and time.monotonic() < deadline:
        time.sleep(0.1)
    threads, other, db = counts(svc.proc.pid, env["mysql_port"])
    assert (threads, other) == before[:2]
    # A further database connection is the pool's, idle, and within its cap.
    open_now, idle_now = pool_gauges(svc)
    assert idle_now == open_now <= base_config(env)["mysql"]["max-idle-conns"]
    assert db - before[2] == open_now - open_before


# ---------------------------------------------------------------- a host that limits sessions


EXTRA_CONNECTIONS = 8  # further connections a host's client may open


@pytest.fixture
def one_session_host(env, svc):
    """A host record for an sshd of the test user that allows one session per connection."""
    port = envlib.free_port()
    base = tempfile.mkdtemp(prefix="devops-sshd-")
    pid = envlib.sshd_start(base, port, env["ssh_user"], extra_config="MaxSessions 1\n")
    try:
        r = requests.post(f"{svc.url}/api/machines", headers={"Authorization": svc.token},
                          timeout=TIMEOUT,
                          json={"name": "one", "ip": env["ssh_host"], "port": port,
                                "username": env["ssh_user"], "password": env["ssh_password"]})
        assert r.json()["code"] == 200, r.text
        r = requests.get(f"{svc.url}/api/machines", headers={"Authorization": svc.token},
                         params={"pageNum": 1, "pageSize": 100}, timeout=TIMEOUT)
        [machine_id] = [m["id"] for m in r.json()["data"]["list"] if m["name"] == "one"]
        yield port, machine_id
    finally:
        envlib.stop_pid(pid, os.path.join(base, "sshd_config"), "sshd")
        shutil.rmtree(base, ignore_errors=True)


def test_simultaneous_terminals_stay_within_the_connection_cap(svc, one_session_host):
    port, machine_id = one_session_host
    served_max = 1 + EXTRA_CONNECTIONS
    opened = []
    lock = threading.Lock()
    start = threading.Barrier(served_max + 3)

    def open_one():
        start.wait()
        t = open_term(svc, machine_id=machine_id)
        with lock:
            opened.append(t)
        t.cmd("echo UP$((40+2))\r")
        return t.wait_for(r"UP42|连接失败").group(0)

    try:
        with concurrent.futures.ThreadPoolExecutor(served_max + 3) as pool:
            outcomes = list(pool.map(lambda _: open_one(), range(served_max + 3)))
        assert sorted(outcomes) == sorted(["UP42"] * served_max + ["连接失败"] * 3), outcomes
        assert established_on(port) == served_max
        # Each refusal names its cause in the log.
        logged = re.findall(rf"连接失败 \[machineId: {machine_id}\]: \S.*", svc.stderr())
        assert len(logged) == 3, svc.stderr()[-3000:]
    finally:
        for t in opened:
            t.close()
