"""Hosts that log in with a private key, and generated key pairs, against the real service,
database and sshd."""

import os
import pwd
import subprocess

import time

import pytest
import requests

from conftest import base_config, established_on, eventually

TIMEOUT = 20
UNREACHABLE = "该机器无法连接"
VIEW_KEYS = ["id", "name", "username", "ip", "port", "createTime", "creator", "creatorId"]
NO_PASSWORD_TWICE = "修改地址、端口或用户名时必须重新输入密码"


def biz(msg):
    return {"code": 400, "msg": msg, "data": None}


OK = {"code": 200, "msg": "success", "data": None}


class Api:
    """The host routes as one account; every answer's text is kept for secret checks."""

    def __init__(self, svc, token):
        self.svc = svc
        self.token = token
        self.answers = []

    def call(self, method, path, body=None):
        r = requests.request(method, f"{self.svc.url}/api/machines{path}", json=body,
                             headers={"Authorization": self.token}, timeout=TIMEOUT)
        assert r.status_code == 200, r.text
        self.answers.append(r.text)
        return r.json()

    def save(self, body):
        return self.call("POST", "", body)

    def credential(self, machine_id):
        return self.call("GET", f"/{machine_id}/credential")

    def keypair(self, machine_id):
        return self.call("POST", f"/{machine_id}/keypair")

    def test(self, machine_id):
        return self.call("POST", f"/{machine_id}/credential/test")

    def top(self, machine_id):
        return self.call("GET", f"/{machine_id}/top")


@pytest.fixture
def api(clean_tables, service):
    with clean_tables.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES ('op', 'op-pass', 0)")
    r = requests.post(f"{service.url}/api/accounts/login",
                      json={"username": "op", "password": "op-pass"}, timeout=TIMEOUT)
    return Api(service, r.json()["data"]["token"])


def host_body(env, **change):
    body = {"name": "keyed", "ip": env["ssh_host"], "port": env["ssh_port"],
            "username": env["ssh_user"]}
    body.update(change)
    return {k: v for k, v in body.items() if v is not None}


def rows(db):
    with db.cursor() as cur:
        cur.execute("SELECT id, name, ip, port, username, password, private_key, passphrase,"
                    " pending_key FROM t_machine ORDER BY id")
        cols = [d[0] for d in cur.description]
        return [dict(zip(cols, r)) for r in cur.fetchall()]


def only_row(db):
    [row] = rows(db)
    return row


@pytest.fixture
def keygen(tmp_path):
    """keygen(type, passphrase="", pem=False) -> (private key text, "type base64")."""
    made = []

    def make(kind, passphrase="", pem=False):
        path = tmp_path / f"key{len(made)}"
        cmd = ["ssh-keygen", "-q", "-t", kind, "-N", passphrase, "-C", "test", "-f", str(path)]
        if kind == "rsa":
            cmd += ["-b", "2048"]
        if pem:
            cmd += ["-m", "PEM"]
        subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL)
        made.append(path)
        public = " ".join(path.with_suffix(".pub").read_text().split()[:2])
        return path.read_text(), public

    return make


@pytest.fixture
def authorize(env):
    """authorize(public line): lets the key log in as the test user; undone after the test."""
    user = pwd.getpwnam(env["ssh_user"])
    ssh_dir = os.path.join(user.pw_dir, ".ssh")
    path = os.path.join(ssh_dir, "authorized_keys")
    had_dir = os.path.isdir(ssh_dir)
    before = open(path).read() if os.path.exists(path) else None

    def add(line):
        os.makedirs(ssh_dir, mode=0o700, exist_ok=True)
        os.chown(ssh_dir, user.pw_uid, user.pw_gid)
        with open(path, "a") as f:
            f.write(line + "\n")
        os.chown(path, user.pw_uid, user.pw_gid)
        os.chmod(path, 0o600)

    yield add
    if before is not None:
        with open(path, "w") as f:
            f.write(before)
    elif os.path.exists(path):
        os.remove(path)
    if not had_dir and os.path.isdir(ssh_dir) and not os.listdir(ssh_dir):
        os.rmdir(ssh_dir)


