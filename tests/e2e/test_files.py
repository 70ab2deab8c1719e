"""File roots and the remote file operations against the real service, database and sshd.

The sshd runs on this machine, so the files are made directly in the test user's home
and handed to that user; the service reaches them over SFTP as that user.
"""

import hashlib
import os
import pwd
import re
import secrets
import shutil
import signal
import subprocess
import time

import pytest
import requests

TIMEOUT = 30
OUTSIDE = "无权访问该目录或文件"
INLINE_LIMIT = 5 * 1024 * 1024
TOO_LARGE = "文件超过5m，请使用下载查看"


# ---------------------------------------------------------------- the host's files


class Host:
    """A fresh directory in the test user's home, and the user's ids."""

    def __init__(self, env):
        pw = pwd.getpwnam(env["ssh_user"])
        self.uid, self.gid = pw.pw_uid, pw.pw_gid
        self.user = env["ssh_user"]
        self.base = os.path.join(pw.pw_dir, "ft-" + secrets.token_hex(4))
        self.mkdir("")

    def path(self, rel):
        return os.path.join(self.base, rel) if rel else self.base

    def mkdir(self, rel):
        p = self.path(rel)
        os.makedirs(p, exist_ok=True)
        # Every level made here belongs to the user, not only the last.
        walk = self.base
        os.chown(walk, self.uid, self.gid)
        for part in [x for x in rel.split("/") if x]:
            walk = os.path.join(walk, part)
            os.chown(walk, self.uid, self.gid)
        return p

    def write(self, rel, data):
        p = self.path(rel)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chown(p, self.uid, self.gid)
        return p

    def symlink(self, target, rel):
        p = self.path(rel)
        os.symlink(target, p)
        os.lchown(p, self.uid, self.gid)
        return p

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def exists(self, rel):
        return os.path.lexists(self.path(rel))

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture
def host(env):
    h = Host(env)
    yield h
    h.remove()


# ---------------------------------------------------------------- the API


class Api:
    def __init__(self, svc, token, machine_id):
        self.svc = svc
        self.headers = {"Authorization": token}
        self.machine_id = machine_id

    def url(self, tail):
        return f"{self.svc.url}/api/machines/{self.machine_id}/files{tail}"

    def _json(self, r):
        assert r.status_code == 200, r.text
        return r.json()

    def roots(self, machine_id=None, **params):
        mid = self.machine_id if machine_id is None else machine_id
        r = requests.get(f"{self.svc.url}/api/machines/{mid}/files", params=params,
                         headers=self.headers, timeout=TIMEOUT)
        return self._json(r)

    def save_root(self, body):
        return self._json(requests.post(self.url(""), json=body, headers=self.headers,
                                        timeout=TIMEOUT))

    def add_root(self, db, path, name="root", type_=1):
        env = self.save_root({"name": name, "machineId": self.machine_id, "type": type_,
                              "path": path})
        assert env["code"] == 200, env
        with db.cursor() as cur:
            cur.execute("SELECT max(id) FROM t_machine_file")
            return cur.fetchone()[0]

    def delete_root(self, file_id):
        return self._json(requests.delete(self.url(f"/{file_id}"), headers=self.headers,
                                          timeout=TIMEOUT))

    def read_dir(self, file_id, path=None):
        params = {} if path is None else {"path": path}
        return self._json(requests.get(self.url(f"/{file_id}/read-dir"), params=params,
                                       headers=self.headers, timeout=TIMEOUT))

    def read_raw(self, file_id, path, type_=None, **kw):
        params = {"path": path}
        if type_ is not None:
            params["type"] = type_
        return requests.get(self.url(f"/{file_id}/read"), params=params, headers=self.headers,
                            timeout=TIMEOUT, **kw)

    def read(self, file_id, path, type_=None):
        return self._json(self.read_raw(file_id, path, type_))

    def write(self, file_id, body):
        return self._json(requests.post(self.url(f"/{file_id}/write"), json=body,
                                        headers=self.headers, timeout=TIMEOUT))

    def upload(self, file_id, files=None, data=None, **kw):
        return self._json(requests.post(self.url(f"/{file_id}/upload"), files=files, data=data,
                                        headers=self.headers, timeout=TIMEOUT * 4, **kw))

    def remove(self, file_id, path):
        return self._json(requests.delete(self.url(f"/{file_id}/remove"), params={"path": path},
                                          headers=self.headers, timeout=TIMEOUT))


