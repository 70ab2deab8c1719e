"""Editing files safely: replacement through a temporary name, folders, renames, details."""

import datetime
import glob
import os
import stat
import subprocess

import pytest
import requests

from test_files import OUTSIDE, TIMEOUT, api, host, ok, refused, wait_log  # noqa: F401 (fixtures)

NOT_FOUND = "file does not exist"


def post(api, fid, route, body):
    r = requests.post(api.url(f"/{fid}/{route}"), json=body, headers=api.headers, timeout=TIMEOUT)
    assert r.status_code == 200, r.text
    return r.json()


def stat_of(api, fid, path):
    r = requests.get(api.url(f"/{fid}/stat"), params={"path": path}, headers=api.headers,
                     timeout=TIMEOUT)
    assert r.status_code == 200, r.text
    return r.json()


def leftovers(directory):
    return glob.glob(os.path.join(directory, ".*.devops-*"))


# ---------------------------------------------------------------- replacing a file


def test_an_unchanged_save_keeps_every_byte(api, db, host):
    # What the console sends back when the operator saves without a change.
    text = "第一行\r\nsecond line\ttab\n\u00e9\u2028emoji \U0001F600 no newline at the end"
    host.mkdir("t")
    host.write("t/app.conf", text.encode())
    os.chmod(host.path("t/app.conf"), 0o640)
    fid = api.add_root(db, host.path("t"))
    shown = api.read(fid, host.path("t/app.conf"))["data"]
    ok(api.write(fid, {"path": host.path("t/app.conf"), "content": shown}))
    assert host.read("t/app.conf") == text.encode()
    assert stat.S_IMODE(os.stat(host.path("t/app.conf")).st_mode) == 0o640


def test_a_write_replaces_the_file_and_keeps_its_mode(api, db, host):
    host.mkdir("w")
    host.write("w/run.sh", b"#!/bin/sh\necho old\n")
    os.chmod(host.path("w/run.sh"), 0o751)
    host.symlink("run.sh", "w/link.sh")
    before = os.stat(host.path("w/run.sh")).st_ino
    fid = api.add_root(db, host.path("w"))

    ok(api.write(fid, {"path": host.path("w/run.sh"), "content": "#!/bin/sh\necho new\n"}))
    st = os.stat(host.path("w/run.sh"))
    assert host.read("w/run.sh") == b"#!/bin/sh\necho new\n"
    assert stat.S_IMODE(st.st_mode) == 0o751
    assert st.st_ino != before, "the new content must arrive under a new name, then renamed"

    # Through a link the file it points at is replaced; the link stays a link.
    ok(api.write(fid, {"path": host.path("w/link.sh"), "content": "via link"}))
    assert os.path.islink(host.path("w/link.sh"))
    assert host.read("w/run.sh") == b"via link"
    assert stat.S_IMODE(os.stat(host.path("w/run.sh")).st_mode) == 0o751

    # A new file is made; an upload over an existing one keeps its mode too.
    ok(api.write(fid, {"path": host.path("w/new.txt"), "content": ""}))
    assert host.read("w/new.txt") == b""
    os.chmod(host.path("w/new.txt"), 0o600)
    ok(api.upload(fid, files={"file": ("new.txt", b"uploaded")}, data={"path": host.path("w")}))
    assert host.read("w/new.txt") == b"uploaded"
    assert stat.S_IMODE(os.stat(host.path("w/new.txt")).st_mode) == 0o600
    assert leftovers(host.path("w")) == []


@pytest.fixture
def full_dir(host):
    """A 1 MiB file system inside the test user's directory."""
    d = host.mkdir("small")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", d], check=True)
    os.chown(d, host.uid, host.gid)
    try:
        yield d
    finally:
        subprocess.run(["umount", "-l", d], check=True)


