"""Many host records at once: first contact, cost per connected host, idle CPU, and a
connected host's latency while dials to silent hosts hang (see run and README.md)."""

import argparse
import concurrent.futures
import os
import shutil
import signal
import socket
import statistics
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

ACCOUNT = "bench-fleet"
HOST_PREFIX = "fleet-bench-"
TARPITS = 10
STALL_SAMPLES = 10


def start_sshd(work, user, index):
    """A private loopback sshd with room for many simultaneous logins and sessions."""
    base = os.path.join(work, f"sshd{index}")
    os.makedirs(base)
    key = os.path.join(base, "host_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    port = envlib.free_port()
    conf = os.path.join(base, "sshd_config")
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {key}\n"
                f"PidFile {base}/sshd.pid\nPasswordAuthentication yes\n"
                "KbdInteractiveAuthentication no\nPubkeyAuthentication no\nUsePAM no\n"
                f"PermitRootLogin no\nAllowUsers {user}\nStrictModes no\n"
                "MaxStartups 1000:30:2000\nMaxSessions 64\nLoginGraceTime 60\n")
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", conf, "-E", f"{base}/sshd.log"])
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            if envlib.ssh_banner(port):
                return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("bench sshd did not start")


def start_service(devops, env, work, keepalive=None):
    conf = base_config(env)
    if keepalive:
        conf["ssh"] = {"keepalive-seconds": keepalive}
    port = conf["server"]["port"]
    config_path = os.path.join(work, "config.yml")
    with open(config_path, "w") as f:
        f.write(to_yaml(conf))
    err = open(os.path.join(work, "stderr.txt"), "ab")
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


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def usage(pid):
    """Threads, open descriptors and resident KiB of a process."""
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, len(os.listdir(f"/proc/{pid}/fd")), rss