def key_body_lines(text):
    """The lines of a private key text that carry key material."""
    return [line for line in text.splitlines()
            if line and not line.startswith("-----") and ":" not in line and len(line) > 16]


def assert_nowhere(api, service, *secrets, public=()):
    """No secret, nor a line of a private key, in any answer or the service's output. An
    OpenSSH key file holds its public half too, so the public keys shown are left out."""
    seen = "\n".join(api.answers) + "\n" + service.stderr() + service.stdout()
    for line in public:
        seen = seen.replace(line.split()[1], "")
    for secret in secrets:
        for part in key_body_lines(secret) or [secret]:
            assert part not in seen, f"secret text {part[:12]}... found"


def assert_sealed(row, *columns):
    for col in columns:
        assert row[col].startswith("enc:v1:"), (col, row[col][:20])


# ---------------------------------------------------------------- keys of the operator


@pytest.mark.parametrize("kind,passphrase,pem,key_type", [
    ("ed25519", "", False, "ssh-ed25519"),
    ("ecdsa", "ecdsa-pass-phrase", False, "ecdsa-sha2-nistp256"),
    ("rsa", "", True, "ssh-rsa"),
    ("rsa", "pem-pass-phrase", True, "ssh-rsa"),
])
def test_host_logs_in_with_a_key(api, env, clean_tables, service, keygen, authorize,
                                 kind, passphrase, pem, key_type):
    private, public = keygen(kind, passphrase, pem)
    authorize(public)
    assert api.save(host_body(env, privateKey=private, passphrase=passphrase)) == OK
    row = only_row(clean_tables)
    assert row["password"] == "" and row["pending_key"] == ""
    assert_sealed(row, "private_key", *(["passphrase"] if passphrase else []))
    if not passphrase:
        assert row["passphrase"] == ""

    assert api.credential(row["id"]) == {"code": 200, "msg": "success", "data": {
        "method": "key", "keyType": key_type, "publicKey": public + " devops"}}
    # The features log in with the key: no password is stored to fall back on.
    top = api.top(row["id"])
    assert top["code"] == 200, top
    [listed] = api.call("GET", "")["data"]["list"]
    assert list(listed) == VIEW_KEYS
    assert_nowhere(api, service, private, *([passphrase] if passphrase else []), public=[public])


def test_key_the_host_does_not_accept_writes_nothing(api, env, clean_tables, service, keygen):
    private, _ = keygen("ed25519")
    assert api.save(host_body(env, privateKey=private)) == biz(UNREACHABLE)
    assert rows(clean_tables) == []
    assert f"{UNREACHABLE}: ssh: unable to authenticate as {env['ssh_user']}" in service.stderr()
    assert "with the private key" in service.stderr()
    assert_nowhere(api, service, private)


def test_keys_that_cannot_be_used_are_refused_before_any_dial(api, env, clean_tables, service,
                                                             keygen):
    encrypted, _ = keygen("ed25519", "right-pass-phrase")
    encrypted_pem, _ = keygen("rsa", "right-pass-phrase", pem=True)
    plain, public = keygen("ecdsa")
    cut = "\n".join(plain.splitlines()[:3]) + "\n-----END OPENSSH PRIVATE KEY-----\n"
    cases = [
        ({"privateKey": "not a key"}, "私钥格式错误: "),
        ({"privateKey": public}, "私钥格式错误: "),
        ({"privateKey": cut}, "私钥格式错误: "),
        ({"privateKey": encrypted, "passphrase": "wrong-pass-phrase"}, "私钥口令错误"),
        ({"privateKey": encrypted}, "私钥口令错误"),
        ({"privateKey": encrypted_pem, "passphrase": "wrong-pass-phrase"}, "私钥口令错误"),
        ({"privateKey": encrypted_pem}, "私钥口令错误"),
        ({"privateKey": plain, "password": env["ssh_password"]}, "密码和私钥只能填写一个"),
    ]
    for change, msg in cases:
        answer = api.save(host_body(env, **change))
        assert answer["code"] == 400 and answer["data"] is None, (change.keys(), answer)
        if msg.endswith(": "):
            assert answer["msg"].startswith(msg) and len(answer["msg"]) > len(msg), answer
        else:
            assert answer["msg"] == msg, answer
    assert rows(clean_tables) == []
    assert UNREACHABLE not in service.stderr()
    assert_nowhere(api, service, encrypted, encrypted_pem, plain, "wrong-pass-phrase",
                   "right-pass-phrase", public=[public])


