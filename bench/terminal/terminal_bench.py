"""Terminal benchmarks against the service and the same sshd over plain OpenSSH.

(a) keystroke echo: median time from sending one character to seeing its echo, over
    200 keystrokes, through the terminal and through `ssh -tt`;
(b) output throughput: `head -c 64M /dev/urandom | base64` in the terminal (MiB/s
    received) against the same command over `ssh host cmd > /dev/null`, with the peak
    resident memory of the service meanwhile.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import pty
import re
import secrets
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import requests
import websocket

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "env"))
import envlib  # noqa: E402

KEYS = 200
MIB = 1 << 20


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def token(key):
    h = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    c = b64url(json.dumps({"id": 1, "username": "bench", "exp": int(time.time()) + 3600}).encode())
    s = hmac.new(key.encode(), f"{h}.{c}".encode(), hashlib.sha256).digest()
    return f"{h}.{c}.{b64url(s)}"


def start_service(devops, env, workdir):
    port = envlib.free_port()
    key = secrets.token_hex(24)
    cfg = os.path.join(workdir, "config.yml")
    with open(cfg, "w") as f:
        f.write(f"""app: {{name: devops, version: bench}}
server: {{port: {port}, model: release, jwt-key: "{key}"}}
mysql:
  host: "127.0.0.1:{env['mysql_port']}"
  db-name: "{env['mysql_db']}"
  username: "{env['mysql_user']}"
  password: "{env['mysql_password']}"
  config: "charset=utf8mb4&parseTime=True&loc=Local"
  max-idle-conns: 4
  max-open-conns: 8
