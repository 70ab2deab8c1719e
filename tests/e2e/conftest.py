"""Fixtures of the end-to-end tests: the environment, the binaries and services.

The environment (a throwaway MariaDB and sshd) comes from the JSON file named by
DEVOPS_TEST_ENV, or is started by tests/env/up for the session and removed after it.
"""

import base64
import hashlib
import hmac
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pymysql
import pytest
import requests

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENV_DIR = os.path.join(REPO, "tests", "env")
sys.path.insert(0, ENV_DIR)
import envlib  # noqa: E402

TABLES = ("t_account", "t_machine", "t_machine_file", "t_machine_script", "t_db", "t_db_sql",
          "t_host_group", "t_host_group_member", "t_grant")
# Tables of records the service keeps about its own use, emptied with the feature tables.
TRAIL_TABLES = ("t_audit",)
# Emptied with them: pinned host keys are shared by every service of a test.
SHARED_TABLES = ("t_host_key",)
START_WAIT_S = 20.0
STOP_WAIT_S = 5.0


def pytest_addoption(parser):
    parser.addoption("--slow", action="store_true", default=False, help="also run tests marked slow")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: long test, run only with --slow (or DEVOPS_SLOW=1)")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--slow") or os.environ.get("DEVOPS_SLOW") == "1":
        return
    skip = pytest.mark.skip(reason="slow: run with --slow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


# ---------------------------------------------------------------- environment


@pytest.fixture(scope="session")
def env():
    """The environment's JSON as a dict, plus "env_file": the path of that JSON."""
    given = os.environ.get("DEVOPS_TEST_ENV")
    if given:
        path = os.path.abspath(given)
        e = envlib.read_env(path)
        e["env_file"] = path
        yield e
        return
    holder = tempfile.mkdtemp(prefix="devops-envfile-")
    path = os.path.join(holder, "env.json")
    p = subprocess.run([os.path.join(ENV_DIR, "up"), path], capture_output=True, text=True)
    if p.returncode != 0:
        shutil.rmtree(holder, ignore_errors=True)
        pytest.fail(f"tests/env/up failed:\n{p.stderr}", pytrace=False)
    e = envlib.read_env(path)
    e["env_file"] = path
    try:
        yield e
    finally:
        subprocess.run([os.path.join(ENV_DIR, "down"), path])
        shutil.rmtree(holder, ignore_errors=True)


def _reload_pid(env):
    env["mysql_pid"] = envlib.read_env(env["env_file"])["mysql_pid"]


def mariadb_stop(env, kill=False):
    """Stops the environment's MariaDB (SIGKILL when `kill`), keeping its data."""
    envlib.mariadb_stop_file(env["env_file"], kill=kill)
    _reload_pid(env)


def mariadb_start(env):
    """Starts the environment's MariaDB again on the same data and port."""
    envlib.mariadb_start_file(env["env_file"])
    _reload_pid(env)


def mariadb_restart(env, kill=False):
    mariadb_stop(env, kill=kill)
    mariadb_start(env)


# ---------------------------------------------------------------- binaries


def _binary(var, name):
    path = os.environ.get(var) or os.path.join(REPO, "build", name)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} not found or not executable (build with scripts/setup, or set {var})",
                    pytrace=False)
    return os.path.abspath(path)


@pytest.fixture(scope="session")
def devops_bin():
    return _binary("DEVOPS_BIN", "devops")


@pytest.fixture(scope="session")
def admin_bin():
    return _binary("DEVOPS_ADMIN_BIN", "devops-admin")


def free_port():
    return envlib.free_port()


def run_binary(bin, args, cwd=None, timeout=20, input=None, env=None):
    """Runs `bin` with `args` to its end; text output, no check of the status."""
    return subprocess.run([bin, *args], cwd=cwd, timeout=timeout, input=input, env=env,
                          capture_output=True, text=True)


# ---------------------------------------------------------------- configuration


def base_config(env, port=None):
    """A complete configuration for the service against the environment's database."""
    return {
        "app": {"name": "devops", "version": "test"},
        "server": {
            "port": port if port is not None else free_port(),
            "model": "release",
            "cors": False,
            "jwt-key": secrets.token_hex(24),
        },
        "mysql": {
            "host": f"127.0.0.1:{env['mysql_port']}",
            "db-name": env["mysql_db"],
            "username": env["mysql_user"],
            "password": env["mysql_password"],
            "config": "charset=utf8mb4&parseTime=True&loc=Local",
            "max-idle-conns": 10,
            "max-open-conns": 100,
        },
    }