def test_new_key_file_warns_of_hosts_on_keys(api, env, clean_tables, service, keygen, authorize,
                                             start_service):
    private, public = keygen("ed25519")
    authorize(public)
    assert api.save(host_body(env, privateKey=private)) == OK
    again = start_service(base_config(env))  # another working directory: a new key file
    deadline = time.monotonic() + 5
    while "[WARNING]" not in again.stderr() and time.monotonic() < deadline:
        time.sleep(0.05)
    warning = [line for line in again.stderr().splitlines() if "[WARNING]" in line]
    assert any("有 1 个已保存的密码或私钥 (机器 1 个，数据库 0 个)" in line for line in warning), \
        again.stderr()


# ---------------------------------------------------------------- one method per host


def test_credential_given_replaces_the_other_method(api, env, clean_tables, service, keygen,
                                                    authorize):
    db = clean_tables
    private, public = keygen("ed25519", "switch-pass-phrase")
    authorize(public)
    assert api.save(host_body(env, password=env["ssh_password"])) == OK
    machine_id = only_row(db)["id"]
    assert api.credential(machine_id)["data"] == {"method": "password", "keyType": "",
                                                  "publicKey": ""}

    # Password to key: the password goes.
    body = host_body(env, id=machine_id, privateKey=private, passphrase="switch-pass-phrase")
    assert api.save(body) == OK
    keyed = only_row(db)
    assert keyed["password"] == ""
    assert_sealed(keyed, "private_key", "passphrase")

    # Neither given: the key stays and is what the test logs in with.
    assert api.save({"id": machine_id, "name": "renamed"}) == OK
    kept = only_row(db)
    assert kept == dict(keyed, name="renamed")
    for change in ({"port": 1}, {"username": "root"}, {"ip": "127.0.0.2"}):
        assert api.save(host_body(env, id=machine_id, **change)) == biz(NO_PASSWORD_TWICE)
    assert only_row(db) == kept

    # A passphrase alone is no credential.
    assert api.save(host_body(env, id=machine_id, port=1, passphrase="x")) == \
        biz(NO_PASSWORD_TWICE)

    # Key to password: key and passphrase go.
    assert api.save(host_body(env, id=machine_id, password=env["ssh_password"])) == OK
    back = only_row(db)
    assert_sealed(back, "password")
    assert (back["private_key"], back["passphrase"]) == ("", "")
    assert api.credential(machine_id)["data"]["method"] == "password"
    assert api.top(machine_id)["code"] == 200
    assert_nowhere(api, service, private, "switch-pass-phrase", env["ssh_password"],
                   public=[public])


# ---------------------------------------------------------------- generated key pairs


def test_generated_key_takes_over_after_a_successful_test(api, env, clean_tables, service,
                                                          authorize):
    db = clean_tables
    assert api.save(host_body(env, password=env["ssh_password"])) == OK
    before = only_row(db)
    machine_id = before["id"]

    made = api.keypair(machine_id)
    assert made["code"] == 200, made
    view = made["data"]
    assert list(view) == ["method", "keyType", "publicKey"]
    assert (view["method"], view["keyType"]) == ("password", "ssh-ed25519")
    kind, b64, comment = view["publicKey"].split(" ")
    assert (kind, comment) == ("ssh-ed25519", "devops") and b64.startswith("AAAA")
    assert api.credential(machine_id)["data"] == view

    waiting = only_row(db)
    assert_sealed(waiting, "pending_key")
    assert waiting["password"] == before["password"] and waiting["private_key"] == ""

    # Not yet in authorized_keys: the test fails and nothing changes; the password still works.
    assert api.test(machine_id) == biz(UNREACHABLE)
    assert only_row(db) == waiting
    assert api.top(machine_id)["code"] == 200

    authorize(view["publicKey"])
    assert api.test(machine_id) == OK
    after = only_row(db)
    assert (after["password"], after["passphrase"], after["pending_key"]) == ("", "", "")
    assert after["private_key"] == waiting["pending_key"]
    assert api.credential(machine_id)["data"] == dict(view, method="key")
    # Testing again logs in with the key in use and changes nothing.
    assert api.test(machine_id) == OK
    assert only_row(db) == after

    log = service.stderr()
    assert "生成机器密钥" in log and "测试机器凭据" in log
    for answer in api.answers:
        assert "PRIVATE KEY" not in answer and "enc:v1:" not in answer
    assert "PRIVATE KEY" not in log and waiting["pending_key"] not in log