""")
    err = open(os.path.join(workdir, "stderr.txt"), "wb")
    proc = subprocess.Popen([devops, "-e", cfg], cwd=workdir, stdout=subprocess.DEVNULL,
                            stderr=err)
    deadline = time.monotonic() + 20
    url = f"http://127.0.0.1:{port}"
    while time.monotonic() < deadline:
        try:
            requests.get(url + "/api/machines", timeout=0.5)
            break
        except requests.RequestException:
            time.sleep(0.05)
    tok = token(key)
    r = requests.post(url + "/api/machines", headers={"Authorization": tok}, timeout=20,
                      json={"name": "bench", "ip": env["ssh_host"], "port": env["ssh_port"],
                            "username": env["ssh_user"], "password": env["ssh_password"]})
    assert r.json()["code"] == 200, r.text
    rows = requests.get(url + "/api/machines", headers={"Authorization": tok}, timeout=5).json()
    mid = rows["data"]["list"][0]["id"]
    return proc, f"ws://127.0.0.1:{port}/api/machines/{mid}/terminal?token={tok}"


def ws_terminal(url):
    ws = websocket.create_connection(url, timeout=30, skip_utf8_validation=True)
    ws.send(json.dumps({"type": "cmd", "msg": "export PS1='$ '; echo RE''ADY\r"}))
    buf = b""
    while b"READY" not in buf:
        buf += ws.recv_data()[1]
    time.sleep(0.3)
    drain(ws)
    return ws


def drain(ws, seconds=0.2):
    ws.settimeout(seconds)
    try:
        while True:
            ws.recv_data()
    except websocket.WebSocketTimeoutException:
        pass
    ws.settimeout(30)


def echo_ws(url):
    ws = ws_terminal(url)
    times = []
    for i in range(KEYS):
        ch = "abcdefghijklmnopqrstuvwxyz"[i % 26]
        t0 = time.perf_counter()
        ws.send(json.dumps({"type": "cmd", "msg": ch}))
        got = b""
        while ch.encode() not in got:
            got += ws.recv_data()[1]
        times.append(time.perf_counter() - t0)
    ws.send(json.dumps({"type": "cmd", "msg": "\x15exit\r"}))
    ws.close(status=1001)
    return statistics.median(times) * 1000


def ssh_cmd(env, extra):
    return ["sshpass", "-p", env["ssh_password"], "ssh", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-p",
            str(env["ssh_port"]), *extra, f"{env['ssh_user']}@{env['ssh_host']}"]


def echo_ssh(env):
    pid, fd = pty.fork()
    if pid == 0:
        cmd = ssh_cmd(env, ["-tt"])
        os.execvp(cmd[0], cmd)

    def read_until(pat, limit=20):
        buf = b""
        end = time.monotonic() + limit
        while pat not in buf and time.monotonic() < end:
            r, _, _ = select.select([fd], [], [], 0.5)
            if r:
                buf += os.read(fd, 65536)
        return buf

    os.write(fd, b"export PS1='$ '; echo RE''ADY\r")
    read_until(b"READY")
    time.sleep(0.5)
    while select.select([fd], [], [], 0.2)[0]:
        os.read(fd, 65536)
    times = []
    for i in range(KEYS):
        ch = "abcdefghijklmnopqrstuvwxyz"[i % 26].encode()
        t0 = time.perf_counter()
        os.write(fd, ch)
        read_until(ch)
        times.append(time.perf_counter() - t0)
    os.write(fd, b"\x15exit\r")
    time.sleep(0.3)
    os.close(fd)
    os.waitpid(pid, 0)
    return statistics.median(times) * 1000


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def throughput_ws(url, pid, mib):
    ws = ws_terminal(url)
    peak = [rss_kib(pid)]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            time.sleep(0.02)

    t = threading.Thread(target=watch)
    t.start()
    ws.send(json.dumps({"type": "cmd", "msg": f"head -c {mib}M /dev/urandom | base64; echo EN''D\r"}))
    total = 0
    tail = b""
    t0 = time.perf_counter()
    while True:
        data = ws.recv_data()[1]
        total += len(data)
        tail = (tail + data)[-16:]
        if b"END" in tail:
            break
    elapsed = time.perf_counter() - t0
    stop.set()
    t.join()
    ws.close(status=1001)
    return total / MIB / elapsed, peak[0], total


def throughput_ssh(env, mib, tty=False):
    cmd = ssh_cmd(env, ["-tt"] if tty else []) + [f"head -c {mib}M /dev/urandom | base64"]
    out = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    total = 0
    t0 = time.perf_counter()
    while True:
        b = out.stdout.read(1 << 20)
        if not b:
            break
        total += len(b)
    out.wait()
    return total / MIB / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--devops", required=True)
    ap.add_argument("--env", required=True)
    ap.add_argument("--mib", type=int, default=64)
    a = ap.parse_args()
    a.devops = os.path.abspath(a.devops)
    env = envlib.read_env(a.env)
    work = tempfile.mkdtemp(prefix="devops-term-bench-")
    proc, url = start_service(a.devops, env, work)
    try:
        base_rss = rss_kib(proc.pid)
        ws_ms = echo_ws(url)
        print(f"terminal echo done: {ws_ms:.1f} ms", flush=True)
        ssh_ms = echo_ssh(env)
        print(f"(a) keystroke echo, median of {KEYS}: terminal {ws_ms:.1f} ms, "
              f"ssh -tt {ssh_ms:.1f} ms (the 60 ms tick is the terminal's floor)")
        ws_rate, peak, total = throughput_ws(url, proc.pid, a.mib)
        ssh_rate = throughput_ssh(env, a.mib)
        tty_rate = throughput_ssh(env, a.mib, tty=True)
        print(f"(b) output of head -c {a.mib}M /dev/urandom | base64: terminal {ws_rate:.1f} MiB/s "
              f"({total / MIB:.1f} MiB received), ssh {ssh_rate:.1f} MiB/s, "
              f"ratio {ws_rate / ssh_rate:.2f}; under a pty (ssh -tt) {tty_rate:.1f} MiB/s, "
              f"ratio {ws_rate / tty_rate:.2f}")
        print(f"    service resident memory: {base_rss / 1024:.1f} MiB before, "
              f"peak {peak / 1024:.1f} MiB during (b)")
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