def ok(env, data=None):
    assert env == {"code": 200, "msg": "success", "data": data}


def refused(env, msg):
    assert env == {"code": 400, "msg": msg, "data": None}


def add_machine(db, env):
    # A password written by hand, as rows from before encryption are still read.
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_machine (name, ip, username, password, port) "
                    "VALUES ('files-host', %s, %s, %s, %s)",
                    (env["ssh_host"], env["ssh_user"], env["ssh_password"], env["ssh_port"]))
        return cur.lastrowid


@pytest.fixture
def api(env, clean_tables, service):
    db = clean_tables
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_account (username, password, status) "
                    "VALUES ('filer', 'filer-pass', 0)")
    r = requests.post(f"{service.url}/api/accounts/login",
                      json={"username": "filer", "password": "filer-pass"}, timeout=TIMEOUT)
    token = r.json()["data"]["token"]
    return Api(service, token, add_machine(db, env))


def wait_log(svc, needle):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        text = svc.stderr()
        if needle in text:
            return text
        time.sleep(0.05)
    return svc.stderr()


# ---------------------------------------------------------------- file roots


def test_roots_save_list_update_delete(api, db):
    other = add_machine(db, {"ssh_host": "10.0.0.9", "ssh_user": "x", "ssh_password": "y",
                             "ssh_port": 22})
    ok(api.save_root({"Name": "logs", "MACHINEID": api.machine_id, "type": 2, "path": "/var/log"}))
    ok(api.save_root({"name": "app", "machineId": api.machine_id, "type": 1, "path": "/srv/app"}))
    ok(api.save_root({"name": "elsewhere", "machineId": other, "type": 1, "path": "/tmp"}))

    page = api.roots()
    assert page["code"] == 200
    assert page["data"]["total"] == 2
    rows = page["data"]["list"]
    assert [r["name"] for r in rows] == ["app", "logs"]  # newest first, this host only
    assert list(rows[0]) == ["id", "name", "path", "type", "machineId"]
    assert rows[1] == {"id": rows[0]["id"] - 1, "name": "logs", "path": "/var/log", "type": 2,
                       "machineId": api.machine_id}
    assert api.roots(pageSize=1, pageNum=2)["data"]["list"] == [rows[1]]

    with db.cursor() as cur:
        cur.execute("SELECT creator, modifier, create_time IS NOT NULL FROM t_machine_file "
                    "WHERE id = %s", (rows[0]["id"],))
        assert cur.fetchone() == ("filer", "filer", 1)

    # The route's machine id plays no part in saving: the form's decides.
    r = requests.post(f"{api.svc.url}/api/machines/777/files", headers=api.headers,
                      json={"name": "routed", "machineId": other, "path": "/opt"}, timeout=TIMEOUT)
    ok(r.json())
    assert [x["name"] for x in api.roots(other)["data"]["list"]] == ["routed", "elsewhere"]
    assert api.roots(777)["data"] == {"total": 0, "list": []}

    # An update with an empty name keeps the stored one.
    ok(api.save_root({"id": rows[0]["id"], "name": "", "machineId": api.machine_id,
                      "path": "/srv/app2"}))
    after = api.roots()["data"]["list"][0]
    assert after["name"] == "app" and after["path"] == "/srv/app2" and after["type"] == 1

    ok(api.delete_root(rows[1]["id"]))
    assert [r["name"] for r in api.roots()["data"]["list"]] == ["app"]
    ok(api.delete_root(987654))  # a missing id is no failure


def test_root_of_a_missing_machine_is_refused(api, db):
    refused(api.save_root({"name": "x", "machineId": 424242, "path": "/tmp"}), "该机器不存在")
    refused(api.save_root({"name": "x", "path": "/tmp"}), "该机器不存在")
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM t_machine_file")
        assert cur.fetchone()[0] == 0


