"""Roles and grants against the real service, database and sshd: who may call which
route, what lists show, and that the ids of hosts and databases not granted answer
exactly as ids that have no row."""

import json
import os
import shutil
import tempfile
import time

import pytest
import requests
import websocket

from conftest import base_config

TIMEOUT = 20
NO_PERMISSION = {"code": 403, "msg": "没有权限", "data": None}
TOKEN_ERROR = {"code": 501, "msg": "token error", "data": None}
MISSING = 999999

ROLES = {
    "admin": "admin",
    "op": "operator",
    "op2": "operator",
    "viewer": "viewer",
    "off": "operator",
}


class World:
    """Two hosts (h1 granted to op and viewer, h2 to nobody), a root, a script and a
    terminal session on each, two registered databases (d1 granted likewise), and a
    token per account."""

    def __init__(self, svc, db, env, root):
        self.svc = svc
        self.db = db
        self.root = root
        self.ids = {}
        self.tokens = {}
        with db.cursor() as cur:
            for name, role in ROLES.items():
                cur.execute("INSERT INTO t_account (username, password, role) VALUES (%s, %s, %s)",
                            (name, name + "-password", role))
                self.ids[name] = cur.lastrowid
            for h in ("h1", "h2"):
                cur.execute("INSERT INTO t_machine (name, ip, username, password, port) "
                            "VALUES (%s, %s, %s, %s, %s)",
                            (h, env["ssh_host"], env["ssh_user"], env["ssh_password"],
                             env["ssh_port"]))
                self.ids[h] = cur.lastrowid
                cur.execute("INSERT INTO t_machine_file (name, machine_id, type, path) "
                            "VALUES (%s, %s, 1, %s)", (h + "-root", self.ids[h], root))
                self.ids["f" + h[1]] = cur.lastrowid
                for tag in ("s", "x"):
                    cur.execute("INSERT INTO t_machine_script (name, machine_id, type, script) "
                                "VALUES (%s, %s, 1, 'echo hi')", (tag + h, self.ids[h]))
                    self.ids[tag + h[1]] = cur.lastrowid
                cur.execute("INSERT INTO t_terminal_session (machine_id, machine_name, account_id,"
                            " account_name, start_time) VALUES (%s, %s, %s, 'admin', NOW())",
                            (self.ids[h], h, self.ids["admin"]))
                self.ids["t" + h[1]] = cur.lastrowid
                cur.execute("INSERT INTO t_script_run (kind, script_id, script_name, machine_id,"
                            " machine_name, account_id, account_name, start_time, end_time,"
                            " exit_status, script, output) VALUES ('run', %s, %s, %s, %s, %s,"
                            " 'admin', NOW(), NOW(), 0, 'echo hi', 'hi\n')",
                            (self.ids["s" + h[1]], "s" + h, self.ids[h], h, self.ids["admin"]))
                self.ids["r" + h[1]] = cur.lastrowid
            for d in ("d1", "d2"):
                cur.execute("INSERT INTO t_db (name, type, host, port, username, password, "
                            "`database`) VALUES (%s, 'mysql', '127.0.0.1', %s, %s, %s, %s)",
                            (d, env["mysql_port"], env["mysql_user"], env["mysql_password"],
                             env["mysql_db"]))
                self.ids[d] = cur.lastrowid
            for who in ("op", "viewer"):
                cur.execute("INSERT INTO t_grant (account_id, kind, target_id) VALUES "
                            "(%s, 'host', %s), (%s, 'db', %s)",
                            (self.ids[who], self.ids["h1"], self.ids[who], self.ids["d1"]))
        for name in ROLES:
            self.tokens[name] = self.login(name)
        # Disabled after its token was issued: the token must stop working at once.
        r = self.call("admin", "POST", "/admin/accounts",
                      {"id": self.ids["off"], "enabled": False})
        assert r == {"code": 200, "msg": "success", "data": None}, r

    def login(self, name, password=None):
        r = requests.post(f"{self.svc.url}/api/accounts/login",
                          json={"username": name, "password": password or name + "-password"},
                          timeout=TIMEOUT)
        body = r.json()
        assert body["code"] == 200, body
        return body["data"]["token"]

    def call(self, who, method, path, body=None, files=None, token=None):
        headers = {"Authorization": token if token is not None else self.tokens[who]}
        if files:
            kw = {"files": files, "data": body}
        else:
            kw = {"json": body} if body is not None else {}
        r = requests.request(method, f"{self.svc.url}/api{path}", headers=headers,
                             timeout=TIMEOUT, **kw)
        ctype = r.headers.get("content-type", "")
        if ctype.startswith("application/json"):
            return r.json()
        return {"status": r.status_code, "bytes": r.content}


