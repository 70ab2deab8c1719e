"""One key file for every replica: server.secret-key-file and devops-admin secret init."""

import os
import re
import stat

import pytest
import requests

from conftest import base_config, run_binary, to_yaml
from test_admin import decrypt
from test_startup import ended, panic_of

TIMEOUT = 10
GOOD = "ab" * 32 + "\n"


def init_key(admin_bin, path):
    return run_binary(admin_bin, ["secret", "init", str(path)])


def key_of(path):
    return bytes.fromhex(open(path).read().strip())


def entries_of(dir):
    return sorted(os.listdir(dir))


def write(path, text, mode):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


# ---------------------------------------------------------------- refused key files


@pytest.mark.parametrize("name,content,mode,reason", [
    ("missing.key", None, 0o600, "does not exist"),
    ("short.key", "ab" * 31 + "\n", 0o600, "does not hold a key of 64 hex digits"),
    ("nothex.key", "zz" * 32 + "\n", 0o600, "does not hold a key of 64 hex digits"),
    ("empty.key", "", 0o600, "does not hold a key of 64 hex digits"),
    ("open.key", GOOD, 0o644, "is open to group or others (mode 0644); allow its owner only "
                              "(chmod 600)"),
    ("group.key", GOOD, 0o640, "is open to group or others (mode 0640); allow its owner only "
                               "(chmod 600)"),
])
def test_a_bad_key_file_stops_the_start_and_nothing_is_made(env, start_service, tmp_path, name,
                                                           content, mode, reason):
    keys = tmp_path / "keys"
    keys.mkdir()
    key_file = keys / name
    if content is not None:
        write(key_file, content, mode)
    work = tmp_path / "work"
    work.mkdir()
    config = base_config(env)
    config["server"]["secret-key-file"] = str(key_file)
    config["server"]["data-dir"] = str(work / "data")
    port = config["server"]["port"]
    svc = start_service(config, cwd=str(work), port=port)
    status, entries = ended(svc)
    assert status == 2
    assert panic_of(entries) == f"读取密钥文件失败: key file {key_file} {reason}"
    # No key is generated in its place, neither beside it nor in the data directory.
    assert entries_of(keys) == ([] if content is None else [name])
    assert entries_of(work) == []
    if content is not None:
        assert open(key_file).read() == content
        assert stat.S_IMODE(os.stat(key_file).st_mode) == mode


# ---------------------------------------------------------------- secret init


def test_secret_init_writes_an_owner_only_key_and_never_overwrites(admin_bin, tmp_path):
    path = tmp_path / "replicas.key"
    p = init_key(admin_bin, path)
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    assert re.fullmatch(rf"created key file {re.escape(str(path))} \(key [0-9a-f]{{8}}\)\n",
                        p.stdout), p.stdout
    text = path.read_text()
    assert re.fullmatch(r"[0-9a-f]{64}\n", text), text
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert entries_of(tmp_path) == ["replicas.key"]

    again = init_key(admin_bin, path)
    assert again.returncode == 1
    assert again.stderr == f"devops-admin: key file {path} already exists\n"
    assert again.stdout == ""
    assert path.read_text() == text

    other = init_key(admin_bin, tmp_path / "second.key")
    assert other.returncode == 0, other.stderr
    assert (tmp_path / "second.key").read_text() != text


def test_secret_init_needs_exactly_one_path(admin_bin):
    for args in (["secret", "init"], ["secret", "init", "a", "b"]):
        p = run_binary(admin_bin, args)
        assert p.returncode == 2, args
        assert p.stderr.startswith("devops-admin: unknown command: " + " ".join(args) + "\n"), \
            p.stderr


# ---------------------------------------------------------------- the key in use


def login(svc, db):
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) VALUES ('keys', 'pw', 0)")
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": "keys", "password": "pw"}, timeout=TIMEOUT)
    body = r.json()
    assert body["code"] == 200, body
    return {"Authorization": body["data"]["token"]}


def test_the_configured_key_seals_and_no_data_dir_key_is_made(env, admin_bin, start_service,
                                                             clean_tables, tmp_path):
    db = clean_tables
    key_file = tmp_path / "replicas.key"
    assert init_key(admin_bin, key_file).returncode == 0
    config = base_config(env)
    config["server"]["secret-key-file"] = str(key_file)
    config["server"]["data-dir"] = str(tmp_path / "data")
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    headers = login(svc, db)
    body = {"name": "sealed", "ip": env["ssh_host"], "port": env["ssh_port"],
            "username": env["ssh_user"], "password": env["ssh_password"]}
    r = requests.post(f"{svc.url}/api/machines", json=body, headers=headers, timeout=TIMEOUT)
    assert r.json()["code"] == 200, r.text
    with db.cursor() as cur:
        cur.execute("SELECT password FROM t_machine")
        [(stored,)] = cur.fetchall()
    assert decrypt(stored, key_of(key_file)) == env["ssh_password"]
    assert not (tmp_path / "data" / "secret.key").exists()

    # The admin tool seals under the same key when the configuration names it.
    conf_path = svc.config_path
    p = run_binary(admin_bin, ["-e", conf_path, "secret", "encrypt"], cwd=str(tmp_path),
                   input="other secret\n")
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    assert decrypt(p.stdout.strip(), key_of(key_file)) == "other secret"
    assert not (tmp_path / "data" / "secret.key").exists()


def test_start_warns_of_every_secret_sealed_under_another_key(env, admin_bin, start_service,
                                                              clean_tables, tmp_path):
    db = clean_tables
    old_key, new_key = tmp_path / "old.key", tmp_path / "new.key"
    assert init_key(admin_bin, old_key).returncode == 0
    assert init_key(admin_bin, new_key).returncode == 0
    config = base_config(env)
    config["server"]["secret-key-file"] = str(old_key)
    old_conf = tmp_path / "old.yml"
    old_conf.write_text(to_yaml(config))

    def seal(secret):
        p = run_binary(admin_bin, ["-e", str(old_conf), "secret", "encrypt"], input=secret + "\n")
        assert p.returncode == 0, p.stderr
        return p.stdout.strip()

    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (name, ip, port, username, password) VALUES "
                    "('a', '10.0.0.1', 22, 'u', %s)", (seal("pw"),))
        cur.execute("INSERT INTO t_machine (name, ip, port, username, private_key, passphrase, "
                    "pending_key) VALUES ('b', '10.0.0.2', 22, 'u', %s, %s, %s)",
                    (seal("key"), seal("phrase"), seal("pending")))
        cur.execute("INSERT INTO t_machine (name, ip, port, username, password) VALUES "
                    "('c', '10.0.0.3', 22, 'u', 'plain')")
        cur.execute("INSERT INTO t_db (name, type, host, port, username, password, network) "
                    "VALUES ('d', 'mysql', '10.0.0.4', 3306, 'u', %s, 'tcp')", (seal("dbpw"),))

    config["server"]["secret-key-file"] = str(new_key)
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    err = svc.stderr()
    assert re.search(
        rf"\[WARNING\] .* : 密钥文件 {re.escape(str(new_key))} \(密钥 [0-9a-f]{{8}}\) 下有 5 个已保存的"
        r"密码或私钥 \(机器 4 个，数据库 1 个\) 是用其他密钥加密的，无法解密；请使用加密它们的密钥文件，"
        r"或重新保存这些机器和数据库\n", err), err
    assert "pw" not in err.replace("password", "")

    # Under the key that sealed them, nothing is said.
    config["server"]["secret-key-file"] = str(old_key)
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    assert "无法解密" not in svc.stderr()
