"""Login and the account list against the real service and database."""

import base64
import hashlib
import json
import re
import time

import pytest
import requests

from conftest import run_binary, sign_token

LOGIN_FAILED = "用户名或密码错误"
TIMEOUT = 10


def add_account(db, username, password, status=0):
    """Inserts a row as an operator would by hand; returns its id."""
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES (%s, %s, %s)",
                    (username, password, status))
        return cur.lastrowid


def hashed(admin_bin, svc, username, password):
    """Creates the account through the admin tool, so its password is stored hashed."""
    p = run_binary(admin_bin, ["-e", svc.config_path, "account", "add", username],
                   input=password + "\n")
    assert p.returncode == 0, p.stderr
    return int(re.search(r"\(id (\d+)\)", p.stdout).group(1))


def login(svc, body=None, data=None):
    r = requests.post(f"{svc.url}/api/accounts/login", json=body, data=data, timeout=TIMEOUT)
    return r.status_code, r.json()


def token_claims(token):
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


@pytest.fixture
def accounts(clean_tables, service, admin_bin):
    """Rows: a hashed "alice", a plain "bob", two "twin" rows (only the second matches)."""
    db = clean_tables
    ids = {
        "alice": hashed(admin_bin, service, "alice", "wonder land"),
        "bob": add_account(db, "bob", "plain-pass"),
        "twin-first": add_account(db, "twin", "first-pass"),
        "twin-second": add_account(db, "twin", "second-pass"),
    }
    return service, ids


GOOD = [
    ({"username": "alice", "password": "wonder land"}, "alice", "alice"),
    ({"Username": "alice", "Password": "wonder land"}, "alice", "alice"),
    ({"USERNAME": "bob", "pAsSwOrD": "plain-pass"}, "bob", "bob"),
    ({"username": "twin", "password": "second-pass"}, "twin", "twin-second"),
    ({"username": "twin", "password": "first-pass"}, "twin", "twin-first"),
]


@pytest.mark.parametrize("body,username,row", GOOD)
def test_login_succeeds(accounts, body, username, row):
    svc, ids = accounts
    status, env = login(svc, body)
    assert status == 200
    assert env["code"] == 200 and env["msg"] == "success", env
    assert set(env["data"]) == {"token", "username"}
    assert env["data"]["username"] == username
    claims = token_claims(env["data"]["token"])
    assert claims["id"] == ids[row] and claims["username"] == username

    r = requests.get(f"{svc.url}/api/accounts", headers={"Authorization": env["data"]["token"]},
                     timeout=TIMEOUT)
    assert r.status_code == 200
    assert r.text == '{"code":200,"msg":"success","data":null}'


BAD = [
    {"username": "alice", "password": "wonder lan"},
    {"username": "alice", "password": "WONDER LAND"},
    {"username": "alice", "password": ""},
    {"username": "Alice", "password": "wonder land"},
    {"username": "bob", "password": "plain-pas"},
    {"username": "bob", "password": "plain-pass "},
    {"username": "nobody", "password": "wonder land"},
    {"username": "", "password": "plain-pass"},
    {"username": "twin", "password": "third-pass"},
    {"password": "plain-pass"},
    {},
]


@pytest.mark.parametrize("body", BAD)
def test_login_refused(accounts, body):
    svc, _ = accounts
    status, env = login(svc, body)
    assert status == 200
    assert env == {"code": 400, "msg": LOGIN_FAILED, "data": None}


def test_stored_hash_is_not_a_password(accounts, db):
    svc, _ = accounts
    with db.cursor() as cur:
        cur.execute("SELECT password FROM t_account WHERE username = 'alice'")
        (stored,) = cur.fetchone()
    assert stored.startswith("$argon2id$")
    status, env = login(svc, {"username": "alice", "password": stored})
    assert env["code"] == 400


@pytest.mark.parametrize("data", ["", "not json", '{"username": "alice"', '["alice"]',
                                  '{"username": 5, "password": "x"}'])
def test_body_not_a_login_form(accounts, data):
    svc, _ = accounts
    status, env = login(svc, data=data)
    assert status == 400
    assert env["code"] == 400 and env["data"] is None and env["msg"], env
    assert env["msg"] != LOGIN_FAILED


@pytest.mark.parametrize("headers", [{}, {"Authorization": "garbage"}])
def test_list_needs_a_token(accounts, headers):
    svc, _ = accounts
    r = requests.get(f"{svc.url}/api/accounts", headers=headers, timeout=TIMEOUT)
    assert r.status_code == 200
    assert r.json() == {"code": 501, "msg": "token error", "data": None}