@pytest.fixture
def world(env, clean_tables, start_service):
    with clean_tables.cursor() as cur:
        cur.execute("TRUNCATE TABLE t_terminal_session")
        cur.execute("TRUNCATE TABLE t_script_run")
    # Where the sshd's user can read and write.
    root = tempfile.mkdtemp(prefix="devops-roles-", dir="/tmp")
    os.chmod(root, 0o777)
    with open(os.path.join(root, "a.txt"), "w") as f:
        f.write("hello")
    os.chmod(os.path.join(root, "a.txt"), 0o666)
    config = base_config(env)
    config["server"]["cache-check-ms"] = 300
    svc = start_service(config)
    yield World(svc, clean_tables, env, root)
    shutil.rmtree(root, ignore_errors=True)


# What each route needs: "any" (every account), "read" (viewer and operator on a
# granted target), "use" (operator on a granted target), "admin".
# Paths name the target by placeholder: {m} host, {f} root, {s} script, {x} a script
# only deleted, {t} terminal session, {r} script run, {d} database.
ROUTES = [
    ("GET", "/accounts", None, "any"),
    ("GET", "/accounts/me", None, "any"),
    ("POST", "/accounts/password", {"old": "wrong", "new": "0123456789"}, "any"),
    ("GET", "/machines", None, "any"),
    ("GET", "/dbs", None, "any"),
    ("GET", "/terminal-sessions", None, "any"),
    ("GET", "/script-runs", None, "any"),
    ("GET", "/script-batches/{missing}", None, "any"),
    ("POST", "/script-batches/{missing}/cancel", None, "any"),
    ("GET", "/machines/{m}/top", None, "read"),
    ("GET", "/machines/{m}/host-key", None, "read"),
    ("GET", "/machines/{m}/files", None, "read"),
    ("GET", "/machines/{m}/files/{f}/read?path={root}/a.txt", None, "read"),
    ("GET", "/machines/{m}/files/{f}/read?path={root}/a.txt&type=1", None, "read"),
    ("GET", "/machines/{m}/files/{f}/read-dir?path={root}/", None, "read"),
    ("GET", "/machines/{m}/files/{f}/stat?path={root}/a.txt", None, "read"),
    ("GET", "/machines/{m}/scripts", None, "read"),
    ("GET", "/terminal-sessions/{t}/recording", None, "read"),
    ("GET", "/script-runs/{r}", None, "read"),
    ("GET", "/dbs/{d}/select?selectSql=SELECT%201", None, "read"),
    ("GET", "/dbs/{d}/t-metadata", None, "read"),
    ("GET", "/dbs/{d}/c-metadata?tableName=t_account", None, "read"),
    ("GET", "/dbs/{d}/hint-tables", None, "read"),
    ("GET", "/dbs/{d}/sql", None, "read"),
    ("POST", "/dbs/{d}/query", {"sql": "SELECT 1"}, "read"),
    ("POST", "/dbs/{d}/query/q-none/cancel", None, "read"),
    ("GET", "/dbs/{d}/export?sql=SELECT%201", None, "read"),
    ("POST", "/machines/{m}/files/{f}/write", {"path": "{root}/w.txt", "content": "x"}, "use"),
    ("POST", "/machines/{m}/files/{f}/upload", "upload", "use"),
    ("POST", "/machines/{m}/files/{f}/mkdir", {"path": "{root}/newdir"}, "use"),
    ("POST", "/machines/{m}/files/{f}/rename", {"path": "{root}/w.txt", "newPath": "{root}/w2.txt"}, "use"),
    ("DELETE", "/machines/{m}/files/{f}/remove?path={root}/w2.txt", None, "use"),
    ("POST", "/machines/{m}/scripts", {"name": "n", "machineId": "{m}", "script": "echo"}, "use"),
    ("GET", "/machines/{m}/scripts/{s}/run", None, "use"),
    ("POST", "/scripts/{s}/batch", {"machineIds": ["{m}"]}, "use"),
    ("DELETE", "/machines/{m}/scripts/{x}", None, "use"),
    ("POST", "/dbs/{d}/sql", {"sql": "SELECT 2"}, "use"),
    ("POST", "/machines", {}, "admin"),
    ("DELETE", "/machines/{m}/host-key", None, "admin"),
    ("GET", "/machines/{m}/credential", None, "admin"),
    ("POST", "/machines/{m}/keypair", None, "admin"),
    ("POST", "/machines/{m}/credential/test", None, "admin"),
    ("DELETE", "/machines/{m}", None, "admin"),
    ("POST", "/machines/{m}/files", {}, "admin"),
    ("DELETE", "/machines/{m}/files/{f}", None, "admin"),
    ("POST", "/dbs", {}, "admin"),
    ("GET", "/dbs/{d}", None, "admin"),
    ("DELETE", "/dbs/{d}", None, "admin"),
    ("GET", "/admin/accounts", None, "admin"),
    ("POST", "/admin/accounts", {}, "admin"),
    ("DELETE", "/admin/accounts/{missing}", None, "admin"),
    ("GET", "/admin/host-groups", None, "admin"),
    ("POST", "/admin/host-groups", {}, "admin"),
    ("DELETE", "/admin/host-groups/{missing}", None, "admin"),
    ("GET", "/admin/grants", None, "admin"),
    ("POST", "/admin/grants", {}, "admin"),
    ("DELETE", "/admin/grants/{missing}", None, "admin"),
    ("GET", "/admin/audit", None, "admin"),
]

