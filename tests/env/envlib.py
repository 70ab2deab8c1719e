"""Throwaway MariaDB and OpenSSH sshd on loopback for the end-to-end tests.

Everything lives in one temp dir; each daemon is stopped by the pid we started it
with, after checking that the pid still belongs to it. Runs as root (useradd, sshd).
"""

import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCHEMA = os.path.join(REPO, "sql", "schema.sql")
TEST_DB = "devops_test"
WAIT_S = 30.0

# Rights of the test user: everything a test needs to build its own databases and
# tables, nothing that administers the server (KILL goes through the root socket).
TEST_USER_RIGHTS = (
    "SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, INDEX, ALTER, REFERENCES, "
    "CREATE TEMPORARY TABLES, LOCK TABLES, EXECUTE, CREATE VIEW, SHOW VIEW, "
    "CREATE ROUTINE, ALTER ROUTINE, EVENT, TRIGGER"
)


class EnvError(Exception):
    pass


def log(msg):
    print(f"[env] {msg}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(cmd, stdin=None, check=True):
    p = subprocess.run(cmd, input=stdin, capture_output=True, text=True)
    if check and p.returncode != 0:
        raise EnvError(f"{cmd[0]} failed ({p.returncode}): {p.stderr.strip() or p.stdout.strip()}")
    return p


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie child of ours is as good as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def pid_cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def stop_pid(pid, marker, name, kill=False, timeout=WAIT_S):
    """Stops our own daemon `pid`; `marker` must be in its command line (pid reuse)."""
    if not pid or not pid_alive(pid):
        return
    if marker not in pid_cmdline(pid):
        log(f"{name}: pid {pid} is no longer ours, left alone")
        return
    os.kill(pid, signal.SIGKILL if kill else signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        reap(pid)
        if not pid_alive(pid):
            return
        time.sleep(0.05)
    log(f"{name}: pid {pid} ignored SIGTERM for {timeout:.0f} s, killing it")
    os.kill(pid, signal.SIGKILL)
    while pid_alive(pid):
        reap(pid)
        time.sleep(0.05)


def reap(pid):
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def wait_until(what, probe, alive, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        if not alive():
            raise EnvError(f"{what} exited while starting{': ' + str(last) if last else ''}")
        try:
            if probe():
                return
        except Exception as e:  # not up yet
            last = e
        time.sleep(0.1)
    raise EnvError(f"{what} not ready after {timeout:.0f} s: {last}")


def spawn(cmd, logfile):
    # Own session: the daemon outlives the script that started it and no terminal
    # signal reaches it.
    with open(logfile, "ab") as out:
        p = subprocess.Popen(
            cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True
        )
    return p.pid


# ---------------------------------------------------------------- MariaDB


def mariadb_paths(base):
    return {
        "datadir": os.path.join(base, "data"),
        "socket": os.path.join(base, "mysql.sock"),
        "pidfile": os.path.join(base, "mysql.pid"),
        "log": os.path.join(base, "mariadb.log"),
    }


def mariadb_install(base):
    p = mariadb_paths(base)
    os.makedirs(p["datadir"], exist_ok=True)
    log(f"mariadb-install-db into {p['datadir']}")
    # --no-defaults keeps the machine's /etc/mysql settings out of the sandbox.
    run(
        [
            "mariadb-install-db",
            "--no-defaults",
            f"--datadir={p['datadir']}",
            "--user=root",
            "--auth-root-authentication-method=socket",
            "--skip-test-db",
        ]
    )


def mariadb_start(base, port):
    p = mariadb_paths(base)
    cmd = [
        "/usr/sbin/mariadbd",
        "--no-defaults",
        f"--datadir={p['datadir']}",
        f"--socket={p['socket']}",
        f"--pid-file={p['pidfile']}",
        f"--port={port}",
        "--bind-address=127.0.0.1",
        "--user=root",
        "--skip-name-resolve",
        "--character-set-server=utf8mb4",
        "--collation-server=utf8mb4_unicode_ci",
        "--skip-log-bin",
        "--innodb-buffer-pool-size=64M",
        "--innodb-log-file-size=32M",
        # The OS cache survives a killed server, so fault tests lose nothing.
        "--innodb-flush-log-at-trx-commit=2",
        "--max-connections=500",
        f"--log-error={p['log']}",
    ]
    log(f"mariadbd on 127.0.0.1:{port}")
    pid = spawn(cmd, p["log"])
    wait_until(
        "mariadbd",
        lambda: mariadb_ping(p["socket"], port),
        lambda: pid_alive(pid),
    )
    return pid


def mariadb_ping(sock, port):
    # Ready when both the root socket and the TCP port answer.
    run(["mariadb", "--no-defaults", "-S", sock, "-uroot", "-e", "SELECT 1"])
    with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
        s.settimeout(1)
        return len(s.recv(1)) == 1


def mariadb_sql(sock, sql, db=None):
    cmd = ["mariadb", "--no-defaults", "-S", sock, "-uroot", "--batch", "--skip-column-names"]
    if db:
        cmd.append(db)
    return run(cmd, stdin=sql).stdout


def sql_str(s):
    return "'" + s.replace("\\", "\\\\").replace("'", "\\'") + "'"


def mariadb_create_user(sock, user, password, db, own_db_only=False):
    """Creates `db` with the schema, and `user` (with `password`, also when it exists)
    with rights to `db` and, unless `own_db_only`, to databases it creates."""
    who = f"{sql_str(user)}@'%'"
    grant = f"ALL PRIVILEGES ON `{db}`.*" if own_db_only else f"{TEST_USER_RIGHTS} ON *.*"
    mariadb_sql(
        sock,
        "DELETE FROM mysql.global_priv WHERE User = '';\n"
        "FLUSH PRIVILEGES;\n"
        f"CREATE DATABASE IF NOT EXISTS `{db}` CHARACTER SET utf8mb4;\n"
        f"CREATE USER IF NOT EXISTS {who} IDENTIFIED BY {sql_str(password)};\n"
        f"ALTER USER {who} IDENTIFIED BY {sql_str(password)};\n"
        f"GRANT {grant} TO {who};\n",
    )
    with open(SCHEMA) as f:
        mariadb_sql(sock, f.read(), db=db)


# ---------------------------------------------------------------- sshd


def sshd_start(base, port, user, extra_config=""):
    key = os.path.join(base, "ssh_host_ed25519_key")
    conf = os.path.join(base, "sshd_config")
    pidfile = os.path.join(base, "sshd.pid")
    logfile = os.path.join(base, "sshd.log")
    if not os.path.exists(key):
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key])
    with open(conf, "w") as f:
        f.write(
            f"Port {port}\n"
            "ListenAddress 127.0.0.1\n"
            f"HostKey {key}\n"
            f"PidFile {pidfile}\n"
            "PasswordAuthentication yes\n"
            "KbdInteractiveAuthentication no\n"
            "PubkeyAuthentication yes\n"
            # Password check against /etc/shadow by sshd itself: no PAM stack to
            # depend on inside containers.
            "UsePAM no\n"
            "PermitRootLogin no\n"
            f"AllowUsers {user}\n"
            "StrictModes no\n"
            "MaxStartups 100:30:200\n"
            "LoginGraceTime 30\n"
            "Subsystem sftp internal-sftp\n"
            + extra_config
        )
    # Privilege separation directory.
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    run(["/usr/sbin/sshd", "-t", "-f", conf])
    log(f"sshd on 127.0.0.1:{port}")
    pid = spawn(["/usr/sbin/sshd", "-D", "-f", conf, "-E", logfile], logfile)
    wait_until("sshd", lambda: ssh_banner(port), lambda: pid_alive(pid))
    return pid


def ssh_banner(port):
    with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
        s.settimeout(2)
        return s.recv(64).startswith(b"SSH-2.0-")


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def create_test_user(password):
    for _ in range(20):
        name = f"devops_t{secrets.randbelow(10**6)}"
        if not user_exists(name):
            break
    else:
        raise EnvError("no free test user name")
    run(["useradd", "--create-home", "--shell", "/bin/bash", name])
    run(["chpasswd"], stdin=f"{name}:{password}\n")
    return name


def user_pids(name):
    p = run(["ps", "-o", "pid=", "-u", name], check=False)
    return [int(x) for x in p.stdout.split()]


def remove_test_user(name):
    if not name.startswith("devops_t") or not user_exists(name):
        return
    # Processes left by sessions of our own sshd.
    for _ in range(50):
        pids = user_pids(name)
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    run(["userdel", "--remove", name], check=False)
    if user_exists(name):
        raise EnvError(f"could not remove test user {name}")


# ---------------------------------------------------------------- up / down


def default_env_file():
    return os.path.join(tempfile.gettempdir(), "devops-env.json")


def write_env(path, env):
    tmp = path + ".tmp"
    # It holds the test passwords: readable by root only.
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(env, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def read_env(path):
    with open(path) as f:
        return json.load(f)


def up(path):
    if os.geteuid() != 0:
        raise EnvError("tests/env/up must run as root (it adds a user and starts sshd)")
    base = tempfile.mkdtemp(prefix="devops-env-")
    env = {"dir": base}
    try:
        mysql_port = free_port()
        mariadb_install(base)
        env["mysql_pid"] = mariadb_start(base, mysql_port)
        mysql_user = "devops_test"
        mysql_password = secrets.token_hex(16)
        mariadb_create_user(mariadb_paths(base)["socket"], mysql_user, mysql_password, TEST_DB)

        ssh_password = secrets.token_hex(12)
        env["ssh_user"] = create_test_user(ssh_password)
        ssh_port = free_port()
        env["sshd_pid"] = sshd_start(base, ssh_port, env["ssh_user"])
    except BaseException:
        down_env(env)
        raise
    env = {
        "mysql_host": "127.0.0.1",
        "mysql_port": mysql_port,
        "mysql_user": mysql_user,
        "mysql_password": mysql_password,
        "mysql_db": TEST_DB,
        "mysql_root_socket": mariadb_paths(base)["socket"],
        "mysql_pid": env["mysql_pid"],
        "ssh_host": "127.0.0.1",
        "ssh_port": ssh_port,
        "ssh_user": env["ssh_user"],
        "ssh_password": ssh_password,
        "sshd_pid": env["sshd_pid"],
        "dir": base,
    }
    write_env(path, env)
    return env


def down_env(env):
    """Stops what `env` names and removes it; carries on past failures, then reports."""
    base = env.get("dir", "")
    errors = []
    steps = [
        lambda: stop_pid(env.get("sshd_pid"), os.path.join(base, "sshd_config"), "sshd"),
        lambda: remove_test_user(env.get("ssh_user", "")),
        lambda: stop_pid(env.get("mysql_pid"), os.path.join(base, "data"), "mariadbd"),
    ]
    for step in steps:
        try:
            step()
        except Exception as e:
            errors.append(str(e))
    if base and os.path.basename(base).startswith("devops-env-"):
        shutil.rmtree(base, ignore_errors=True)
    if errors:
        raise EnvError("; ".join(errors))


def down(path):
    down_env(read_env(path))
    os.remove(path)


def mariadb_stop_file(path, kill=False):
    env = read_env(path)
    stop_pid(env.get("mysql_pid"), os.path.join(env["dir"], "data"), "mariadbd", kill=kill)
    env["mysql_pid"] = 0
    write_env(path, env)
    return env


def mariadb_start_file(path):
    env = read_env(path)
    if env.get("mysql_pid") and pid_alive(env["mysql_pid"]):
        raise EnvError(f"mariadbd is running already (pid {env['mysql_pid']})")
    env["mysql_pid"] = mariadb_start(env["dir"], env["mysql_port"])
    write_env(path, env)
    return env


def main_guard(fn):
    try:
        fn()
    except EnvError as e:
        print(f"error: {e}", file=sys.stderr)
        sys.exit(1)
