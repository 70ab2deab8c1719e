"""Symbolic links and NUL bytes at the edge of a file root, against the real sshd."""

import hashlib
import json
import os

import requests

from test_files import OUTSIDE, TIMEOUT, api, host, ok, refused  # noqa: F401 (fixtures)

BAD_PATH = "文件路径不合法"


def snapshot(top):
    """Every entry below top: its kind and, for files, its content."""
    seen = {}
    for dirpath, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            if os.path.islink(p):
                seen[p] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                seen[p] = ("dir",)
            else:
                with open(p, "rb") as f:
                    seen[p] = ("file", f.read())
    return seen


def upload_raw(api, fid, path, filename, content=b"x"):
    """An upload whose part header carries filename byte for byte."""
    boundary = "b0undary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n".encode()
            + path.encode() + f"\r\n--{boundary}\r\nContent-Disposition: form-data; "
            f"name=\"file\"; filename=\"".encode() + filename.encode() + b"\"\r\n\r\n"
            + content + f"\r\n--{boundary}--\r\n".encode())
    r = requests.post(api.url(f"/{fid}/upload"), data=body, headers={
        **api.headers, "Content-Type": f"multipart/form-data; boundary={boundary}"},
        timeout=TIMEOUT)
    assert r.status_code == 200, r.text
    return r.json()


def test_links_leading_out_of_the_root_are_refused_and_change_nothing(api, db, host):
    host.mkdir("root/sub")
    host.mkdir("outside/deep")
    host.write("outside/victim.txt", "keep")
    host.write("outside/deep/f.txt", "deep")
    host.symlink("/etc", "root/etc")
    host.symlink(host.path("outside"), "root/out")
    host.symlink("../outside/victim.txt", "root/victim.txt")
    host.symlink("../../outside/new.txt", "root/sub/dangling")
    fid = api.add_root(db, host.path("root"))
    r = host.path("root")
    before = snapshot(host.base)

    calls = [
        ("read /etc", lambda: api.read(fid, r + "/etc/passwd")),
        ("download /etc", lambda: api.read_raw(fid, r + "/etc/passwd", "1").json()),
        ("read file link", lambda: api.read(fid, r + "/victim.txt")),
        ("list /etc", lambda: api.read_dir(fid, r + "/etc")),
        ("list dir link", lambda: api.read_dir(fid, r + "/out/deep")),
        ("write through dir link", lambda: api.write(fid, {"path": r + "/out/victim.txt",
                                                           "content": "x"})),
        ("write file link", lambda: api.write(fid, {"path": r + "/victim.txt", "content": "x"})),
        ("write dangling link", lambda: api.write(fid, {"path": r + "/sub/dangling",
                                                        "content": "x"})),
        ("write new file below link", lambda: api.write(fid, {"path": r + "/out/new.txt",
                                                              "content": "x"})),
        ("upload into dir link", lambda: api.upload(fid, files={"file": ("n.txt", b"x")},
                                                    data={"path": r + "/out"})),
        ("upload over file link", lambda: api.upload(fid, files={"file": ("victim.txt", b"x")},
                                                     data={"path": r})),
        ("upload over dangling link", lambda: api.upload(fid, files={"file": ("dangling", b"x")},
                                                         data={"path": r + "/sub"})),
        ("remove through dir link", lambda: api.remove(fid, r + "/out/victim.txt")),
        ("remove dir through link", lambda: api.remove(fid, r + "/out/deep")),
    ]
    for what, call in calls:
        env = call()
        assert env == {"code": 400, "msg": OUTSIDE, "data": None}, (what, env)
    assert snapshot(host.base) == before

    # The link itself lies inside: removing it takes the link, never its target.
    ok(api.remove(fid, r + "/out"))
    ok(api.remove(fid, r + "/etc"))
    ok(api.remove(fid, r + "/sub/dangling"))
    assert not host.exists("root/out") and not host.exists("root/etc")
    assert not host.exists("root/sub/dangling")
    assert host.read("outside/victim.txt") == b"keep"
    assert host.read("outside/deep/f.txt") == b"deep"
    assert os.path.isfile("/etc/passwd")


def test_links_that_stay_inside_the_root_keep_working(api, db, host):
    host.mkdir("root/sub")
    host.write("root/sub/a.txt", "alpha")
    host.symlink("sub", "root/alias")
    host.symlink(host.path("root/sub/a.txt"), "root/a-link")
    host.symlink("sub/new.txt", "root/not-yet")
    fid = api.add_root(db, host.path("root"))
    r = host.path("root")

    ok(api.read(fid, r + "/alias/a.txt"), "alpha")
    ok(api.read(fid, r + "/a-link"), "alpha")
    assert api.read_raw(fid, r + "/a-link", "1").content == b"alpha"
    ok(api.read_dir(fid, r + "/alias"), [{"name": "a.txt", "path": r + "/alias/a.txt",
                                          "size": 5, "type": "-"}])
    listed = {e["name"]: e["type"] for e in api.read_dir(fid, r)["data"]}
    assert listed == {"sub": "d", "alias": "-", "a-link": "-", "not-yet": "-"}

    ok(api.write(fid, {"path": r + "/alias/b.txt", "content": "beta"}))
    assert host.read("root/sub/b.txt") == b"beta"
    ok(api.write(fid, {"path": r + "/a-link", "content": "ALPHA"}))
    assert host.read("root/sub/a.txt") == b"ALPHA" and os.path.islink(host.path("root/a-link"))
    ok(api.write(fid, {"path": r + "/not-yet", "content": "made"}))
    assert host.read("root/sub/new.txt") == b"made"
    ok(api.upload(fid, files={"file": ("c.txt", b"gamma")}, data={"path": r + "/alias"}))
    assert host.read("root/sub/c.txt") == b"gamma"
    ok(api.remove(fid, r + "/alias/c.txt"))
    assert not host.exists("root/sub/c.txt")