# Routes that change or remove their target: the admin's call goes to ids with no row.
DESTRUCTIVE = ("DELETE", "/keypair", "/credential/test")


def targets(w, host):
    """The placeholders for a host's things ("1", "2") or for ids with no row (None)."""
    if host is None:
        return {**{k: MISSING for k in ("m", "f", "s", "x", "t", "r", "d", "missing")},
                "root": w.root}
    return {"m": w.ids["h" + host], "f": w.ids["f" + host], "s": w.ids["s" + host],
            "x": w.ids["x" + host], "t": w.ids["t" + host], "r": w.ids["r" + host],
            "d": w.ids["d" + host],
            "missing": MISSING, "root": w.root}


def fill(value, t):
    if isinstance(value, str):
        out = value.format(**t)
        return int(out) if value in ("{m}", "{f}", "{s}", "{d}") else out
    if isinstance(value, dict):
        return {k: fill(v, t) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, t) for v in value]
    return value


def request(w, who, route, t):
    method, path, body, _ = route
    if body == "upload":
        return w.call(who, method, fill(path, t), {"path": t["root"] + "/"},
                      files={"file": ("u.txt", b"uploaded")})
    return w.call(who, method, fill(path, t), fill(body, t))


def refused(answer):
    return answer in (NO_PERMISSION, TOKEN_ERROR)


# Routes whose call here fails for every caller (no such query, no recording, a wrong
# old password): only the refusal is checked.
FAIL_FOR_ALL = ("/query/q-none/cancel", "/recording", "/accounts/password",
                "/script-batches/{missing}", "/script-batches/{missing}/cancel")


def succeeded(route, answer):
    if any(route[1].endswith(f) for f in FAIL_FOR_ALL):
        return not refused(answer)
    return answer.get("code") == 200 or answer.get("status") == 200


def test_every_route_by_role_and_grant(world):
    w = world
    granted, ungranted, missing = targets(w, "1"), targets(w, "2"), targets(w, None)
    wrong = []

    def expect(ok, route, who, what):
        if not ok:
            wrong.append(f"{route[0]} {route[1]} as {who}: {what}")

    for route in ROUTES:
        method, path, _, need = route
        # An operator without the grant: the same answer as for ids with no row. Asked
        # first, while every row still exists.
        if need in ("read", "use"):
            hidden = request(w, "op2", route, ungranted)
            absent = request(w, "op2", route, missing)
            expect(hidden == absent and not refused(hidden), route, "op2",
                   f"{hidden} vs {absent}")
        elif need == "admin":
            a = request(w, "op2", route, ungranted)
            expect(a == NO_PERMISSION, route, "op2", a)
        else:
            a = request(w, "op2", route, ungranted)
            expect(not refused(a), route, "op2", a)

        a = request(w, "off", route, granted)
        expect(a == TOKEN_ERROR, route, "off", a)

        a = request(w, "viewer", route, granted)
        if need in ("use", "admin"):
            expect(a == NO_PERMISSION, route, "viewer", a)
        else:
            expect(succeeded(route, a), route, "viewer", a)

        a = request(w, "op", route, granted)
        if need == "admin":
            expect(a == NO_PERMISSION, route, "op", a)
        else:
            expect(succeeded(route, a), route, "op", a)

        destructive = any(d in method or path.endswith(d) for d in DESTRUCTIVE)
        a = request(w, "admin", route, missing if destructive else granted)
        expect(not refused(a), route, "admin", a)
    assert not wrong, "\n".join(wrong)