def test_delete_refused_by_the_database(api, db):
    root = api.add_root(db, "/tmp")
    with db.cursor() as cur:
        cur.execute("CREATE TRIGGER t_machine_file_keep BEFORE DELETE ON t_machine_file "
                    "FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept'")
    try:
        refused(api.delete_root(root), "删除失败")
    finally:
        with db.cursor() as cur:
            cur.execute("DROP TRIGGER t_machine_file_keep")
    assert api.roots()["data"]["total"] == 1
    assert "删除失败: " in wait_log(api.svc, "kept")


@pytest.mark.parametrize("text", ["abc", "0", "-0", "1x"])
def test_bad_file_id(api, text):
    calls = [
        lambda: requests.delete(api.url(f"/{text}"), headers=api.headers, timeout=TIMEOUT),
        lambda: requests.get(api.url(f"/{text}/read"), params={"path": "/tmp"},
                             headers=api.headers, timeout=TIMEOUT),
        lambda: requests.get(api.url(f"/{text}/read-dir"), headers=api.headers, timeout=TIMEOUT),
        lambda: requests.post(api.url(f"/{text}/write"), json={"path": "/tmp/x"},
                              headers=api.headers, timeout=TIMEOUT),
        lambda: requests.post(api.url(f"/{text}/upload"), files={"file": ("a", b"a")},
                              headers=api.headers, timeout=TIMEOUT),
        lambda: requests.delete(api.url(f"/{text}/remove"), params={"path": "/tmp/x"},
                                headers=api.headers, timeout=TIMEOUT),
    ]
    for call in calls:
        r = call()
        assert r.status_code == 200
        refused(r.json(), "fileId错误")


def test_unknown_root_and_bad_machine_id(api):
    refused(api.read_dir(99999, "/tmp"), "文件不存在")
    refused(api.read(99999, "/tmp/x"), "文件不存在")
    r = requests.get(f"{api.svc.url}/api/machines/abc/files", headers=api.headers,
                     timeout=TIMEOUT)
    refused(r.json(), "machineId错误")
    r = requests.get(api.url(""), timeout=TIMEOUT)
    assert r.json() == {"code": 501, "msg": "token error", "data": None}


# ---------------------------------------------------------------- confinement

IN, OUT = True, False

CONFINEMENT = [
    # (root below base, requested below base or absolute, inside?)
    ("app", "app", IN),
    ("app", "app/", IN),
    ("app", "app/logs", IN),
    ("app", "app//logs/./", IN),
    ("app", "app/logs/../logs", IN),
    ("app", "application", OUT),
    ("app", "app/../application", OUT),
    ("app", "app/../../../etc", OUT),
    ("app", "", OUT),  # the base itself
    ("app", "/etc", OUT),
    ("app/", "app", IN),
    ("app/", "app/logs", IN),
    ("app/", "application", OUT),
    ("app/", "app/../application", OUT),
    ("/", "/etc", IN),
    ("/", "app", IN),
    ("/", "/../../etc", IN),
]


@pytest.mark.parametrize("root,requested,inside", CONFINEMENT)
def test_confinement(api, db, host, root, requested, inside):
    host.mkdir("app/logs")
    host.write("app/logs/a.log", "a")
    host.mkdir("application")
    host.write("application/secret", "s")
    root_path = root if root == "/" else host.path(root) + ("/" if root.endswith("/") else "")
    fid = api.add_root(db, root_path)
    path = requested if requested.startswith("/") else host.path("") + "/" + requested
    env = api.read_dir(fid, path)
    if inside:
        assert env["code"] == 200, env
    else:
        refused(env, OUTSIDE)


@pytest.mark.parametrize("requested", ["tmp", "./tmp", "tmp/../etc"])
def test_relative_paths_are_outside_the_root_slash(api, db, requested):
    fid = api.add_root(db, "/")
    refused(api.read_dir(fid, requested), OUTSIDE)
    refused(api.read(fid, requested), OUTSIDE)
    refused(api.remove(fid, requested), OUTSIDE)


