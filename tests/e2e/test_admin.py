"""The admin tool: accounts in the system database, and encrypted secrets."""

import base64
import ctypes
import ctypes.util
import os
import re
import stat

import pytest
import requests

from conftest import base_config, run_binary, to_yaml

TIMEOUT = 10


@pytest.fixture
def config_file(env, tmp_path):
    path = tmp_path / "config.yml"
    path.write_text(to_yaml(base_config(env)))
    return str(path)


@pytest.fixture
def admin(admin_bin, config_file, clean_tables):
    """admin(*args, input=None, cwd=None) runs the tool against the test database."""
    def run(*args, input=None, cwd=None):
        return run_binary(admin_bin, ["-e", config_file, *args], input=input, cwd=cwd)
    return run


def rows(db, username):
    with db.cursor() as cur:
        cur.execute("SELECT id, password, creator, creator_id, create_time, update_time, status "
                    "FROM t_account WHERE username = %s ORDER BY id", (username,))
        return cur.fetchall()


def test_add_stores_an_argon2id_hash(admin, db):
    p = admin("account", "add", "carol", input="correct horse\nignored second line\n")
    assert p.returncode == 0, p.stderr
    (row,) = rows(db, "carol")
    assert p.stdout == f"created account carol (id {row[0]})\n"
    _, password, creator, creator_id, create_time, update_time, status = row
    assert password.startswith("$argon2id$") and "correct horse" not in password
    assert (creator, creator_id, status) == ("", 0, 0)
    assert create_time is not None and create_time == update_time
    assert "correct horse" not in p.stdout + p.stderr


def test_duplicate_name_refused(admin, db):
    assert admin("account", "add", "carol", input="one\n").returncode == 0
    p = admin("account", "add", "carol", input="two\n")
    assert p.returncode == 1
    assert p.stderr == "devops-admin: account carol already exists\n"
    assert len(rows(db, "carol")) == 1


@pytest.mark.parametrize("input,error", [
    ("\n", "empty password refused"),
    ("\r\n", "empty password refused"),
    ("", "no password given on standard input"),
])
def test_empty_password_refused(admin, db, input, error):
    p = admin("account", "add", "dave", input=input)
    assert p.returncode == 1
    assert p.stderr == f"devops-admin: {error}\n"
    assert rows(db, "dave") == ()

    assert admin("account", "add", "dave", input="kept\n").returncode == 0
    before = rows(db, "dave")
    p = admin("account", "passwd", "dave", input=input)
    assert p.returncode == 1 and p.stderr == f"devops-admin: {error}\n"
    assert rows(db, "dave") == before


def test_list(admin, db):
    assert admin("account", "list").stdout == "ID\tUSERNAME\tCREATOR\tCREATED\n"
    admin("account", "add", "erin", input="x1\n")
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, creator) VALUES "
                    "('frank', 'plain', 'someone')")
    p = admin("account", "list")
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == "ID\tUSERNAME\tCREATOR\tCREATED"
    erin, frank = (ln.split("\t") for ln in lines[1:])
    assert erin[1:3] == ["erin", "-"] and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d.*", erin[3])
    assert frank[1:] == ["frank", "someone", "-"]
    assert int(erin[0]) < int(frank[0])
    assert "plain" not in p.stdout and "$argon2" not in p.stdout


def login(svc, username, password):
    r = requests.post(f"{svc.url}/api/accounts/login",
                      json={"username": username, "password": password}, timeout=TIMEOUT)
    return r.json()["code"]


def test_passwd_then_login(admin, db, env, start_service, config_file):
    svc = start_service(open(config_file).read(), port=base_port(config_file))
    assert admin("account", "add", "gina", input="old password\n").returncode == 0
    with db.cursor() as cur:  # a twin row kept as typed must not keep the old password
        cur.execute("INSERT INTO t_account (username, password) VALUES ('gina', 'old twin')")
    assert login(svc, "gina", "old password") == 200
    assert login(svc, "gina", "old twin") == 200

    p = admin("account", "passwd", "gina", input="new password\n")
    assert p.returncode == 0, p.stderr
    assert p.stdout == "changed the password of account gina\n"
    assert all(r[1].startswith("$argon2id$") for r in rows(db, "gina"))
    assert login(svc, "gina", "new password") == 200
    assert login(svc, "gina", "old password") == 400
    assert login(svc, "gina", "old twin") == 400


def base_port(config_file):
    import yaml
    return yaml.safe_load(open(config_file))["server"]["port"]


def test_passwd_unknown_account(admin):
    p = admin("account", "passwd", "nobody", input="x\n")
    assert p.returncode == 1
    assert p.stderr == "devops-admin: no account named nobody\n"


@pytest.mark.parametrize("args,error", [
    ([], "no command given"),
    (["account"], "unknown command: account"),
    (["account", "add"], "unknown command: account add"),
    (["account", "add", "a", "b"], "unknown command: account add a b"),
    (["account", "remove", "a"], "unknown command: account remove a"),
    (["secret", "decrypt"], "unknown command: secret decrypt"),
    (["account", "list", "-x"], "unknown option: -x"),
    (["account", "add", ""], "empty account name"),
    (["account", "list", "-e"], "flag needs an argument: -e"),
])
def test_usage_errors(admin_bin, args, error):
    p = run_binary(admin_bin, args)
    assert p.returncode == 2
    assert p.stderr.startswith(f"devops-admin: {error}\nUsage: devops-admin [-e CONFIG] COMMAND\n")