def to_yaml(config):
    import yaml

    return yaml.safe_dump(config, sort_keys=False, allow_unicode=True, default_flow_style=False)


# ---------------------------------------------------------------- services


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


# How ASan, LSan, UBSan and TSan start a report.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")


class Service:
    """A started service binary; its output goes to files in its own directory."""

    def __init__(self, proc, port, dir, config_path):
        self.proc = proc
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self.dir = dir
        self.config_path = config_path
        self._stdout = os.path.join(dir, "stdout.txt")
        self._stderr = os.path.join(dir, "stderr.txt")

    def stdout(self):
        return self._read(self._stdout)

    def stderr(self):
        return self._read(self._stderr)

    @staticmethod
    def _read(path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def sanitizer_report(self):
        """The first sanitizer report in the service's standard error, or ""."""
        err = self.stderr()
        for mark in SANITIZER_MARKS:
            at = err.find(mark)
            if at >= 0:
                return err[max(0, err.rfind("\n", 0, at) + 1):][:4000]
        return ""

    def wait(self, timeout=START_WAIT_S):
        """Waits for the process to end; its exit status."""
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def wait_ready(self, timeout=START_WAIT_S):
        """Until the port accepts or the process ends; False when neither in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None or port_open(self.port):
                return True
            time.sleep(0.05)
        return False


@pytest.fixture
def start_service(request, tmp_path_factory):
    """Factory: start_service(config, cwd=None, args=None, wait=True) -> Service.

    `config` is a dict written as YAML (or a str written as is) to config.yml in the
    service's own directory, which is also the default working directory. The binary
    gets `-e <that file>` (unless config_flag=False) followed by `args`. With `wait`,
    returns once the port accepts or the process has ended. Every service is stopped
    at the end of the test.
    """
    started = []

    def start(config, cwd=None, args=None, wait=True, *, port=None, bin=None,
              config_flag=True, extra_env=None):
        dir = str(tmp_path_factory.mktemp("service"))
        config_path = os.path.join(dir, "config.yml")
        with open(config_path, "w") as f:
            f.write(config if isinstance(config, str) else to_yaml(config))
        if port is None:
            port = config["server"]["port"] if isinstance(config, dict) else 0
        cmd = [bin or request.getfixturevalue("devops_bin")]
        if config_flag:
            cmd += ["-e", config_path]
        cmd += list(args or [])
        penv = dict(os.environ)
        penv.update(extra_env or {})
        with open(os.path.join(dir, "stdout.txt"), "wb") as out, \
                open(os.path.join(dir, "stderr.txt"), "wb") as err:
            proc = subprocess.Popen(cmd, cwd=cwd or dir, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, env=penv)
        svc = Service(proc, port, dir, config_path)
        started.append(svc)
        if wait and not svc.wait_ready():
            svc.stop()
            pytest.fail(f"service on port {port} neither listened nor ended within "
                        f"{START_WAIT_S:.0f} s; stderr:\n{svc.stderr()}", pytrace=False)
        return svc

    yield start
    reports = []
    for svc in started:
        svc.stop()
        report = svc.sanitizer_report()
        if report:
            reports.append(report)
    if reports:
        pytest.fail("sanitizer report from the service:\n" + "\n".join(reports), pytrace=False)


@pytest.fixture
def service(env, start_service):
    """One service started with base_config(env) for the test, listening."""
    svc = start_service(base_config(env))
    if not svc.alive():
        pytest.fail(f"service ended with status {svc.proc.returncode}; stderr:\n{svc.stderr()}",
                    pytrace=False)
    return svc


# ---------------------------------------------------------------- database


@pytest.fixture
def db(env):
    """A connection to the test database as the test user, autocommit."""
    conn = pymysql.connect(host=env["mysql_host"], port=env["mysql_port"],
                           user=env["mysql_user"], password=env["mysql_password"],
                           database=env["mysql_db"], charset="utf8mb4", autocommit=True)
    yield conn
    conn.close()


@pytest.fixture
def root_db(env):
    """A root connection over the server's socket, for admin work such as KILL."""
    conn = pymysql.connect(unix_socket=env["mysql_root_socket"], user="root",
                           charset="utf8mb4", autocommit=True)
    yield conn
    conn.close()


@pytest.fixture
def clean_tables(db):
    """Empties the six tables, the audit trail and the pinned host keys before the test;
    yields the connection."""
    with db.cursor() as cur:
        for table in TABLES + TRAIL_TABLES + SHARED_TABLES:
            cur.execute(f"TRUNCATE TABLE `{table}`")
    yield db


# ---------------------------------------------------------------- tokens


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign_token(key, header, claims, digest=hashlib.sha256):
    """A token of these header and claims signed with `key`, independently of the service."""
    head = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
    return head + "." + b64url(hmac.new(key.encode(), head.encode(), digest).digest())


def make_token(key, account_id=1, username="admin", exp=None):
    claims = {"id": account_id, "username": username,
              "exp": int(exp if exp is not None else time.time() + 3600)}
    return sign_token(key, {"alg": "HS256", "typ": "JWT"}, claims)


def account_one_token(conn, config):
    """A token of account 1 for the service of `config`, after writing that account's row:
    a token is honoured only for an account that exists."""
    with conn.cursor() as cur:
        cur.execute("INSERT IGNORE INTO t_account (id, username, password) VALUES (1, 'admin', 'x')")
    return make_token(config["server"]["jwt-key"])


# ---------------------------------------------------------------- hosts

DATE_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"


def fingerprint(pub_file):
    """What ssh-keygen prints for a public key: "SHA256:..."."""
    out = subprocess.run(["ssh-keygen", "-lf", pub_file], capture_output=True, text=True,
                         check=True).stdout
    return out.split()[1]


class HostApi:
    """The host routes of a service as one account calls them; every answer's HTTP status
    is one of `statuses`."""

    statuses = (200,)
    timeout = 20

    def __init__(self, svc, token):
        self.svc = svc
        self.headers = {"Authorization": token}

    def call(self, method, path, **kw):
        r = requests.request(method, self.svc.url + "/api" + path, headers=self.headers,
                             timeout=self.timeout, **kw)
        assert r.status_code in self.statuses, r.text
        return r.json()

    def save(self, body):
        return self.call("POST", "/machines", json=body)

    def top(self, mid):
        return self.call("GET", f"/machines/{mid}/top")

    def host_key(self, mid):
        return self.call("GET", f"/machines/{mid}/host-key")

    def reset(self, mid):
        return self.call("DELETE", f"/machines/{mid}/host-key")


def add_loopback_host(svc, token, env, db):
    """Registers the environment's sshd as host "t" through the API; its id."""
    r = requests.post(f"{svc.url}/api/machines", headers={"Authorization": token}, timeout=20,
                      json={"name": "t", "ip": env["ssh_host"], "port": env["ssh_port"],
                            "username": env["ssh_user"], "password": env["ssh_password"]})
    assert r.json()["code"] == 200, r.text
    with db.cursor() as cur:
        cur.execute("SELECT id FROM t_machine")
        return cur.fetchone()[0]


# ---------------------------------------------------------------- shared helpers


def eventually(cond, limit=5.0, step=0.05):
    """Polls cond until it holds or limit seconds have passed; its last value."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def freeze(pid):
    """SIGSTOPs pid and waits until every thread of it is stopped: kill() returns
    before a busy thread has taken the stop, and it could still answer meanwhile."""
    os.kill(pid, signal.SIGSTOP)

    def stopped():
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except FileNotFoundError:
            return True
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except (FileNotFoundError, ProcessLookupError):
                continue
            if state not in ("T", "t", "Z", "X"):
                return False
        return True

    assert eventually(stopped, limit=5, step=0.01), f"pid {pid} did not stop"


def established_on(port):
    """Server-side TCP connections of the port."""
    p = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{port} )"],
                       capture_output=True, text=True, check=True)
    return len([line for line in p.stdout.splitlines() if line.strip()])


@pytest.fixture
def own_sshd(env):
    """Starts sshd instances for the test user on one port; each start has a new host key.

    start() -> (pid, base); the public key is base/ssh_host_ed25519_key.pub.
    """
    port = envlib.free_port()
    started = []

    def start():
        base = tempfile.mkdtemp(prefix="devops-sshd-")
        pid = envlib.sshd_start(base, port, env["ssh_user"])
        started.append((pid, base))
        return pid, base

    def stop(pid, base):
        envlib.stop_pid(pid, os.path.join(base, "sshd_config"), "sshd")

    yield port, start, stop
    for pid, base in started:
        stop(pid, base)
        shutil.rmtree(base, ignore_errors=True)