def test_a_newer_key_replaces_the_waiting_one(api, env, clean_tables, service, authorize):
    db = clean_tables
    assert api.save(host_body(env, password=env["ssh_password"])) == OK
    machine_id = only_row(db)["id"]
    first = api.keypair(machine_id)["data"]["publicKey"]
    second = api.keypair(machine_id)["data"]["publicKey"]
    assert first != second
    assert api.credential(machine_id)["data"]["publicKey"] == second
    authorize(first)
    assert api.test(machine_id) == biz(UNREACHABLE)  # only the newer key is tried
    authorize(second)
    assert api.test(machine_id) == OK
    assert api.credential(machine_id)["data"] == {"method": "key", "keyType": "ssh-ed25519",
                                                  "publicKey": second}


def test_saving_a_key_drops_the_waiting_one(api, env, clean_tables, service, keygen, authorize):
    db = clean_tables
    private, public = keygen("ed25519")
    authorize(public)
    assert api.save(host_body(env, password=env["ssh_password"])) == OK
    machine_id = only_row(db)["id"]
    assert api.keypair(machine_id)["code"] == 200
    # A password save keeps the key waiting; a key of the operator's own replaces it.
    assert api.save(host_body(env, id=machine_id, password=env["ssh_password"])) == OK
    assert only_row(db)["pending_key"] != ""
    assert api.save(host_body(env, id=machine_id, privateKey=private)) == OK
    assert only_row(db)["pending_key"] == ""
    assert api.credential(machine_id)["data"]["publicKey"] == public + " devops"


def test_a_changed_credential_drops_the_cached_connection(api, env, clean_tables, service,
                                                          authorize):
    port = env["ssh_port"]
    assert eventually(lambda: established_on(port) == 0), "sshd busy before the test"
    assert api.save(host_body(env, password=env["ssh_password"])) == OK
    machine_id = only_row(clean_tables)["id"]
    assert api.top(machine_id)["code"] == 200
    assert established_on(port) == 1  # the cached connection, logged in with the password

    authorize(api.keypair(machine_id)["data"]["publicKey"])
    assert established_on(port) == 1  # a key that only waits changes nothing yet
    assert api.test(machine_id) == OK
    assert eventually(lambda: established_on(port) == 0)
    assert api.top(machine_id)["code"] == 200  # dialled afresh, with the key
    assert established_on(port) == 1

    assert api.save({"id": machine_id, "name": "renamed"}) == OK
    assert eventually(lambda: established_on(port) == 0)


@pytest.mark.parametrize("path_id,msg", [("0", "machineId错误"), ("abc", "machineId错误"),
                                         ("424242", "该机器不存在")])
def test_credential_routes_of_bad_hosts(api, clean_tables, path_id, msg):
    for method, path in (("GET", "credential"), ("POST", "keypair"), ("POST", "credential/test")):
        assert api.call(method, f"/{path_id}/{path}") == biz(msg), (method, path)
    assert rows(clean_tables) == []


def test_credential_routes_need_a_token(service, clean_tables):
    for method, path in (("GET", "credential"), ("POST", "keypair"), ("POST", "credential/test")):
        r = requests.request(method, f"{service.url}/api/machines/1/{path}", timeout=TIMEOUT)
        assert r.json() == {"code": 501, "msg": "token error", "data": None}