def steady(answer):
    """The answer without what changes from one call to the next (timings, query ids)."""
    data = answer.get("data")
    if isinstance(data, dict):
        return {**answer, "data": {k: v for k, v in data.items()
                                   if k not in ("elapsedMs", "queryId")}}
    return answer


def test_granted_reads_answer_as_for_an_admin(world):
    w = world
    t = targets(w, "1")
    for route in [r for r in ROUTES if r[3] == "read" and "cancel" not in r[1]]:
        for who in ("op", "viewer"):
            got, want = request(w, who, route, t), request(w, "admin", route, t)
            if "top" in route[1]:
                # The host's load moves between the two calls.
                assert got.get("code") == want.get("code") == 200, (got, want)
                continue
            assert steady(got) == steady(want), (route, who)


def test_lists_show_only_granted_rows_with_their_totals(world):
    w = world
    page = lambda who, path: w.call(who, "GET", path)["data"]  # noqa: E731
    for who, hosts, dbs, sessions in [
        ("admin", {"h1", "h2"}, {"d1", "d2"}, 2),
        ("op", {"h1"}, {"d1"}, 1),
        ("viewer", {"h1"}, {"d1"}, 1),
        ("op2", set(), set(), 0),
    ]:
        machines = page(who, "/machines?pageSize=50")
        assert {m["name"] for m in machines["list"]} == hosts, who
        assert machines["total"] == len(hosts), who
        regs = page(who, "/dbs?pageSize=50")
        assert {d["name"] for d in regs["list"]} == dbs, who
        assert regs["total"] == len(dbs), who
        s = page(who, "/terminal-sessions?pageSize=50")
        assert s["total"] == sessions and len(s["list"]) == sessions, who
    # A page past the granted rows is empty, its total still the granted count.
    beyond = page("op", "/machines?pageNum=2&pageSize=1")
    assert beyond == {"total": 1, "list": []}


def test_host_group_grant_and_revocation_take_effect_at_once(world):
    w = world
    top = f"/machines/{w.ids['h2']}/files"
    hidden = w.call("op", "GET", top)
    assert hidden["data"] == {"total": 0, "list": []}
    g = w.call("admin", "POST", "/admin/host-groups", {"name": "team", "machineIds": [w.ids["h2"]]})
    assert g["code"] == 200, g
    group_id = g["data"]["id"]
    r = w.call("admin", "POST", "/admin/grants",
               {"accountId": w.ids["op"], "kind": "group", "targetId": group_id})
    assert r["code"] == 200, r
    shown = w.call("op", "GET", top)["data"]
    assert shown["total"] == 1 and shown["list"][0]["name"] == "h2-root"
    # The group emptied: the host is hidden again for the next request.
    r = w.call("admin", "POST", "/admin/host-groups", {"id": group_id, "name": "team",
                                                       "machineIds": []})
    assert r["code"] == 200, r
    assert w.call("op", "GET", top) == hidden


def test_a_change_made_elsewhere_shows_within_the_recheck_interval(world):
    w = world
    path = f"/dbs/{w.ids['d2']}/sql"
    before = w.call("op", "GET", path)
    with w.db.cursor() as cur:  # as another replica would write it
        cur.execute("INSERT INTO t_grant (account_id, kind, target_id) VALUES (%s, 'db', %s)",
                    (w.ids["op"], w.ids["d2"]))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and w.call("op", "GET", path) == before:
        time.sleep(0.05)
    assert w.call("admin", "GET", path) == w.call("op", "GET", path)
    with w.db.cursor() as cur:
        cur.execute("UPDATE t_account SET disabled = 1 WHERE id = %s", (w.ids["op"],))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and w.call("op", "GET", path) != TOKEN_ERROR:
        time.sleep(0.05)
    assert w.call("op", "GET", path) == TOKEN_ERROR