def test_a_write_that_fails_midway_leaves_the_target_and_no_copy(api, db, host, full_dir):
    original = b"original content\n"
    host.write("small/keep.txt", original)
    os.chmod(host.path("small/keep.txt"), 0o604)
    fid = api.add_root(db, host.path("small"))
    big = "x" * (3 << 20)  # larger than the whole file system
    spilled = b"y" * (12 << 20)

    cases = [
        ("write", lambda: api.write(fid, {"path": host.path("small/keep.txt"), "content": big})),
        ("upload", lambda: api.upload(fid, files={"file": ("keep.txt", big.encode())},
                                      data={"path": host.path("small")})),
        # Beyond the service's in-memory form limit: the part is read from its spill file.
        ("spilled upload", lambda: api.upload(fid, files={"file": ("keep.txt", spilled)},
                                              data={"path": host.path("small")})),
    ]
    for name, call in cases:
        env = call()
        assert env["code"] == 400 and env["msg"].startswith("写入文件失败: "), (name, env)
        assert host.read("small/keep.txt") == original, name
        assert stat.S_IMODE(os.stat(host.path("small/keep.txt")).st_mode) == 0o604, name
        assert leftovers(full_dir) == [], name
        assert sorted(os.listdir(full_dir)) == ["keep.txt"], name
    # The space came back: a small write still goes through.
    ok(api.write(fid, {"path": host.path("small/keep.txt"), "content": "small"}))
    assert host.read("small/keep.txt") == b"small"


# ---------------------------------------------------------------- folders, renames, details


def test_mkdir(api, db, host):
    host.mkdir("m/out")
    host.mkdir("outside")
    host.symlink("../outside", "m/out-link")
    fid = api.add_root(db, host.path("m"))
    ok(post(api, fid, "mkdir", {"path": host.path("m/new")}))
    assert os.path.isdir(host.path("m/new"))
    assert f'--> "path: {host.path("m/new")}"' in wait_log(api.svc, "新建目录 ->")

    cases = [
        (host.path("m/new"), "新建目录失败: sftp: "),  # exists already
        (host.path("m/no/such"), "新建目录失败: " + NOT_FOUND),
        (host.path("outside/x"), OUTSIDE),
        (host.path("m/../outside/x"), OUTSIDE),
        (host.path("m/out-link/x"), OUTSIDE),
        (host.path("m/a\u0000b"), "文件路径不合法"),
        ("new-relative", OUTSIDE),
        (host.path("m/out-link/../../outside/y"), OUTSIDE),
        (host.path("m/%2e%2e/outside-y"), "新建目录失败: " + NOT_FOUND),  # no decoding: a plain name
    ]
    for path, msg in cases:
        env = post(api, fid, "mkdir", {"path": path})
        assert env["code"] == 400 and env["msg"].startswith(msg), (path, env)
        if msg != "新建目录失败: sftp: ":
            assert env["msg"] == msg, (path, env)
    assert os.listdir(host.path("outside")) == []