def test_a_root_that_is_itself_a_link(api, db, host):
    host.mkdir("real/d")
    host.write("real/d/f.txt", "f")
    host.mkdir("other")
    host.write("other/secret", "s")
    host.symlink(host.path("real"), "rootlink")
    host.symlink("../other", "real/escape")
    fid = api.add_root(db, host.path("rootlink"))
    r = host.path("rootlink")
    ok(api.read(fid, r + "/d/f.txt"), "f")
    names = sorted(e["name"] for e in api.read_dir(fid, r)["data"])
    assert names == ["d", "escape"]
    ok(api.write(fid, {"path": r + "/d/g.txt", "content": "g"}))
    assert host.read("real/d/g.txt") == b"g"
    refused(api.read(fid, r + "/escape/secret"), OUTSIDE)
    refused(api.read_dir(fid, r + "/escape"), OUTSIDE)
    refused(api.write(fid, {"path": r + "/escape/secret", "content": "x"}), OUTSIDE)
    assert host.read("other/secret") == b"s"


def test_missing_paths_below_a_root_keep_their_failure_texts(api, db, host):
    host.mkdir("root")
    fid = api.add_root(db, host.path("root"))
    r = host.path("root")
    refused(api.read(fid, r + "/no/such"), "打开文件失败：file does not exist")
    refused(api.read_dir(fid, r + "/no/such"), "读取目录失败: file does not exist")
    refused(api.write(fid, {"path": r + "/no/such", "content": "x"}),
            "打开文件失败: file does not exist")
    refused(api.upload(fid, files={"file": ("a", b"a")}, data={"path": r + "/no/such"}),
            "创建文件失败: file does not exist")
    refused(api.remove(fid, r + "/no/such"), "打开文件失败: file does not exist")
    refused(api.remove(fid, r + "/nothing"), "打开文件失败: file does not exist")


def test_nul_bytes_are_refused_while_another_download_goes_on(api, db, host):
    size = 64 * 1024 * 1024
    block = os.urandom(1 << 20)
    digest = hashlib.sha256()
    with open(host.write("big.bin", b""), "wb") as f:
        for i in range(size >> 20):
            chunk = bytes([i & 0xFF]) + block[1:]
            f.write(chunk)
            digest.update(chunk)
    host.mkdir("root")
    fid = api.add_root(db, host.base)
    r = host.base
    before = snapshot(host.base)

    download = api.read_raw(fid, host.path("big.bin"), "1", stream=True)
    assert download.status_code == 200
    body = download.iter_content(1 << 16)
    got = hashlib.sha256()
    n = 0
    first = next(body)
    got.update(first)
    n += len(first)

    calls = [
        ("read", lambda: api.read(fid, r + "/big.bin\x00x")),
        ("download", lambda: api.read_raw(fid, r + "/\x00", "1").json()),
        ("list", lambda: api.read_dir(fid, r + "/root\x00")),
        ("write", lambda: api.write(fid, {"path": r + "/root/a\x00b", "content": "x"})),
        ("write json escape", lambda: requests.post(
            api.url(f"/{fid}/write"), headers={**api.headers, "Content-Type": "application/json"},
            data=json.dumps({"path": r + "/root/a\u0000b", "content": "x"}),
            timeout=TIMEOUT).json()),
        ("upload dir", lambda: upload_raw(api, fid, r + "/root\x00", "u.txt")),
        ("upload name", lambda: upload_raw(api, fid, r + "/root", "u\x00.txt")),
        ("remove", lambda: api.remove(fid, r + "/big.bin\x00")),
        ("save root", lambda: api.save_root({"name": "n", "machineId": api.machine_id,
                                             "path": r + "\x00/x"})),
    ]
    # The rest of the download waits on the host's shared channel meanwhile.
    for what, call in calls:
        assert call() == {"code": 400, "msg": BAD_PATH, "data": None}, what
    for chunk in body:
        got.update(chunk)
        n += len(chunk)
    assert n == size and got.hexdigest() == digest.hexdigest()
    assert snapshot(host.base) == before
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM t_machine_file")
        assert cur.fetchone()[0] == 1
    # The host's channel is whole: the next operation works.
    ok(api.read_dir(fid, host.path("root")), [])