def test_every_operation_is_confined(api, db, host):
    host.mkdir("app")
    host.write("outside.txt", "keep")
    fid = api.add_root(db, host.path("app"))
    escape = host.path("app") + "/../outside.txt"
    refused(api.read(fid, escape), OUTSIDE)
    refused(api.read(fid, escape, "1"), OUTSIDE)
    refused(api.write(fid, {"path": escape, "content": "x"}), OUTSIDE)
    refused(api.remove(fid, escape), OUTSIDE)
    refused(api.upload(fid, files={"file": ("outside.txt", b"x")},
                       data={"path": host.path("app") + "/.."}), OUTSIDE)
    assert host.read("outside.txt") == b"keep"
    # An empty path lists "/", which lies outside any root but "/".
    refused(api.read_dir(fid, ""), OUTSIDE)
    refused(api.read_dir(fid), OUTSIDE)


# ---------------------------------------------------------------- listing


def test_listing(api, db, host):
    host.mkdir("d/sub")
    host.write("d/f.txt", "12345")
    host.write("d/.hidden", "")
    host.symlink("sub", "d/link-to-dir")
    host.symlink("/nonexistent", "d/dangling")
    fid = api.add_root(db, host.path("d"))
    for asked in (host.path("d"), host.path("d") + "/"):
        env = api.read_dir(fid, asked)
        assert env["code"] == 200, env
        entries = {e["name"]: e for e in env["data"]}
        assert set(entries) == {"sub", "f.txt", ".hidden", "link-to-dir", "dangling"}
        listed = host.path("d") + "/"
        for name, e in entries.items():
            assert list(e) == ["name", "path", "size", "type"]
            assert e["path"] == listed + name
        assert entries["sub"]["type"] == "d"
        assert entries["sub"]["size"] == os.lstat(host.path("d/sub")).st_size
        assert entries["f.txt"] == {"name": "f.txt", "path": listed + "f.txt", "size": 5,
                                    "type": "-"}
        assert entries[".hidden"]["size"] == 0
        assert entries["link-to-dir"]["type"] == "-"
        assert entries["dangling"]["type"] == "-"


def test_listing_an_empty_directory_and_failures(api, db, host):
    host.mkdir("empty")
    host.mkdir("locked")
    os.chmod(host.path("locked"), 0)
    fid = api.add_root(db, host.base)
    ok(api.read_dir(fid, host.path("empty")), [])
    refused(api.read_dir(fid, host.path("missing")), "读取目录失败: file does not exist")
    refused(api.read_dir(fid, host.path("locked")),
            '读取目录失败: sftp: "Permission denied" (SSH_FX_PERMISSION_DENIED)')


def test_listing_the_root_slash_with_an_empty_path(api, db):
    fid = api.add_root(db, "/")
    env = api.read_dir(fid, "")
    assert env["code"] == 200
    names = {e["name"] for e in env["data"]}
    assert {"etc", "home"} <= names and "." not in names and ".." not in names
    assert all(e["path"] == "/" + e["name"] for e in env["data"])


def test_operation_log_records_the_path_after_success(api, db, host):
    host.mkdir("d")
    fid = api.add_root(db, host.base)
    api.read_dir(fid, host.path("d"))
    text = wait_log(api.svc, "读取机器目录 ->")
    assert re.search(r"GET=/api/machines/\d+/files/\d+/read-dir.*读取机器目录 ->\d+ms\n--> "
                     + re.escape(f'"path: {host.path("d")}/"'), text), text
    api.read(fid, host.path("missing"))
    text = wait_log(api.svc, "读取机器文件内容\n")
    line = re.search(r"读取机器文件内容\n<-e errCode: 400, errMsg: 打开文件失败：file does not exist",
                     text)
    assert line, text


# ---------------------------------------------------------------- reading


def test_inline_read_and_download(api, db, host):
    host.write("a.txt", "hello\nworld")
    host.write("bad.bin", b"ok\xff\xfeend")
    host.write("with space.log", "s")
    fid = api.add_root(db, host.base)
    ok(api.read(fid, host.path("a.txt")), "hello\nworld")
    for t in ("2", "true", "11", "", "01"):
        ok(api.read(fid, host.path("a.txt"), t), "hello\nworld")
    ok(api.read(fid, host.path("bad.bin")), "ok\ufffd\ufffdend")

    r = api.read_raw(fid, host.path("a.txt"), "1")
    assert r.status_code == 200
    assert r.content == b"hello\nworld"
    assert r.headers["Content-Type"] == "application/octet-stream"
    assert r.headers["Content-Disposition"] == "attachment; filename=\"a.txt\"; filename*=UTF-8''a.txt"
    assert r.headers["Content-Length"] == "11"

    r = api.read_raw(fid, host.path("with space.log"), "1")
    assert r.headers["Content-Disposition"] == \
        "attachment; filename=\"with space.log\"; filename*=UTF-8''with%20space.log"
    r = api.read_raw(fid, host.path("bad.bin"), "1")
    assert r.content == b"ok\xff\xfeend"


