"""Runs of a `true` script through the API against OpenSSH multiplexed execs (see run)."""

import argparse
import os
import re
import shutil
import signal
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

BENCH_ACCOUNT = "bench-scripts"
WRK_LUA = r"""
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0; bad = 0 end
function response(status, headers, body)
  if status == 200 and body:find('"code":200', 1, true) then ok = ok + 1 else bad = bad + 1 end
end
function done(summary, latency, requests)
  local o, b = 0, 0
  for _, t in ipairs(threads) do o = o + t:get("ok"); b = b + t:get("bad") end
  io.write(string.format("RESULT ok=%d bad=%d seconds=%.3f p50=%.2f p99=%.2f\n", o, b,
    summary.duration / 1e6, latency:percentile(50) / 1e3, latency:percentile(99) / 1e3))
end
"""


def start_sshd(work, user, max_sessions):
    """A private sshd on loopback like the test one, but with room for every client's
    session on one connection (OpenSSH's default MaxSessions is 10)."""
    key = os.path.join(work, "host_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    port = envlib.free_port()
    conf = os.path.join(work, "sshd_config")
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {key}\n"
                f"PidFile {work}/sshd.pid\nPasswordAuthentication yes\n"
                "KbdInteractiveAuthentication no\nPubkeyAuthentication no\nUsePAM no\n"
                f"PermitRootLogin no\nAllowUsers {user}\nStrictModes no\n"
                f"MaxStartups 100:30:200\nMaxSessions {max_sessions}\n")
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", conf, "-E", f"{work}/sshd.log"])
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            if envlib.ssh_banner(port):
                return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("bench sshd did not start")


