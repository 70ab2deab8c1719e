"""The permission check's cost against the real service and database (see run)."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pymysql
import requests

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "env"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import envlib  # noqa: E402
from conftest import base_config, to_yaml  # noqa: E402

GRANTS = 100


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


def rps(url, token, duration):
    out = subprocess.run(["wrk", "-t4", "-c64", f"-d{duration}", "-H", f"Authorization: {token}",
                          url], capture_output=True, text=True, check=True).stdout
    m = re.search(r"^Requests/sec:\s+([0-9.]+)", out, re.M)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not m or errors:
        sys.exit("wrk failed:\n" + out)
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--env", required=True)
    ap.add_argument("--devops", required=True)
    ap.add_argument("--duration", default=os.environ.get("DURATION", "10s"))
    args = ap.parse_args()

    env = envlib.read_env(args.env)
    work = tempfile.mkdtemp(prefix="roles-bench-")
    proc = None
    try:
        conf = base_config(env)
        port = conf["server"]["port"]
        config_path = os.path.join(work, "config.yml")
        with open(config_path, "w") as f:
            f.write(to_yaml(conf))
        db = pymysql.connect(host=env["mysql_host"], port=env["mysql_port"],
                             user=env["mysql_user"], password=env["mysql_password"],
                             database=env["mysql_db"], autocommit=True)
        with db.cursor() as cur:
            for t in ("t_account", "t_machine", "t_grant", "t_host_group", "t_host_group_member"):
                cur.execute(f"DELETE FROM {t} WHERE creator = 'roles-bench'")
            cur.execute("INSERT INTO t_account (username, password, role, creator) VALUES "
                        "('bench-admin', 'bench-pass', 'admin', 'roles-bench'), "
                        "('bench-op', 'bench-pass', 'operator', 'roles-bench')")
            cur.execute("SELECT id FROM t_account WHERE username = 'bench-op' "
                        "AND creator = 'roles-bench'")
            op_id = cur.fetchone()[0]
            hosts = []
            for k in range(GRANTS):
                cur.execute("INSERT INTO t_machine (name, ip, username, password, port, creator) "
                            "VALUES (%s, '127.0.0.1', 'u', 'p', 22, 'roles-bench')",
                            (f"bench-{k}",))
                hosts.append(cur.lastrowid)
            # Half granted one by one, half through a group.
            cur.execute("INSERT INTO t_host_group (name, creator) VALUES ('bench', 'roles-bench')")
            group = cur.lastrowid
            for k, h in enumerate(hosts):
                if k % 2 == 0:
                    cur.execute("INSERT INTO t_grant (account_id, kind, target_id, creator) "
                                "VALUES (%s, 'host', %s, 'roles-bench')", (op_id, h))
                else:
                    cur.execute("INSERT INTO t_host_group_member (group_id, machine_id, creator) "
                                "VALUES (%s, %s, 'roles-bench')", (group, h))
            cur.execute("INSERT INTO t_grant (account_id, kind, target_id, creator) "
                        "VALUES (%s, 'group', %s, 'roles-bench')", (op_id, group))

        proc = start(args.devops, config_path, port, work)
        base = f"http://127.0.0.1:{port}/api"
        tokens = {}
        for name in ("bench-admin", "bench-op"):
            r = requests.post(f"{base}/accounts/login",
                              json={"username": name, "password": "bench-pass"}, timeout=10)
            tokens[name] = r.json()["data"]["token"]
        host = hosts[len(hosts) // 2 + 1]
        routes = [("token route GET /api/accounts", f"{base}/accounts"),
                  ("host route GET /api/machines/:id/host-key", f"{base}/machines/{host}/host-key")]
        for label, url in routes:
            for name in tokens:
                body = requests.get(url, headers={"Authorization": tokens[name]}, timeout=10).json()
                assert body["code"] == 200, (label, name, body)
            rps(url, tokens["bench-admin"], "1s")  # warm up
            admin = rps(url, tokens["bench-admin"], args.duration)
            op = rps(url, tokens["bench-op"], args.duration)
            print(f"{label}:")
            print(f"  admin: {admin:.0f} req/s")
            print(f"  operator with {GRANTS} grants: {op:.0f} req/s")
            print(f"  ratio operator/admin: {op / admin:.3f} (target >= 0.9)")
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
