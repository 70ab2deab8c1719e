"""Terminal benchmarks against the service and the same sshd over plain OpenSSH.

(a) keystroke echo: 200 characters typed at random 0-60 ms gaps, the time from sending
    each to seeing its echo (median and 90th percentile), through the terminal and
    through `ssh -tt` with the same gaps;
(b) output throughput: `head -c 64M /dev/urandom | base64` in the terminal (MiB/s
    received) against the same command over `ssh host cmd > /dev/null`, with the peak
    resident memory of the service meanwhile;
(c) frames during a flood: `yes` for 3 s in the terminal, data frames per second and
    their average size, against one frame per 60 ms tick.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import pty
import random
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
MAX_GAP_S = 0.060
FLOOD_S = 3
MIB = 1 << 20
TICK_FPS = 1000 / 60
LETTERS = b"abcdefghijklmnopqrstuvwxyz"
# The shell hands every key to cat through a raw pty with echo on, so each key comes back
# as itself at once, with no line editor in between.
ECHO_SETUP = "export PS1='$ '; stty -icanon min 1 time 0; echo RE''ADY; cat >/dev/null\r"


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def token(key):
    h = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    c = b64url(json.dumps({"id": 1, "username": "bench", "exp": int(time.time()) + 3600}).encode())
    s = hmac.new(key.encode(), f"{h}.{c}".encode(), hashlib.sha256).digest()
    return f"{h}.{c}.{b64url(s)}"


def start_service(devops, env, workdir, record=True):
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
terminal: {{record: {"true" if record else "false"}}}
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


def ws_terminal(url, setup="export PS1='$ '; echo RE''ADY\r"):
    ws = websocket.create_connection(url, timeout=30, skip_utf8_validation=True)
    ws.send(json.dumps({"type": "cmd", "msg": setup}))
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


def gaps(seed):
    rnd = random.Random(seed)
    return [rnd.uniform(0, MAX_GAP_S) for _ in range(KEYS)]


def type_keys(send, recv, seed):
    """Sends KEYS letters at random 0-60 ms gaps while another thread reads; the echo of
    key i is the (i+1)-th letter received. Returns each key's echo time in ms."""
    sent = [0.0] * KEYS
    seen = [0.0] * KEYS
    done = threading.Event()

    def reader():
        n = 0
        while n < KEYS:
            data = recv()
            now = time.perf_counter()
            for b in data:
                if b in LETTERS and n < KEYS:
                    seen[n] = now
                    n += 1
        done.set()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    for i, gap in enumerate(gaps(seed)):
        time.sleep(gap)
        sent[i] = time.perf_counter()
        send(LETTERS[i % 26:i % 26 + 1])
    if not done.wait(30):
        raise RuntimeError("echo of every key not seen")
    return [(seen[i] - sent[i]) * 1000 for i in range(KEYS)]


def summary(ms):
    ms = sorted(ms)
    return statistics.median(ms), ms[int(len(ms) * 0.9)]


def echo_ws(url, seed):
    ws = ws_terminal(url, ECHO_SETUP)
    times = type_keys(lambda k: ws.send(json.dumps({"type": "cmd", "msg": k.decode()})),
                      lambda: ws.recv_data()[1], seed)
    ws.send(json.dumps({"type": "cmd", "msg": "\x04exit\r"}))
    ws.close(status=1001)
    return summary(times)


def ssh_cmd(env, extra):
    return ["sshpass", "-p", env["ssh_password"], "ssh", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-p",
            str(env["ssh_port"]), *extra, f"{env['ssh_user']}@{env['ssh_host']}"]


def echo_ssh(env, seed):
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

    os.write(fd, ECHO_SETUP.encode())
    read_until(b"READY")
    time.sleep(0.5)
    while select.select([fd], [], [], 0.2)[0]:
        os.read(fd, 65536)
    times = type_keys(lambda k: os.write(fd, k), lambda: os.read(fd, 65536), seed)
    os.write(fd, b"\x04exit\r")
    time.sleep(0.3)
    os.close(fd)
    os.waitpid(pid, 0)
    return summary(times)


def flood_ws(url):
    """`yes` for FLOOD_S seconds: data frames per second and bytes per frame."""
    ws = ws_terminal(url)
    ws.send(json.dumps({"type": "cmd", "msg": f"timeout {FLOOD_S} yes; echo EN''D\r"}))
    frames = 0
    total = 0
    first = None
    tail = b""
    while True:
        data = ws.recv_data()[1]
        now = time.perf_counter()
        if first is None and b"y\r\n" in data:
            first = now
        if first is not None:
            frames += 1
            total += len(data)
        tail = (tail + data)[-16:]
        if b"END" in tail:
            break
    elapsed = now - first
    ws.close(status=1001)
    return frames / elapsed, total / frames / 1024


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
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    a.devops = os.path.abspath(a.devops)
    env = envlib.read_env(a.env)
    work = tempfile.mkdtemp(prefix="devops-term-bench-")
    proc, url = start_service(a.devops, env, work)
    try:
        base_rss = rss_kib(proc.pid)
        ws_med, ws_p90 = echo_ws(url, a.seed)
        ssh_med, ssh_p90 = echo_ssh(env, a.seed)
        print(f"(a) keystroke echo, {KEYS} keys at random 0-60 ms gaps (the same gaps for both):")
        print(f"    echo median: terminal {ws_med:.2f} ms, ssh -tt {ssh_med:.2f} ms, "
              f"ratio {ws_med / ssh_med:.2f}")
        print(f"    echo p90: terminal {ws_p90:.2f} ms, ssh -tt {ssh_p90:.2f} ms, "
              f"ratio {ws_p90 / ssh_p90:.2f}")
        ws_rate, peak, total = throughput_ws(url, proc.pid, a.mib)
        ssh_rate = throughput_ssh(env, a.mib)
        tty_rate = throughput_ssh(env, a.mib, tty=True)
        print(f"(b) output of head -c {a.mib}M /dev/urandom | base64: terminal {ws_rate:.1f} MiB/s "
              f"({total / MIB:.1f} MiB received), ssh {ssh_rate:.1f} MiB/s, "
              f"ratio {ws_rate / ssh_rate:.2f}; under a pty (ssh -tt) {tty_rate:.1f} MiB/s, "
              f"ratio {ws_rate / tty_rate:.2f}")
        print(f"    service resident memory: {base_rss / 1024:.1f} MiB before, "
              f"peak {peak / 1024:.1f} MiB during (b)")
        # The same output with recording off, on a second service of its own.
        plain_work = tempfile.mkdtemp(prefix="devops-term-bench-plain-")
        plain, plain_url = start_service(a.devops, env, plain_work, record=False)
        try:
            plain_rate, _, _ = throughput_ws(plain_url, plain.pid, a.mib)
        finally:
            plain.terminate()
            plain.wait()
            shutil.rmtree(plain_work, ignore_errors=True)
        print(f"    recording overhead: {ws_rate:.1f} MiB/s recorded, {plain_rate:.1f} MiB/s "
              f"not recorded, ratio {ws_rate / plain_rate:.2f} (target >= 0.95)")
        fps, kib = flood_ws(url)
        print(f"(c) `yes` for {FLOOD_S} s: terminal {fps:.1f} frames/s of {kib:.0f} KiB on "
              f"average; one per 60 ms tick is {TICK_FPS:.1f} frames/s, ratio {fps / TICK_FPS:.2f}")
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
