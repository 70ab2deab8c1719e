"""Two-factor login with time-based one-time codes, against the real service."""

import base64
import json
import re
import time

import pytest
import requests

from conftest import base_config, run_binary
from totp_util import code, secret_of

TIMEOUT = 10
NEEDED = "需要动态口令"
WRONG = "动态口令错误"
LOGIN_FAILED = "用户名或密码错误"
TOO_MANY = "登录失败次数过多，请稍后再试"
ENROL_FIRST = "请先启用动态口令"


def refused(msg):
    return {"code": 400, "msg": msg, "data": None}


def add_hashed(admin_bin, svc, username, password):
    p = run_binary(admin_bin, ["-e", svc.config_path, "account", "add", username],
                   input=password + "\n")
    assert p.returncode == 0, p.stderr
    return int(re.search(r"\(id (\d+)\)", p.stdout).group(1))


def claims(token):
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


class Api:
    def __init__(self, svc):
        self.svc = svc

    def call(self, method, path, token=None, body=None):
        headers = {"Authorization": token} if token else {}
        r = requests.request(method, f"{self.svc.url}/api{path}", json=body, headers=headers,
                             timeout=TIMEOUT)
        assert r.status_code == 200, r.text
        return r.json()

    def login(self, username, password, totp=None):
        body = {"username": username, "password": password}
        if totp is not None:
            body["totpCode"] = totp
        return self.call("POST", "/accounts/login", body=body)

    def token(self, username, password, totp=None):
        got = self.login(username, password, totp)
        assert got["code"] == 200, got
        return got["data"]["token"]

    def enrol(self, token):
        """Begins and confirms enrolment; the raw key and the confirm answer. The step
        whose code confirmed it is kept in self.step."""
        begun = self.call("POST", "/accounts/totp/begin", token)
        assert begun["code"] == 200, begun
        key = secret_of(begun["data"]["uri"])
        self.step = int(time.time()) // 30
        return key, self.call("POST", "/accounts/totp/confirm", token,
                              {"code": code(key, self.step)})


def account_row(db, account_id):
    with db.cursor() as cur:
        cur.execute("SELECT totp_secret, totp_pending, totp_last_step FROM t_account WHERE id = %s",
                    (account_id,))
        return cur.fetchone()


@pytest.fixture
def started(env, clean_tables, start_service, admin_bin):
    """Factory: a service with the given server settings and the account alice."""

    def start(**server):
        config = base_config(env)
        config["server"].update(server)
        svc = start_service(config)
        assert svc.alive(), svc.stderr()
        alice = add_hashed(admin_bin, svc, "alice", "alice-pass")
        return svc, Api(svc), alice

    return start


