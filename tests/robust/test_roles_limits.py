"""A body the account's role may not send is not read: the refusal is decided from the
head, as for a missing token."""

import os

import pytest

from robustlib import add_account, add_host, base_config, login
from test_limits import MULTIPART, head, multipart_head, parse, timed_exchange

NO_PERMISSION = {"code": 403, "msg": "没有权限", "data": None}


@pytest.fixture
def svc(env, clean_tables, start_service):
    s = start_service(base_config(env))
    assert s.alive(), s.stderr()
    db = clean_tables
    viewer = add_account(db, "robust-viewer", "viewer-pass")
    with db.cursor() as cur:
        cur.execute("UPDATE t_account SET role = 'viewer' WHERE id = %s", (viewer,))
    s.machine_id = add_host(db, env)
    with db.cursor() as cur:
        cur.execute("INSERT INTO t_grant (account_id, kind, target_id) VALUES (%s, 'host', %s)",
                    (viewer, s.machine_id))
        cur.execute("INSERT INTO t_machine_file (name, machine_id, type, path) "
                    "VALUES ('r', %s, 1, '/tmp')", (s.machine_id,))
        s.file_id = cur.lastrowid
    s.token = login(s, "robust-viewer", "viewer-pass")
    s.spill_dir = os.path.join(s.dir, "data", "tmp")
    return s


@pytest.mark.parametrize("route,content_type,declared", [
    ("scripts", "application/json", 32 << 20),
    ("upload", MULTIPART, 1 << 30),
    ("machines", "application/json", 32 << 20),
])
def test_a_refused_role_is_answered_before_the_body(svc, route, content_type, declared):
    target = {"scripts": f"/api/machines/{svc.machine_id}/scripts",
              "upload": f"/api/machines/{svc.machine_id}/files/{svc.file_id}/upload",
              "machines": "/api/machines"}[route]
    start = multipart_head() if content_type == MULTIPART else b'{"Name": "x", '
    raw, closed, took = timed_exchange(
        svc.port, head(target, declared, content_type, svc.token) + start + b"\0" * 4096)
    assert raw, "no answer"
    status, headers, body = parse(raw)
    assert (status, body) == (200, NO_PERMISSION)
    assert headers.get("connection") == "close"
    assert closed and took < 3, took
    assert os.listdir(svc.spill_dir) == []
    assert svc.alive(), svc.stderr()