def test_download_name_with_quotes_backslash_and_chinese(api, db, host):
    name = '报告 "q"\\.txt'
    host.write(name, "r")
    fid = api.add_root(db, host.base)
    r = api.read_raw(fid, host.path(name), "1")
    assert r.status_code == 200 and r.content == b"r"
    # The header travels as Latin-1 bytes; only ASCII may be in it.
    raw = r.raw.headers["Content-Disposition"]
    assert raw == ("attachment; filename=\"__ \\\"q\\\"\\\\.txt\"; "
                   "filename*=UTF-8''%E6%8A%A5%E5%91%8A%20%22q%22%5C.txt")
    assert all(ord(c) < 128 for c in raw)


def test_inline_size_boundary(api, db, host):
    below = os.urandom(INLINE_LIMIT - 1)
    host.write("below.bin", b"a" * (INLINE_LIMIT - 1))
    host.write("at.bin", below + b"z")
    fid = api.add_root(db, host.base)
    env = api.read(fid, host.path("below.bin"))
    assert env["code"] == 200 and env["data"] == "a" * (INLINE_LIMIT - 1)
    refused(api.read(fid, host.path("at.bin")), TOO_LARGE)
    refused(api.read(fid, host.path("at.bin"), "true"), TOO_LARGE)
    r = api.read_raw(fid, host.path("at.bin"), "1")
    assert r.status_code == 200 and r.content == below + b"z"


def test_read_failures(api, db, host):
    host.mkdir("dir")
    host.write("locked", "x")
    os.chmod(host.path("locked"), 0)
    fid = api.add_root(db, host.base)
    refused(api.read(fid, host.path("missing")), "打开文件失败：file does not exist")
    refused(api.read(fid, host.path("missing"), "1"), "打开文件失败：file does not exist")
    refused(api.read(fid, host.path("dir")), "该文件为目录")
    refused(api.read(fid, host.path("dir"), "1"), "该文件为目录")
    refused(api.read(fid, host.path("locked")),
            '打开文件失败：sftp: "Permission denied" (SSH_FX_PERMISSION_DENIED)')


# ---------------------------------------------------------------- writing


def test_write(api, db, host):
    host.mkdir("d")
    host.write("d/old.txt", "a much longer old content")
    fid = api.add_root(db, host.path("d"))
    ok(api.write(fid, {"path": host.path("d/new.txt"), "content": "new file\n"}))
    assert host.read("d/new.txt") == b"new file\n"
    assert os.stat(host.path("d/new.txt")).st_uid == host.uid
    ok(api.write(fid, {"Path": host.path("d/old.txt"), "CONTENT": "short"}))
    assert host.read("d/old.txt") == b"short"
    ok(api.write(fid, {"path": host.path("d//./old.txt"), "content": ""}))
    assert host.read("d/old.txt") == b""
    ok(api.write(fid, {"path": host.path("d/u.txt"), "content": "中文 ✓"}))
    assert host.read("d/u.txt") == "中文 ✓".encode()
    text = wait_log(api.svc, "写入or下载文件内容 ->")
    assert f'--> "path: {host.path("d/u.txt")}"' in text


def test_write_with_an_empty_path_writes_the_root_itself(api, db, host):
    host.write("single.conf", "old")
    fid = api.add_root(db, host.path("single.conf"))
    ok(api.write(fid, {"content": "new"}))
    assert host.read("single.conf") == b"new"