def test_enrolment_stores_the_secret_sealed_and_needs_a_right_code(started, db):
    svc, api, alice = started()
    token = api.token("alice", "alice-pass")
    assert api.call("GET", "/accounts/totp", token) == {
        "code": 200, "msg": "success",
        "data": {"enabled": False, "pending": False, "required": False}}
    # Nothing to confirm before a secret is made.
    assert api.call("POST", "/accounts/totp/confirm", token, {"code": "123456"}) == \
        refused("请先生成动态口令密钥")

    begun = api.call("POST", "/accounts/totp/begin", token)
    uri = begun["data"]["uri"]
    assert re.fullmatch(r"otpauth://totp/devops:alice\?secret=[A-Z2-7]{32}&issuer=devops"
                        r"&algorithm=SHA1&digits=6&period=30", uri), uri
    key = secret_of(uri)
    secret, pending, _ = account_row(db, alice)
    assert secret == "" and pending.startswith("enc:v1:")
    b32 = re.search(r"secret=([A-Z2-7]+)", uri).group(1)
    assert b32 not in pending and key.hex() not in pending

    for wrong in ["", "12345", "abcdef", code(key, offset=3), code(key, offset=-2)]:
        assert api.call("POST", "/accounts/totp/confirm", token, {"code": wrong}) == \
            refused(WRONG), wrong
    assert api.call("GET", "/accounts/totp", token)["data"] == \
        {"enabled": False, "pending": True, "required": False}
    # Still none in use: the password alone logs in.
    assert api.login("alice", "alice-pass")["code"] == 200

    confirmed = api.call("POST", "/accounts/totp/confirm", token, {"code": code(key)})
    assert confirmed["code"] == 200 and confirmed["data"]["username"] == "alice"
    assert "enrol" not in claims(confirmed["data"]["token"])
    secret, pending, last_step = account_row(db, alice)
    assert secret.startswith("enc:v1:") and pending == ""
    assert abs(last_step - int(time.time()) // 30) <= 1
    assert api.call("GET", "/accounts/totp", token)["data"] == \
        {"enabled": True, "pending": False, "required": False}
    assert api.call("POST", "/accounts/totp/begin", token) == refused("动态口令已启用")

    log = svc.stderr()
    assert b32 not in log and "totpCode" not in log
    assert "生成动态口令密钥" in log and "启用动态口令" in log


def test_login_with_a_second_factor(started):
    svc, api, _ = started()
    key, _ = api.enrol(api.token("alice", "alice-pass"))
    # The code used by the confirmation is spent; the next step's is still ahead.
    fresh = code(key, api.step, 1)
    cases = [
        ({}, refused(NEEDED)),
        ({"totp": ""}, refused(NEEDED)),
        ({"totp": "000000" if fresh != "000000" else "111111"}, refused(WRONG)),
        ({"totp": code(key, offset=-3)}, refused(WRONG)),
        ({"totp": "12345a"}, refused(WRONG)),
        ({"password": "bad", "totp": fresh}, refused(LOGIN_FAILED)),
    ]
    for given, expected in cases:
        assert api.login("alice", given.get("password", "alice-pass"), given.get("totp")) == \
            expected, given

    got = api.login("alice", "alice-pass", fresh)
    assert got["code"] == 200 and got["data"]["username"] == "alice"
    assert "enrol" not in claims(got["data"]["token"])
    # A used code is refused, even right away and with the right password.
    assert api.login("alice", "alice-pass", fresh) == refused(WRONG)
    # So is the confirmation's, older than the last one used.
    assert api.login("alice", "alice-pass", code(key, api.step)) == refused(WRONG)
    assert fresh not in svc.stderr()


def test_concurrent_logins_with_one_code_let_one_through(started):
    import concurrent.futures

    _, api, _ = started()
    key, _ = api.enrol(api.token("alice", "alice-pass"))
    fresh = code(key, offset=1)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda _: api.login("alice", "alice-pass", fresh), range(8)))
    assert sorted(a["code"] for a in answers) == [200] + [400] * 7, answers
    assert all(a == refused(WRONG) for a in answers if a["code"] != 200)


def test_wrong_codes_count_as_failed_logins_and_missing_ones_do_not(started):
    _, api, _ = started(**{"login-max-failures": 3})
    key, _ = api.enrol(api.token("alice", "alice-pass"))
    for _ in range(5):
        assert api.login("alice", "alice-pass") == refused(NEEDED)
    bad = "000000" if code(key, offset=1) != "000000" else "111111"
    for _ in range(3):
        assert api.login("alice", "alice-pass", bad) == refused(WRONG)
    assert api.login("alice", "alice-pass", code(key, offset=1)) == refused(TOO_MANY)


def test_removal_needs_an_unused_code(started, db):
    _, api, alice = started()
    token = api.token("alice", "alice-pass")
    assert api.call("DELETE", "/accounts/totp", token, {"code": "123456"}) == \
        refused("未启用动态口令")
    key, _ = api.enrol(token)
    assert api.call("DELETE", "/accounts/totp", token, {"code": code(key, api.step)}) == \
        refused(WRONG)
    assert api.call("DELETE", "/accounts/totp", token, {"code": code(key, api.step, 1)}) == \
        {"code": 200, "msg": "success", "data": None}
    assert account_row(db, alice) == ("", "", 0)
    assert api.login("alice", "alice-pass")["code"] == 200


def test_required_second_factor_limits_the_first_token_to_enrolment(started):
    _, api, _ = started(**{"require-totp": True})
    first = api.login("alice", "alice-pass")
    assert first["code"] == 200
    limited = first["data"]["token"]
    assert claims(limited)["enrol"] is True
    for method, path in [("GET", "/machines"), ("GET", "/accounts"), ("GET", "/dbs"),
                         ("DELETE", "/accounts/totp")]:
        assert api.call(method, path, limited, {"code": "1"}) == refused(ENROL_FIRST), path
    assert api.call("GET", "/accounts/totp", limited)["data"] == \
        {"enabled": False, "pending": False, "required": True}

    key, confirmed = api.enrol(limited)
    full = confirmed["data"]["token"]
    assert "enrol" not in claims(full)
    assert api.call("GET", "/machines", full)["code"] == 200
    assert api.login("alice", "alice-pass") == refused(NEEDED)
    assert api.call("DELETE", "/accounts/totp", full, {"code": code(key, offset=1)}) == \
        refused("系统要求启用动态口令，不能移除")