def start_service(devops, env, work):
    conf = base_config(env)
    port = conf["server"]["port"]
    config_path = os.path.join(work, "config.yml")
    with open(config_path, "w") as f:
        f.write(to_yaml(conf))
    err = open(os.path.join(work, "stderr.txt"), "wb")
    proc = subprocess.Popen([devops, "-e", config_path], cwd=work, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            requests.get(f"http://127.0.0.1:{port}/api/accounts", timeout=1)
            return proc, port
        except requests.ConnectionError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    proc.kill()
    sys.exit("service did not start: " + open(err.name).read())


def api_runs(url, token, work, clients, seconds):
    """wrk with `clients` connections, counting only answers with code 200."""
    lua = os.path.join(work, "count_ok.lua")
    with open(lua, "w") as f:
        f.write(WRK_LUA)
    p = subprocess.run(["wrk", f"-t{min(clients, 4)}", f"-c{clients}", f"-d{seconds}s",
                        "--timeout", "10s", "-s", lua, "-H", f"Authorization: {token}", url],
                       capture_output=True, text=True, check=True)
    m = re.search(r"RESULT ok=(\d+) bad=(\d+) seconds=([\d.]+) p50=([\d.]+) p99=([\d.]+)",
                  p.stdout)
    if not m:
        sys.exit("wrk gave no result:\n" + p.stdout + p.stderr)
    ok, bad, secs, p50, p99 = int(m[1]), int(m[2]), float(m[3]), float(m[4]), float(m[5])
    return ok / secs, bad, p50, p99


def openssh_runs(env, port, work, clients, seconds):
    """`true` over one ControlMaster connection, `clients` execs in flight at all times."""
    ctl = os.path.join(work, "ctl")
    dest = f"{env['ssh_user']}@127.0.0.1"
    common = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
              "-o", "LogLevel=ERROR", "-p", str(port)]
    master = subprocess.Popen(["sshpass", "-p", env["ssh_password"], "ssh", "-M", "-S", ctl,
                               "-N", *common, dest])
    try:
        deadline = time.monotonic() + 10
        while subprocess.run(["ssh", "-S", ctl, "-O", "check", dest],
                             capture_output=True).returncode != 0:
            if time.monotonic() > deadline or master.poll() is not None:
                sys.exit("OpenSSH master connection did not come up")
            time.sleep(0.05)
        counts = [0] * clients
        failures = [0] * clients
        stop_at = time.monotonic() + seconds

        def client(k):
            while time.monotonic() < stop_at:
                rc = subprocess.run(["ssh", "-S", ctl, *common, dest, "true"],
                                    stdin=subprocess.DEVNULL, capture_output=True).returncode
                if rc == 0:
                    counts[k] += 1
                else:
                    failures[k] += 1

        t0 = time.monotonic()
        threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return sum(counts) / (time.monotonic() - t0), sum(failures)
    finally:
        subprocess.run(["ssh", "-S", ctl, "-O", "exit", dest], capture_output=True)
        master.terminate()
        master.wait(timeout=5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--env", required=True)
    ap.add_argument("--devops", required=True)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--seconds", type=int, default=10)
    args = ap.parse_args()

    env = envlib.read_env(args.env)
    work = tempfile.mkdtemp(prefix="scripts-bench-")
    os.chmod(work, 0o755)
    sshd = service = None
    db = pymysql.connect(host=env["mysql_host"], port=env["mysql_port"],
                         user=env["mysql_user"], password=env["mysql_password"],
                         database=env["mysql_db"], autocommit=True)
    ids = {}
    try:
        sshd, ssh_port = start_sshd(work, env["ssh_user"], max(args.clients * 2, 10))
        with db.cursor() as cur:
            cur.execute("DELETE FROM t_account WHERE username = %s", (BENCH_ACCOUNT,))
            cur.execute("INSERT INTO t_account (username, password) VALUES (%s, 'bench-pass')",
                        (BENCH_ACCOUNT,))
            ids["account"] = cur.lastrowid
            cur.execute("INSERT INTO t_machine (name, ip, port, username, password) "
                        "VALUES ('bench', '127.0.0.1', %s, %s, %s)",
                        (ssh_port, env["ssh_user"], env["ssh_password"]))
            ids["machine"] = cur.lastrowid
            cur.execute("INSERT INTO t_machine_script (name, machine_id, script) "
                        "VALUES ('bench', %s, 'true')", (ids["machine"],))
            ids["script"] = cur.lastrowid

        service, port = start_service(args.devops, env, work)
        base = f"http://127.0.0.1:{port}/api"
        token = requests.post(f"{base}/accounts/login", timeout=10,
                              json={"username": BENCH_ACCOUNT, "password": "bench-pass"}
                              ).json()["data"]["token"]
        url = f"{base}/machines/{ids['machine']}/scripts/{ids['script']}/run"
        first = requests.get(url, headers={"Authorization": token}, timeout=10).json()
        if first != {"code": 200, "msg": "success", "data": ""}:
            sys.exit(f"the run does not work: {first}")

        api_rate, api_bad, p50, p99 = api_runs(url, token, work, args.clients, args.seconds)
        ssh_rate, ssh_bad = openssh_runs(env, ssh_port, work, args.clients, args.seconds)
        print(f"{args.clients} concurrent clients, {args.seconds} s each, {os.cpu_count()} cores")
        print(f"  API runs of `true`:        {api_rate:8.1f} runs/s  ({api_bad} failed; "
              f"p50 {p50:.1f} ms, p99 {p99:.1f} ms)")
        print(f"  OpenSSH multiplexed execs: {ssh_rate:8.1f} runs/s  ({ssh_bad} failed)")
        print(f"  ratio API / OpenSSH:       {api_rate / ssh_rate:8.2f}")
    finally:
        if service is not None:
            service.send_signal(signal.SIGTERM)
            try:
                service.wait(timeout=5)
            except subprocess.TimeoutExpired:
                service.kill()
        if sshd is not None:
            sshd.terminate()
            sshd.wait(timeout=5)
        with db.cursor() as cur:
            cur.execute("DELETE FROM t_account WHERE username = %s", (BENCH_ACCOUNT,))
            if "machine" in ids:
                cur.execute("DELETE FROM t_machine WHERE id = %s", (ids["machine"],))
            if "script" in ids:
                cur.execute("DELETE FROM t_machine_script WHERE id = %s", (ids["script"],))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
