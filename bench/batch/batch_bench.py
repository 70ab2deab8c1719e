"""One `true` script as a batch over many host records against `xargs -P` OpenSSH execs
over ControlMaster connections (see run)."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pymysql
import requests

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "env"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "bench", "scripts"))
import envlib  # noqa: E402
from scripts_bench import start_service, start_sshd  # noqa: E402

BENCH_ACCOUNT = "bench-batch"


def run_batch(base, token, script_id, machine_ids, concurrency):
    """Seconds from the start of a batch to its end; the per-host states."""
    h = {"Authorization": token}
    t0 = time.monotonic()
    r = requests.post(f"{base}/scripts/{script_id}/batch", headers=h, timeout=30,
                      json={"machineIds": machine_ids, "concurrency": concurrency}).json()
    if r.get("code") != 200:
        sys.exit(f"the batch did not start: {r}")
    while True:
        b = requests.get(f"{base}/script-batches/{r['data']}", headers=h, timeout=30).json()["data"]
        if b["state"] != "running":
            break
        time.sleep(0.005)
    wall = time.monotonic() - t0
    states = {}
    for host in b["hosts"]:
        states[host["state"]] = states.get(host["state"], 0) + 1
    return wall, states


def openssh_fanout(env, ports, work, hosts, concurrency):
    """`xargs -P` over one ControlMaster per host record, the masters up beforehand."""
    common = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
              "-o", "LogLevel=ERROR"]
    dest = f"{env['ssh_user']}@127.0.0.1"
    masters = []
    lines = []
    try:
        for i in range(hosts):
            port = ports[i % len(ports)]
            ctl = os.path.join(work, f"ctl-{i}")
            masters.append(subprocess.Popen(["sshpass", "-p", env["ssh_password"], "ssh", "-M",
                                             "-S", ctl, "-N", *common, "-p", str(port), dest]))
            lines.append(f"{ctl} {port}")
            # Gently: sshd's MaxStartups drops logins that pile up.
            if i % 20 == 19:
                time.sleep(0.2)
        deadline = time.monotonic() + 60
        for line in lines:
            ctl = line.split()[0]
            while subprocess.run(["ssh", "-S", ctl, "-O", "check", dest],
                                 capture_output=True).returncode != 0:
                if time.monotonic() > deadline:
                    sys.exit("OpenSSH master connections did not come up")
                time.sleep(0.05)
        listing = os.path.join(work, "hosts.txt")
        with open(listing, "w") as f:
            f.write("\n".join(lines) + "\n")
        cmd = (f"xargs -P {concurrency} -L 1 sh -c 'ssh -S \"$0\" -p \"$1\" "
               f"-o LogLevel=ERROR {dest} true' < {listing}")
        t0 = time.monotonic()
        rc = subprocess.run(["sh", "-c", cmd]).returncode
        wall = time.monotonic() - t0
        return wall, rc
    finally:
        for line in lines:
            subprocess.run(["ssh", "-S", line.split()[0], "-O", "exit", dest], capture_output=True)
        for m in masters:
            m.terminate()
        for m in masters:
            m.wait(timeout=5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--env", required=True)
    ap.add_argument("--devops", required=True)
    ap.add_argument("--hosts", type=int, default=200)
    ap.add_argument("--sshds", type=int, default=4)
    ap.add_argument("--concurrency", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    env = envlib.read_env(args.env)
    work = tempfile.mkdtemp(prefix="batch-bench-")
    os.chmod(work, 0o755)
    sshds = []
    service = None
    db = pymysql.connect(host=env["mysql_host"], port=env["mysql_port"],
                         user=env["mysql_user"], password=env["mysql_password"],
                         database=env["mysql_db"], autocommit=True)
    machine_ids = []
    script_id = 0
    try:
        for k in range(args.sshds):
            d = os.path.join(work, f"sshd-{k}")
            os.makedirs(d)
            sshds.append(start_sshd(d, env["ssh_user"], 10))
        ports = [port for _, port in sshds]
        with db.cursor() as cur:
            cur.execute("DELETE FROM t_account WHERE username = %s", (BENCH_ACCOUNT,))
            cur.execute("INSERT INTO t_account (username, password) VALUES (%s, 'bench-pass')",
                        (BENCH_ACCOUNT,))
            for i in range(args.hosts):
                cur.execute("INSERT INTO t_machine (name, ip, port, username, password) "
                            "VALUES (%s, '127.0.0.1', %s, %s, %s)",
                            (f"batch-{i}", ports[i % len(ports)], env["ssh_user"],
                             env["ssh_password"]))
                machine_ids.append(cur.lastrowid)
            cur.execute("INSERT INTO t_machine_script (name, machine_id, script) "
                        "VALUES ('bench-batch', 9999999, 'true')")
            script_id = cur.lastrowid

        service, port = start_service(args.devops, env, work)
        base = f"http://127.0.0.1:{port}/api"
        token = requests.post(f"{base}/accounts/login", timeout=10,
                              json={"username": BENCH_ACCOUNT, "password": "bench-pass"}
                              ).json()["data"]["token"]
        # The first batch dials every host; later ones find the connections cached, as the
        # OpenSSH side runs over masters that are up already.
        cold, cold_states = run_batch(base, token, script_id, machine_ids, args.concurrency)
        warm = []
        for _ in range(args.rounds):
            wall, states = run_batch(base, token, script_id, machine_ids, args.concurrency)
            if states != {"ok": args.hosts}:
                sys.exit(f"the batch failed on some hosts: {states}")
            warm.append(wall)
        ssh_wall, ssh_rc = openssh_fanout(env, ports, work, args.hosts, args.concurrency)
        best = min(warm)
        print(f"{args.hosts} host records on {args.sshds} sshd, concurrency {args.concurrency}, "
              f"{os.cpu_count()} cores")
        print(f"  batch, first (dials every host): {args.hosts / cold:8.1f} hosts/s  {cold_states}")
        print(f"  batch, connections cached:       {args.hosts / best:8.1f} hosts/s  "
              f"(best of {args.rounds}: {', '.join(f'{w * 1000:.0f}' for w in warm)} ms)")
        print(f"  xargs -P ssh over ControlMaster: {args.hosts / ssh_wall:8.1f} hosts/s  (rc {ssh_rc})")
        print(f"  ratio batch / OpenSSH:           {ssh_wall / best:8.2f}")
    finally:
        if service is not None:
            service.send_signal(signal.SIGTERM)
            try:
                service.wait(timeout=5)
            except subprocess.TimeoutExpired:
                service.kill()
        for proc, _ in sshds:
            proc.terminate()
            proc.wait(timeout=5)
        with db.cursor() as cur:
            cur.execute("DELETE FROM t_account WHERE username = %s", (BENCH_ACCOUNT,))
            if machine_ids:
                cur.execute("DELETE FROM t_machine WHERE name LIKE 'batch-%%'")
            if script_id:
                cur.execute("DELETE FROM t_machine_script WHERE id = %s", (script_id,))
                cur.execute("DELETE FROM t_script_run WHERE script_id = %s", (script_id,))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
