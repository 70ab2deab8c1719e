"""Login timings against the real service and database (see run)."""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import pymysql
import requests

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "env"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import envlib  # noqa: E402
from conftest import base_config, to_yaml  # noqa: E402

CLIENTS = 8


def start(devops, config_path, port, workdir):
    err = open(os.path.join(workdir, "stderr.txt"), "wb")
    proc = subprocess.Popen([devops, "-e", config_path], cwd=workdir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            requests.get(f"http://127.0.0.1:{port}/api/accounts", timeout=1)
            return proc
        except requests.ConnectionError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    proc.kill()
    sys.exit("service did not start: " + open(err.name).read())


def timed_logins(session, url, body, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        code = session.post(url, json=body, timeout=10).json()["code"]
        times.append((time.perf_counter() - t0) * 1000)
    return code, statistics.median(times)


def concurrent(url, body, seconds, cap):
    """Logins per second of CLIENTS threads, each with its own connection."""
    stop_at = time.monotonic() + seconds
    counts = [0] * CLIENTS
    failures = [0] * CLIENTS

    def client(k):
        s = requests.Session()
        while time.monotonic() < stop_at and counts[k] < cap:
            if s.post(url, json=body, timeout=10).json()["code"] == 200:
                counts[k] += 1
            else:
                failures[k] += 1

    t0 = time.monotonic()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / (time.monotonic() - t0), sum(failures)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--env", required=True)
    ap.add_argument("--devops", required=True)
    ap.add_argument("--admin", required=True)
    ap.add_argument("--n", type=int, default=41, help="logins per sequential median")
    ap.add_argument("--seconds", type=float, default=5.0, help="length of the concurrent run")
    args = ap.parse_args()

    env = envlib.read_env(args.env)
    work = tempfile.mkdtemp(prefix="login-bench-")
    proc = None
    try:
        conf = base_config(env)
        # The wrong-password series measure the password check, not the throttle's refusal.
        conf["server"].update({"login-max-failures": 10**6,
                               "login-max-failures-per-address": 10**6})
        port = conf["server"]["port"]
        config_path = os.path.join(work, "config.yml")
        with open(config_path, "w") as f:
            f.write(to_yaml(conf))
        db = pymysql.connect(host=env["mysql_host"], port=env["mysql_port"],
                             user=env["mysql_user"], password=env["mysql_password"],
                             database=env["mysql_db"], autocommit=True)
        with db.cursor() as cur:
            cur.execute("DELETE FROM t_account WHERE username IN ('bench-hash', 'bench-plain')")
            cur.execute("INSERT INTO t_account (username, password) "
                        "VALUES ('bench-plain', 'plain-pass')")
        subprocess.run([args.admin, "-e", config_path, "account", "add", "bench-hash"],
                       input="hash-pass\n", text=True, check=True, capture_output=True)

        proc = start(args.devops, config_path, port, work)
        url = f"http://127.0.0.1:{port}/api/accounts/login"
        s = requests.Session()
        cases = [
            ("right password (hashed row)", {"username": "bench-hash", "password": "hash-pass"}),
            ("wrong password (hashed row)", {"username": "bench-hash", "password": "nope"}),
            ("unknown name", {"username": "bench-nobody", "password": "nope"}),
            ("right password (row kept as typed)",
             {"username": "bench-plain", "password": "plain-pass"}),
        ]
        print(f"sequential, median of {args.n} logins:")
        medians = {}
        for name, body in cases:
            timed_logins(s, url, body, 3)  # warm the connection and the pool
            code, ms = timed_logins(s, url, body, args.n)
            medians[name] = ms
            print(f"  {name:36s} {ms:8.2f} ms  (code {code})")
        ref = medians["right password (row kept as typed)"]
        hashed = medians["right password (hashed row)"]
        print(f"  hash cost: {hashed - ref:.2f} ms per login; "
              f"ratio hashed/typed {hashed / ref:.1f}")

        rate, failed = concurrent(url, cases[0][1], args.seconds, cap=10000)
        print(f"{CLIENTS} concurrent clients, {args.seconds:.0f} s: {rate:.1f} logins/s "
              f"({failed} refused), on {os.cpu_count()} cores")
        with db.cursor() as cur:
            cur.execute("DELETE FROM t_account WHERE username IN ('bench-hash', 'bench-plain')")
    finally:
        if proc is not None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