def test_help(admin_bin):
    p = run_binary(admin_bin, ["-h"])
    assert p.returncode == 0 and p.stdout.startswith("Usage: devops-admin")


def test_config_default_and_option_after_command(admin_bin, config_file, clean_tables):
    cwd = os.path.dirname(config_file)
    p = run_binary(admin_bin, ["account", "add", "hank"], cwd=cwd, input="pw\n")
    assert p.returncode == 0, p.stderr
    p = run_binary(admin_bin, ["account", "list", "-e", config_file], cwd="/")
    assert "\thank\t" in p.stdout


def test_missing_config(admin_bin, tmp_path):
    p = run_binary(admin_bin, ["account", "list"], cwd=str(tmp_path))
    assert p.returncode == 1
    assert p.stderr.startswith(f"devops-admin: 读取配置文件[{tmp_path}/config.yml]失败: ")


def test_unreachable_database_hides_its_password(admin_bin, env, tmp_path):
    conf = base_config(env)
    conf["mysql"]["password"] = "Wr0ngSecretXYZ"
    path = tmp_path / "config.yml"
    path.write_text(to_yaml(conf))
    p = run_binary(admin_bin, ["-e", str(path), "account", "list"])
    assert p.returncode == 1
    assert p.stderr.startswith(f"devops-admin: cannot open the system database "
                               f"[127.0.0.1:{env['mysql_port']}]: ")
    assert "Wr0ngSecretXYZ" not in p.stderr


# ------------------------------------------------------------------ secret encrypt


def sodium():
    lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    assert lib.sodium_init() >= 0
    return lib


def decrypt(stored, key):
    """Opens the stored form independently of the service, with libsodium itself."""
    lib = sodium()
    m = re.fullmatch(r"(enc:v1:([0-9a-f]{8}):)([A-Za-z0-9_-]+)", stored)
    assert m, stored
    head, fp, b64 = m.group(1), m.group(2), m.group(3)
    digest = ctypes.create_string_buffer(32)
    lib.crypto_generichash(digest, ctypes.c_size_t(32), key, ctypes.c_ulonglong(len(key)), None,
                           ctypes.c_size_t(0))
    assert digest.raw.hex()[:8] == fp
    blob = base64.urlsafe_b64decode(b64 + "=" * (-len(b64) % 4))
    nonce, ct = blob[:24], blob[24:]
    out = ctypes.create_string_buffer(len(ct))
    out_len = ctypes.c_ulonglong(0)
    rc = lib.crypto_aead_xchacha20poly1305_ietf_decrypt(
        out, ctypes.byref(out_len), None, ct, ctypes.c_ulonglong(len(ct)), head.encode(),
        ctypes.c_ulonglong(len(head)), nonce, key)
    assert rc == 0
    return out.raw[:out_len.value].decode()


def encrypt(admin_bin, config, cwd, secret):
    return run_binary(admin_bin, ["-e", config, "secret", "encrypt"], cwd=cwd,
                      input=secret + "\n")


def test_secret_encrypt_round_trip(admin_bin, config_file, tmp_path):
    cwd = tmp_path / "work"
    cwd.mkdir()
    p = encrypt(admin_bin, config_file, str(cwd), "db pass 密码")
    assert p.returncode == 0, p.stderr
    key_file = cwd / "data" / "secret.key"
    assert stat.S_IMODE(os.stat(cwd / "data").st_mode) == 0o700
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    assert p.stderr.startswith(f"devops-admin: generated a new key file ./data/secret.key (key ")
    key = bytes.fromhex(key_file.read_text().strip())
    assert len(key) == 32
    stored = p.stdout.rstrip("\n")
    assert decrypt(stored, key) == "db pass 密码"

    again = encrypt(admin_bin, config_file, str(cwd), "db pass 密码")
    assert again.returncode == 0 and again.stderr == ""
    assert again.stdout != p.stdout and decrypt(again.stdout.strip(), key) == "db pass 密码"


def test_secret_encrypt_uses_configured_data_dir(admin_bin, env, tmp_path):
    conf = base_config(env)
    conf["server"]["data-dir"] = str(tmp_path / "state")
    path = tmp_path / "config.yml"
    path.write_text(to_yaml(conf))
    p = encrypt(admin_bin, str(path), "/", "s3")
    assert p.returncode == 0, p.stderr
    key = bytes.fromhex((tmp_path / "state" / "secret.key").read_text().strip())
    assert decrypt(p.stdout.strip(), key) == "s3"


def test_secret_encrypt_refuses_empty(admin_bin, config_file, tmp_path):
    p = encrypt(admin_bin, config_file, str(tmp_path), "")
    assert p.returncode == 1
    assert p.stderr.endswith("devops-admin: empty secret refused (an empty password is stored "
                             "empty)\n")
    assert p.stdout == ""