def test_rename(api, db, host):
    host.mkdir("r/dir")
    host.mkdir("outside")
    host.write("r/a.txt", "a")
    host.write("r/b.txt", "b")
    host.write("r/dir/inner", "i")
    host.symlink("a.txt", "r/link")
    host.symlink("../outside", "r/out-link")
    fid = api.add_root(db, host.path("r"))
    p = host.path

    ok(post(api, fid, "rename", {"path": p("r/a.txt"), "newPath": p("r/c.txt")}))
    assert host.read("r/c.txt") == b"a" and not host.exists("r/a.txt")
    assert "重命名文件 ->" in wait_log(api.svc, "重命名文件 ->")
    ok(post(api, fid, "rename", {"path": p("r/dir"), "newPath": p("r/dir2")}))
    assert host.read("r/dir2/inner") == b"i"
    # A link is renamed itself, never the file it points at.
    ok(post(api, fid, "rename", {"path": p("r/link"), "newPath": p("r/link2")}))
    assert os.readlink(p("r/link2")) == "a.txt" and host.read("r/c.txt") == b"a"

    cases = [
        ({"path": p("r/c.txt"), "newPath": p("r/b.txt")}, "目标已存在"),
        ({"path": p("r/c.txt"), "newPath": p("r/dir2")}, "目标已存在"),
        ({"path": p("r/none"), "newPath": p("r/x")}, "重命名失败: " + NOT_FOUND),
        ({"path": p("r/c.txt"), "newPath": p("outside/c.txt")}, OUTSIDE),
        ({"path": p("r/c.txt"), "newPath": p("r/../outside/c.txt")}, OUTSIDE),
        ({"path": p("r/c.txt"), "newPath": p("r/out-link/c.txt")}, OUTSIDE),
        ({"path": p("outside"), "newPath": p("r/stolen")}, OUTSIDE),
        ({"path": p("r/c.txt"), "newPath": ""}, OUTSIDE),
        ({"path": p("r"), "newPath": p("r/inside")}, OUTSIDE),  # the root itself
        ({"path": p("r/c.txt"), "newPath": p("r/c\u0000.txt")}, "文件路径不合法"),
        ({"path": p("r/out-link/x"), "newPath": p("r/x")}, OUTSIDE),
        ({"path": "c.txt", "newPath": p("r/x")}, OUTSIDE),
        ({"path": p("r/c.txt"), "newPath": "x.txt"}, OUTSIDE),
    ]
    for body, msg in cases:
        refused(post(api, fid, "rename", body), msg)
    assert host.read("r/c.txt") == b"a" and host.read("r/b.txt") == b"b"
    assert os.listdir(p("outside")) == []


def test_stat(api, db, host):
    host.mkdir("s/sub")
    host.write("s/f.txt", "12345")
    os.chmod(host.path("s/f.txt"), 0o644)
    os.chmod(host.path("s/sub"), 0o750)
    host.write("s/tool", "#!")
    os.chmod(host.path("s/tool"), 0o4755)
    host.write("s/shared", "")
    os.chmod(host.path("s/shared"), 0o1640)
    host.symlink("f.txt", "s/link")
    host.symlink("../../", "s/out-link")
    fid = api.add_root(db, host.path("s"))

    env = stat_of(api, fid, host.path("s/f.txt"))
    assert env["code"] == 200, env
    d = env["data"]
    assert list(d) == ["name", "path", "size", "mode", "uid", "gid", "mtime"]
    st = os.lstat(host.path("s/f.txt"))
    assert d["name"] == "f.txt" and d["path"] == host.path("s/f.txt") and d["size"] == 5
    assert d["mode"] == "-rw-r--r--" and (d["uid"], d["gid"]) == (host.uid, host.gid)
    when = datetime.datetime.fromisoformat(d["mtime"].replace("Z", "+00:00"))
    assert int(when.timestamp()) == int(st.st_mtime)

    modes = [("s/sub", "drwxr-x---"), ("s/tool", "-rwsr-xr-x"), ("s/shared", "-rw-r----T"),
             ("s/link", "lrwxrwxrwx"), ("s/out-link", "lrwxrwxrwx")]
    for rel, mode in modes:
        got = stat_of(api, fid, host.path(rel))
        assert got["code"] == 200 and got["data"]["mode"] == mode, (rel, got)

    refused(stat_of(api, fid, host.path("s/none")), "读取文件信息失败: " + NOT_FOUND)
    refused(stat_of(api, fid, host.path("s/out-link/etc")), OUTSIDE)
    refused(stat_of(api, fid, "/etc/passwd"), OUTSIDE)
    for path in [host.path("s/../.."), host.path("s/sub/../../s-other"), "f.txt", "../s/f.txt"]:
        refused(stat_of(api, fid, path), OUTSIDE)
    # The root itself may be looked at.
    assert stat_of(api, fid, host.path("s"))["data"]["mode"].startswith("d")