def test_write_failures(api, db, host):
    host.mkdir("d/sub")
    fid = api.add_root(db, host.path("d"))
    env = api.write(fid, {"path": host.path("d/sub"), "content": "x"})
    assert env["code"] == 400
    assert env["msg"] == "该路径不是文件" or env["msg"].startswith("打开文件失败: sftp: "), env
    assert os.path.isdir(host.path("d/sub"))
    refused(api.write(fid, {"path": host.path("d/none/x"), "content": "x"}),
            "打开文件失败: file does not exist")
    r = requests.post(api.url(f"/{fid}/write"), data="{", headers=api.headers, timeout=TIMEOUT)
    assert r.status_code == 400 and r.json()["code"] == 400


# ---------------------------------------------------------------- uploading


def test_upload(api, db, host):
    host.mkdir("up")
    host.write("up/same.txt", "old content that is longer")
    fid = api.add_root(db, host.path("up"))
    ok(api.upload(fid, files={"file": ("../../x.sh", b"#!/bin/sh\n")},
                  data={"path": host.path("up")}))
    assert host.read("up/x.sh") == b"#!/bin/sh\n"
    assert not os.path.exists(os.path.join(os.path.dirname(host.base), "x.sh"))
    ok(api.upload(fid, files={"file": ("C:\\tmp\\win.txt", b"w")}, data={"path": host.path("up")}))
    assert host.read("up/win.txt") == b"w"
    ok(api.upload(fid, files={"file": ("same.txt", b"new")}, data={"path": host.path("up") + "/"}))
    assert host.read("up/same.txt") == b"new"
    # No path field: the root itself.
    ok(api.upload(fid, files={"file": ("root.txt", b"r")}))
    assert host.read("up/root.txt") == b"r"
    ok(api.upload(fid, files={"file": ("empty.txt", b"")}))
    assert host.read("up/empty.txt") == b""
    text = wait_log(api.svc, "文件上传 ->")
    assert f'--> "path: {host.path("up")}"' in text


def test_upload_checks_come_first_whatever_the_part_order(api, db, host):
    host.mkdir("up")
    fid = api.add_root(db, host.path("up"))
    boundary = "b0undary"
    outside = host.path("up") + "/../"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"first.txt\"\r\n\r\n" + "x" * 1000 + f"\r\n--{boundary}\r\n"
            f"Content-Disposition: form-data; name=\"path\"\r\n\r\n{outside}\r\n"
            f"--{boundary}--\r\n").encode()
    r = requests.post(api.url(f"/{fid}/upload"), data=body, headers={
        **api.headers, "Content-Type": f"multipart/form-data; boundary={boundary}"},
        timeout=TIMEOUT)
    refused(r.json(), OUTSIDE)
    assert not host.exists("first.txt")


def test_upload_failures(api, db, host):
    host.mkdir("up")
    fid = api.add_root(db, host.path("up"))
    refused(api.upload(fid, files={"other": ("a.txt", b"a")}, data={"path": host.path("up")}),
            "读取文件失败: http: no such file")
    refused(api.upload(fid, data={"path": host.path("up")}),
            "读取文件失败: request Content-Type isn't multipart/form-data")
    # A name that reduces to "." or ".." names the directory itself.
    for name in ("..", ".", "x/.."):
        env = api.upload(fid, files={"file": (name, b"a")}, data={"path": host.path("up")})
        assert env["code"] == 400 and env["msg"].startswith("创建文件失败: "), env
    refused(api.upload(fid, files={"file": ("a", b"a")}, data={"path": host.path("up/none")}),
            "创建文件失败: file does not exist")


# ---------------------------------------------------------------- removing


def test_remove(api, db, host):
    host.mkdir("r/empty")
    host.mkdir("r/full")
    host.write("r/full/keep", "k")
    host.write("r/f.txt", "f")
    host.symlink("full", "r/link")
    fid = api.add_root(db, host.path("r"))
    ok(api.remove(fid, host.path("r/f.txt")))
    assert not host.exists("r/f.txt")
    ok(api.remove(fid, host.path("r/empty")))
    assert not host.exists("r/empty")
    env = api.remove(fid, host.path("r/full"))
    assert env["code"] == 400 and env["msg"].startswith("删除文件失败: sftp: "), env
    assert host.read("r/full/keep") == b"k"
    refused(api.remove(fid, host.path("r/missing")), "打开文件失败: file does not exist")
    text = wait_log(api.svc, "删除文件or文件夹 ->")
    assert f'--> "path: {host.path("r/f.txt")}"' in text


