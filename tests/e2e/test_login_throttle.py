"""Failed logins lock a name or a client address for a while, against the real service."""

import re
import time

import pytest
import requests

from conftest import base_config, run_binary

LOGIN_FAILED = "用户名或密码错误"
TOO_MANY = "登录失败次数过多，请稍后再试"
REFUSED = {"code": 400, "msg": TOO_MANY, "data": None}
TIMEOUT = 10


def login(svc, username, password, forwarded_for=None):
    headers = {"X-Forwarded-For": forwarded_for} if forwarded_for else {}
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": username, "password": password}, headers=headers,
                      timeout=TIMEOUT)
    assert r.status_code == 200
    return r.json()


def logs_in(env):
    return env["code"] == 200 and bool(env["data"]["token"])


def add_hashed(admin_bin, svc, username, password):
    p = run_binary(admin_bin, ["-e", svc.config_path, "account", "add", username],
                   input=password + "\n")
    assert p.returncode == 0, p.stderr


@pytest.fixture
def throttled(env, clean_tables, start_service, admin_bin):
    """Factory: a service with the given server settings and the accounts alice and bob."""

    def start(**server):
        config = base_config(env)
        config["server"].update(server)
        svc = start_service(config)
        assert svc.alive(), svc.stderr()
        add_hashed(admin_bin, svc, "alice", "alice-pass")
        add_hashed(admin_bin, svc, "bob", "bob-pass")
        return svc

    return start


def wait_for(svc, needle, count=1):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        text = svc.stderr()
        if text.count(needle) >= count:
            return text
        time.sleep(0.05)
    return svc.stderr()


def test_ten_failures_lock_the_name_even_for_the_right_password(throttled):
    svc = throttled()  # the shipped bounds: 10 failures, 15 minutes
    for i in range(10):
        assert login(svc, "alice", f"wrong-{i}") == {"code": 400, "msg": LOGIN_FAILED,
                                                      "data": None}, i
    assert login(svc, "alice", "alice-pass") == REFUSED
    assert login(svc, "alice ", "alice-pass") == REFUSED  # the table's name for it
    assert logs_in(login(svc, "bob", "bob-pass"))

    text = wait_for(svc, TOO_MANY, 2)
    # Each refusal has its operation-log line, and a line saying why.
    assert len(re.findall(r"\[ERROR\] .*POST=/api/accounts/login.*用户登录\n--> \"alice ?\"\n"
                          r"<-e errCode: 400, errMsg: " + TOO_MANY + "\n", text)) == 2, text
    assert text.count("登录被拒绝：该用户名登录失败次数过多") == 2, text
    # The password of a refused attempt is never looked at.
    assert text.count(f"{LOGIN_FAILED}: record not found") == 10, text
    assert "alice-pass" not in text


def test_lock_ends_after_the_lockout_and_a_success_resets(throttled):
    svc = throttled(**{"login-max-failures": 3, "login-lockout-seconds": 2})
    # Two failures, a success, two more: the success reset the count.
    for password in ("x1", "x2", "alice-pass", "x3", "x4"):
        login(svc, "alice", password)
    assert logs_in(login(svc, "alice", "alice-pass"))

    for i in range(3):
        assert login(svc, "alice", f"x{i}")["msg"] == LOGIN_FAILED
    locked_at = time.monotonic()
    assert login(svc, "alice", "alice-pass") == REFUSED
    time.sleep(max(0.0, locked_at + 2.2 - time.monotonic()))
    assert logs_in(login(svc, "alice", "alice-pass"))


@pytest.mark.parametrize("trusted", [False, True])
def test_address_bound_and_forwarded_for(throttled, trusted):
    server = {"login-max-failures-per-address": 3}
    if trusted:
        server["trusted-proxies"] = ["127.0.0.1"]
    svc = throttled(**server)
    # Three failures under three names, each claiming another client address.
    for i in range(3):
        assert login(svc, f"nobody-{i}", "x", forwarded_for=f"198.51.100.{i}")["msg"] == \
            LOGIN_FAILED
    fourth = login(svc, "bob", "bob-pass", forwarded_for="198.51.100.200")
    if not trusted:
        # The header of an untrusted peer is ignored: all came from 127.0.0.1.
        assert fourth == REFUSED
        text = wait_for(svc, "登录被拒绝")
        assert "登录被拒绝：该地址登录失败次数过多 (用户名 \"bob\", 地址 127.0.0.1)" in text, text
        return
    assert logs_in(fourth)
    # Behind the trusted proxy, one forwarded address is locked, the others are not.
    for i in range(3):
        login(svc, f"other-{i}", "x", forwarded_for="203.0.113.5, 198.51.100.7")
    assert login(svc, "bob", "bob-pass", forwarded_for="198.51.100.7") == REFUSED
    assert logs_in(login(svc, "bob", "bob-pass", forwarded_for="198.51.100.8"))
    assert logs_in(login(svc, "bob", "bob-pass"))  # the proxy's own address
    text = wait_for(svc, "登录被拒绝")
    assert "地址 198.51.100.7)" in text, text