def signed(svc, header, claims, digest=hashlib.sha256):
    """A token signed with the service's own key."""
    import yaml

    with open(svc.config_path) as f:
        key = yaml.safe_load(f)["server"]["jwt-key"]
    return sign_token(key, header, claims, digest)


HS256 = {"alg": "HS256", "typ": "JWT"}
SOON = int(time.time()) + 3600


@pytest.mark.parametrize("header,claims,digest,ok", [
    (HS256, {"exp": SOON, "id": 1, "username": "alice"}, hashlib.sha256, True),
    ({"alg": "HS512", "typ": "JWT"}, {"exp": SOON, "id": 1, "username": "alice"},
     hashlib.sha512, False),
    (HS256, {"id": 1, "username": "alice"}, hashlib.sha256, False),
])
def test_only_hs256_tokens_with_an_expiry_pass(accounts, header, claims, digest, ok):
    svc, _ = accounts
    token = signed(svc, header, claims, digest)
    r = requests.get(f"{svc.url}/api/accounts", headers={"Authorization": token}, timeout=TIMEOUT)
    want = {"code": 200, "msg": "success", "data": None} if ok else \
        {"code": 501, "msg": "token error", "data": None}
    assert r.json() == want


def wait_for(svc, needle, count=1):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        text = svc.stderr()
        if text.count(needle) >= count:
            return text
        time.sleep(0.05)
    return svc.stderr()


def test_operation_log_of_logins(accounts):
    svc, _ = accounts
    login(svc, {"username": "bob", "password": "plain-pass"})
    login(svc, {"username": "bob", "password": "wrong-pass-1"})
    login(svc, {"username": "", "password": "wrong-pass-2"})
    text = wait_for(svc, "用户登录", 3)

    ok = re.search(r"\[INFO\] .*POST=/api/accounts/login.*用户登录 ->\d+ms\n--> \"bob\"\n", text)
    assert ok, text
    info_line = text[text.rfind("\n", 0, ok.start()) + 1:ok.end()]
    assert "uid" not in info_line and "uname" not in info_line

    # Wrong password: the assertion's line with the cause, then the operation-log line.
    assert re.search(r"\[ERROR\] .*用户登录\n--> \"bob\"\n<-e errCode: 400, errMsg: " +
                     LOGIN_FAILED + "\n", text), text
    # Empty name: refused before any lookup (one cause line in all), nothing to show.
    assert text.count(f"{LOGIN_FAILED}: record not found") == 1
    assert re.search(r"用户登录\n<-e errCode: 400, errMsg: " + LOGIN_FAILED + "\n", text), text

    for secret in ("plain-pass", "wrong-pass-1", "wrong-pass-2", "wonder land"):
        assert secret not in text


def test_list_writes_its_log_line_with_the_account(accounts):
    svc, ids = accounts
    _, env = login(svc, {"username": "alice", "password": "wonder land"})
    requests.get(f"{svc.url}/api/accounts", headers={"Authorization": env["data"]["token"]},
                 timeout=TIMEOUT)
    requests.get(f"{svc.url}/api/accounts", timeout=TIMEOUT)
    text = wait_for(svc, "errCode: 501")
    line = next(ln for ln in text.splitlines() if "获取账号列表 ->" in ln)
    assert f"uid={ids['alice']}" in line and "uname=alice" in line, line
    assert re.search(r"\[ERROR\] .*GET=/api/accounts.*获取账号列表\n<-e errCode: 501, "
                     r"errMsg: token error", text), text


def median_ms(fns, n):
    """Median time of each function, called in turns so that a change of machine load
    touches all of them alike."""
    times = [[] for _ in fns]
    for _ in range(n):
        for fn, t in zip(fns, times):
            start = time.perf_counter()
            fn()
            t.append((time.perf_counter() - start) * 1000)
    return [sorted(t)[n // 2] for t in times]


def test_missing_name_costs_like_a_wrong_password(accounts):
    svc, _ = accounts
    wrong, missing, plain = median_ms([
        lambda: login(svc, {"username": "alice", "password": "nope"}),
        lambda: login(svc, {"username": "nobody", "password": "nope"}),
        lambda: login(svc, {"username": "bob", "password": "nope-nope-"}),
    ], 9)
    # Every refusal pays one hash verification; none is several times faster.
    assert missing > wrong * 0.5 and wrong > missing * 0.5, (wrong, missing)
    assert plain > wrong * 0.5, (wrong, plain)