# ---------------------------------------------------------------- large files


def test_large_upload_and_download_byte_for_byte(api, db, host):
    size = 100 * 1024 * 1024
    src = host.path("src.bin")
    block = os.urandom(1 << 20)
    digest = hashlib.sha256()
    with open(src, "wb") as f:
        for i in range(size >> 20):
            chunk = bytes([i & 0xFF]) + block[1:]
            f.write(chunk)
            digest.update(chunk)
    host.mkdir("big")
    fid = api.add_root(db, host.path("big"))
    with open(src, "rb") as f:
        ok(api.upload(fid, files={"file": ("big.bin", f)}, data={"path": host.path("big")}))
    with open(host.path("big/big.bin"), "rb") as f:
        assert hashlib.sha256(f.read()).hexdigest() == digest.hexdigest()
    os.remove(src)

    r = api.read_raw(fid, host.path("big/big.bin"), "1", stream=True)
    assert r.status_code == 200 and r.headers["Content-Length"] == str(size)
    got = hashlib.sha256()
    n = 0
    for chunk in r.iter_content(1 << 20):
        got.update(chunk)
        n += len(chunk)
    assert n == size and got.hexdigest() == digest.hexdigest()


def user_session_pids(user):
    """The sshd processes serving the test user (our own sshd's children)."""
    out = subprocess.run(["ps", "-o", "pid=,comm=", "-u", user], capture_output=True,
                         text=True).stdout
    return [int(line.split()[0]) for line in out.splitlines() if "sshd" in line]


def test_connection_lost_mid_download_closes_it_and_the_next_request_redials(api, db, host):
    size = 200 * 1024 * 1024
    with open(host.write("huge.bin", b""), "wb") as f:
        f.truncate(size)
    fid = api.add_root(db, host.base)
    ok(api.read_dir(fid, host.base), [{"name": "huge.bin", "path": host.base + "/huge.bin",
                                       "size": size, "type": "-"}])
    r = api.read_raw(fid, host.path("huge.bin"), "1", stream=True)
    assert r.headers["Content-Length"] == str(size)
    it = r.iter_content(1 << 20)
    got = len(next(it))
    pids = user_session_pids(host.user)
    assert pids
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    # The body stops short of its length (the client library may or may not raise).
    deadline = time.monotonic() + 20
    try:
        for chunk in it:
            got += len(chunk)
            assert time.monotonic() < deadline
    except requests.exceptions.ChunkedEncodingError:
        pass
    assert got < size
    assert "读取文件内容失败" in wait_log(api.svc, "读取文件内容失败")

    # The dead connection is gone from the registry: the next request dials anew.
    deadline = time.monotonic() + 10
    while True:
        env = api.read_dir(fid, host.base)
        if env["code"] == 200 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert env["code"] == 200, env


def test_connection_lost_mid_upload_is_an_error_not_a_hang(api, db, host):
    import threading

    size = 200 * 1024 * 1024
    src = os.path.join(os.path.dirname(host.base), "up-" + secrets.token_hex(4) + ".bin")
    with open(src, "wb") as f:
        f.truncate(size)
    host.mkdir("in")
    fid = api.add_root(db, host.path("in"))
    ok(api.read_dir(fid, host.path("in")), [])  # the connection is up before the clock runs
    result = {}

    def send():
        try:
            with open(src, "rb") as f:
                result["env"] = api.upload(fid, files={"file": ("big.bin", f)})
        except Exception as e:  # reported below
            result["error"] = e

    t = threading.Thread(target=send)
    t.start()
    try:
        deadline = time.monotonic() + 60
        # The upload arrives under a temporary name first.
        while not os.listdir(host.path("in")) and time.monotonic() < deadline and t.is_alive():
            time.sleep(0.005)
        assert os.listdir(host.path("in")), result
        for pid in user_session_pids(host.user):
            os.kill(pid, signal.SIGKILL)
        t.join(60)
        assert not t.is_alive()
    finally:
        t.join()
        os.remove(src)
    env = result.get("env")
    assert env and env["code"] == 400 and env["msg"].startswith("写入文件失败: "), result
    assert not host.exists("in/big.bin"), "a cut upload must never stand under the real name"