def ws_first(w, who, machine_id):
    url = (f"ws://127.0.0.1:{w.svc.port}/api/machines/{machine_id}/terminal"
           f"?token={w.tokens[who]}")
    ws = websocket.create_connection(url, timeout=TIMEOUT)
    try:
        if who == "op" or who == "admin":
            ws.send(json.dumps({"type": "cmd", "msg": "echo RB''AC-OK\r"}))
            seen = ""
            deadline = time.monotonic() + TIMEOUT
            while "RBAC-OK" not in seen and time.monotonic() < deadline:
                seen += ws.recv()
            return "shell" if "RBAC-OK" in seen else seen
        return ws.recv()
    finally:
        ws.close()


@pytest.mark.parametrize("who,host,want", [
    ("admin", "h2", "shell"),
    ("op", "h1", "shell"),
    ("viewer", "h1", "没有权限"),
    ("off", "h1", "没有权限"),
    ("op2", "h2", "missing"),
])
def test_terminal_by_role(world, who, host, want):
    got = ws_first(world, who, world.ids[host])
    if want == "missing":
        want = ws_first(world, who, MISSING)
        assert want != "没有权限"
    assert got == want


def test_refusals_are_logged_with_the_account(world):
    w = world
    path = f"/machines/{w.ids['h1']}/credential"
    assert w.call("viewer", "GET", path) == NO_PERMISSION
    want = f"uid={w.ids['viewer']}"
    deadline = time.monotonic() + 5
    entry = None
    while entry is None and time.monotonic() < deadline:
        lines = w.svc.stderr().split("\n")
        for k, line in enumerate(lines):
            if f"[{want}] [uname=viewer] [GET=/api{path}]" in line:
                entry = "\n".join(lines[k:k + 2])
        time.sleep(0.05)
    assert entry is not None, w.svc.stderr()[-3000:]
    assert "[ERROR]" in entry and "errCode: 403, errMsg: 没有权限" in entry, entry


def test_shared_scripts_are_listed_and_run_but_kept_by_admins(world):
    w = world
    shared = 9999999
    with w.db.cursor() as cur:
        cur.execute("INSERT INTO t_machine_script (name, machine_id, type, script) "
                    "VALUES ('everyone', %s, 1, 'echo shared')", (shared,))
        sid = cur.lastrowid
    listed = w.call("admin", "GET", f"/machines/{shared}/scripts")
    assert listed["data"]["total"] == 1
    for who in ("op", "viewer", "op2"):
        assert w.call(who, "GET", f"/machines/{shared}/scripts") == listed, who
    run = f"/machines/{w.ids['h1']}/scripts/{sid}/run"
    assert w.call("op", "GET", run) == {"code": 200, "msg": "success", "data": "shared\n"}
    assert w.call("viewer", "GET", run) == NO_PERMISSION
    assert w.call("op", "DELETE", f"/machines/{w.ids['h1']}/scripts/{sid}") == NO_PERMISSION
    assert w.call("op", "POST", f"/machines/{w.ids['h1']}/scripts",
                  {"id": sid, "name": "x", "machineId": w.ids["h1"], "script": "x"}) == \
        NO_PERMISSION
    assert w.call("op", "POST", f"/machines/{w.ids['h1']}/scripts",
                  {"name": "x", "machineId": shared, "script": "x"}) == NO_PERMISSION
    # Another team's host named in the body is a host that does not exist.
    assert w.call("op", "POST", f"/machines/{w.ids['h1']}/scripts",
                  {"name": "x", "machineId": w.ids["h2"], "script": "x"}) == \
        w.call("op", "POST", f"/machines/{w.ids['h1']}/scripts",
               {"name": "x", "machineId": MISSING, "script": "x"})
    with w.db.cursor() as cur:
        cur.execute("SELECT name, machine_id FROM t_machine_script WHERE id = %s", (sid,))
        assert cur.fetchone() == ("everyone", shared)
        cur.execute("SELECT count(*) FROM t_machine_script WHERE name = 'x'")
        assert cur.fetchone() == (0,)