def cpu_ns(pid):
    """CPU time of all the process's threads so far, in ns (scheduler statistics)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


class Bench:
    def __init__(self, args, env, work, db):
        self.args = args
        self.env = env
        self.work = work
        self.db = db
        self.session = requests.Session()

    def insert_hosts(self, ports, n, tag):
        ids = []
        with self.db.cursor() as cur:
            for i in range(n):
                cur.execute("INSERT INTO t_machine (name, ip, port, username, password) "
                            "VALUES (%s, '127.0.0.1', %s, %s, %s)",
                            (f"{HOST_PREFIX}{tag}-{i}", ports[i % len(ports)],
                             self.env["ssh_user"], self.env["ssh_password"]))
                mid = cur.lastrowid
                cur.execute("INSERT INTO t_machine_script (name, machine_id, script) "
                            "VALUES (%s, %s, 'true')", (f"{HOST_PREFIX}{tag}", mid))
                ids.append((mid, cur.lastrowid))
        return ids

    def login(self, port):
        base = f"http://127.0.0.1:{port}/api"
        token = requests.post(f"{base}/accounts/login", timeout=10,
                              json={"username": ACCOUNT, "password": "bench-pass"}
                              ).json()["data"]["token"]
        return base, {"Authorization": token}

    @staticmethod
    def get(base, headers, path, timeout=60):
        started = time.monotonic()
        body = requests.get(base + path, headers=headers, timeout=timeout).json()
        return body, time.monotonic() - started

    def one_round(self, ports, n):
        hosts = self.insert_hosts(ports, n, f"n{n}")
        proc, port = start_service(self.args.devops, self.env, self.work,
                                    self.args.keepalive)
        try:
            base, headers = self.login(port)
            before = usage(proc.pid)

            def contact(host):
                mid, sid = host
                return self.get(base, headers, f"/machines/{mid}/scripts/{sid}/run")

            started = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(self.args.clients) as pool:
                answers = list(pool.map(contact, hosts))
            took = time.monotonic() - started
            failed = [b for b, _ in answers if b.get("code") != 200]
            if failed:
                sys.exit(f"{len(failed)} of {n} first contacts failed, e.g. {failed[0]}")
            after = usage(proc.pid)
            per = [(a - b) / n for a, b in zip(after, before)]
            print(f"N={n}: first contact of all with {self.args.clients} clients "
                  f"{took:.2f} s, {took * 1000 / n:.2f} ms per host "
                  f"(median latency {statistics.median(t for _, t in answers) * 1000:.1f} ms)")
            print(f"  per connected host: {per[0]:.2f} threads, {per[1]:.2f} fds, "
                  f"{per[2]:.0f} KiB RSS (service total {after[0]} threads, {after[1]} fds, "
                  f"{after[2] / 1024:.0f} MiB)")

            time.sleep(2)  # the last logins' packets
            c0, t0 = cpu_ns(proc.pid), time.monotonic()
            time.sleep(self.args.idle_seconds)
            share = (cpu_ns(proc.pid) - c0) / ((time.monotonic() - t0) * 1e9) * 100
            print(f"  idle CPU with {n} connected hosts: {share:.3f} % of a core "
                  f"({share * 1000 / n:.3f} % per 1000 hosts)")
            stall = self.stall(base, headers, hosts[0]) if n == min(self.args.hosts) else None
            return took * 1000 / n, share * 1000 / n, stall
        finally:
            stop(proc)
            with self.db.cursor() as cur:
                cur.execute("DELETE FROM t_machine_script WHERE name = %s", (f"{HOST_PREFIX}n{n}",))
                cur.execute("DELETE FROM t_machine WHERE name LIKE %s", (f"{HOST_PREFIX}n{n}-%",))

    def stall(self, base, headers, host):
        """A connected host's `top` latency alone and while TARPITS dials hang."""
        mid = host[0]
        top = f"/machines/{mid}/top"

        def samples(until=lambda: False):
            out = []
            while len(out) < STALL_SAMPLES and not until():
                body, took = self.get(base, headers, top)
                if body.get("code") != 200:
                    sys.exit(f"top failed: {body}")
                out.append(took)
            return out

        samples()  # warm
        alone = statistics.mean(samples())
        pits = []
        with self.db.cursor() as cur:
            tarpit_ids = []
            for i in range(TARPITS):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind(("127.0.0.1", 0))
                s.listen(128)
                pits.append(s)
                cur.execute("INSERT INTO t_machine (name, ip, port, username, password) "
                            "VALUES (%s, '127.0.0.1', %s, 'x', 'y')",
                            (f"{HOST_PREFIX}pit-{i}", s.getsockname()[1]))
                tarpit_ids.append(cur.lastrowid)
        try:
            with concurrent.futures.ThreadPoolExecutor(TARPITS) as pool:
                hanging = [pool.submit(self.get, base, headers, f"/machines/{t}/top")
                           for t in tarpit_ids]
                time.sleep(0.3)
                # Only while every hanging dial is still under way.
                during = samples(until=lambda: any(f.done() for f in hanging))
                ends = [f.result() for f in hanging]
            if not during:
                print(f"  (a tarpit dial ended before any sample: "
                      f"{[(b.get('msg'), round(t, 2)) for b, t in ends]})")
                during = [max(t for _, t in ends)]
            with_pits = statistics.mean(during)
            print(f"stall: top mean alone {alone * 1000:.1f} ms, with {TARPITS} tarpit dials "
                  f"in flight {with_pits * 1000:.1f} ms (max {max(during) * 1000:.1f} ms, "
                  f"{len(during)} samples), ratio {with_pits / alone:.2f}")
            return with_pits / alone
        finally:
            for s in pits:
                s.close()
            with self.db.cursor() as cur:
                cur.execute("DELETE FROM t_machine WHERE name LIKE %s", (f"{HOST_PREFIX}pit-%",))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--env", required=True)
    ap.add_argument("--devops", required=True)
    ap.add_argument("--hosts", default="1,100", help="comma-separated host counts")
    ap.add_argument("--big", action="store_true", help="also 1000 hosts")
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--sshds", type=int, default=4)
    ap.add_argument("--keepalive", type=int, help="ssh keepalive-seconds (default: the service's)")
    ap.add_argument("--idle-seconds", type=float, default=35,
                    help="longer than two keep-alive intervals, so probes are counted")
    args = ap.parse_args()
    args.hosts = sorted({int(x) for x in args.hosts.split(",") if x} | ({1000} if args.big else set()))

    env = envlib.read_env(args.env)
    work = tempfile.mkdtemp(prefix="fleet-bench-")
    os.chmod(work, 0o755)
    sshds = []
    db = pymysql.connect(host=env["mysql_host"], port=env["mysql_port"],
                         user=env["mysql_user"], password=env["mysql_password"],
                         database=env["mysql_db"], autocommit=True)
    try:
        ports = []
        for i in range(args.sshds):
            proc, port = start_sshd(work, env["ssh_user"], i)
            sshds.append(proc)
            ports.append(port)
        with db.cursor() as cur:
            cur.execute("DELETE FROM t_account WHERE username = %s", (ACCOUNT,))
            cur.execute("INSERT INTO t_account (username, password) VALUES (%s, 'bench-pass')",
                        (ACCOUNT,))
        bench = Bench(args, env, work, db)
        print(f"{args.sshds} loopback sshd, {args.clients} clients, {os.cpu_count()} cores")
        results = {n: bench.one_round(ports, n) for n in args.hosts}
        single = results[min(args.hosts)][0]
        for n, (per_host, _, _) in results.items():
            if n != min(args.hosts):
                print(f"first contact per host: N={n} {per_host:.2f} ms vs one host alone "
                      f"{single:.2f} ms")
        biggest = max(args.hosts)
        print(f"idle CPU per 1000 connected hosts (measured with {biggest}): "
              f"{results[biggest][1]:.3f} % of a core (budget 0.500 %)")
    finally:
        for proc in sshds:
            stop(proc)
        with db.cursor() as cur:
            cur.execute("DELETE FROM t_account WHERE username = %s", (ACCOUNT,))
            cur.execute("DELETE FROM t_machine_script WHERE name LIKE %s", (f"{HOST_PREFIX}%",))
            cur.execute("DELETE FROM t_machine WHERE name LIKE %s", (f"{HOST_PREFIX}%",))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
