"""A 100,000-row, 6-column SELECT through /api/dbs/:id/select and through the grid
route POST /api/dbs/:id/query against the same query through `mariadb --batch
--skip-column-names -e ... > /dev/null` on the same server; then a CSV export of ten
times as many rows (1,000,000) through GET /api/dbs/:id/export against `mariadb --batch
-e ... > file`.

Prints the best time of each, their ratios (service / client), the service's peak
resident memory before and after the queries and its growth during the exports.

Usage: select_bench.py ENV_JSON DEVOPS_BIN [ROWS] [RUNS]
"""

import json
import os
import secrets
import subprocess
import sys
import tempfile
import time

import pymysql
import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
from conftest import base_config, to_yaml, port_open  # noqa: E402

DB = "devops_bench_reg"
USER = "devops_bench_reg"
PASSWORD = secrets.token_hex(12)
QUERY = "SELECT id, name, amount, ratio, created, note FROM big"
EXPORT_QUERY = ("SELECT seq id, CONCAT('name-', seq) name, seq * 1000003 amount, seq / 7 ratio, "
                "'2024-01-01 00:00:00' + INTERVAL seq SECOND created, "
                "CONCAT('a note with \"quotes\", commas and 汉字 #', seq) note "
                "FROM seq_1_to_{rows}")


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def prepare(env, rows):
    root = pymysql.connect(unix_socket=env["mysql_root_socket"], user="root", autocommit=True)
    with root.cursor() as cur:
        cur.execute("SET SESSION max_recursive_iterations = 10000000")
        cur.execute(f"DROP DATABASE IF EXISTS {DB}")
        cur.execute(f"CREATE DATABASE {DB} CHARACTER SET utf8mb4")
        cur.execute(f"CREATE USER IF NOT EXISTS '{USER}'@'%%' IDENTIFIED BY '{PASSWORD}'")
        cur.execute(f"ALTER USER '{USER}'@'%%' IDENTIFIED BY '{PASSWORD}'")
        cur.execute(f"GRANT SELECT ON {DB}.* TO '{USER}'@'%%'")
        cur.execute(f"CREATE TABLE {DB}.big (id INT PRIMARY KEY, name VARCHAR(40), amount BIGINT,"
                    " ratio DOUBLE, created DATETIME, note VARCHAR(100)) ENGINE=InnoDB")
        cur.execute(f"INSERT INTO {DB}.big WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL "
                    f"SELECT n + 1 FROM s WHERE n < {rows}) SELECT n, CONCAT('name-', n), "
                    "n * 1000003, n / 7, '2024-01-01 00:00:00' + INTERVAL n SECOND, "
                    "CONCAT('a note with \"quotes\" and 汉字 #', n) FROM s")
    return root


def main():
    env_path, devops_bin = sys.argv[1], sys.argv[2]
    rows = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    with open(env_path) as f:
        env = json.load(f)
    root = prepare(env, rows)
    sysdb = pymysql.connect(host=env["mysql_host"], port=env["mysql_port"],
                            user=env["mysql_user"], password=env["mysql_password"],
                            database=env["mysql_db"], autocommit=True)
    with sysdb.cursor() as cur:
        cur.execute("DELETE FROM t_db WHERE name = 'bench'")
        cur.execute("DELETE FROM t_account WHERE username = 'bench'")
        cur.execute("INSERT INTO t_db (name, type, host, port, username, password, `database`) "
                    "VALUES ('bench', 'mysql', '127.0.0.1', %s, %s, %s, %s)",
                    (env["mysql_port"], USER, PASSWORD, DB))
        db_id = cur.lastrowid
        cur.execute("INSERT INTO t_account (username, password) VALUES ('bench', 'bench')")

    work = tempfile.mkdtemp(prefix="devops-dbs-bench-")
    conf = base_config(env)
    conf["db"] = {"max-rows": max(rows, 100000)}
    conf_path = os.path.join(work, "config.yml")
    with open(conf_path, "w") as f:
        f.write(to_yaml(conf))
    port = conf["server"]["port"]
    svc = subprocess.Popen([devops_bin, "-e", conf_path], cwd=work, stdout=subprocess.DEVNULL,
                           stderr=open(os.path.join(work, "stderr.txt"), "wb"))
    try:
        deadline = time.monotonic() + 20
        while not port_open(port) and time.monotonic() < deadline:
            time.sleep(0.05)
        url = f"http://127.0.0.1:{port}"
        token = requests.post(f"{url}/api/accounts/login",
                              json={"username": "bench", "password": "bench"},
                              timeout=10).json()["data"]["token"]
        session = requests.Session()
        session.headers["Authorization"] = token
        before = peak_kib(svc.pid)

        def via_service():
            started = time.perf_counter()
            r = session.get(f"{url}/api/dbs/{db_id}/select", params={"selectSql": QUERY},
                            timeout=120)
            body = r.content
            elapsed = time.perf_counter() - started
            head = body[:40]
            assert head.startswith(b'{"code":200,"msg":"success","data":[{'), head
            return elapsed, len(body)

        client_env = dict(os.environ, MYSQL_PWD=PASSWORD)

        def via_client():
            started = time.perf_counter()
            subprocess.run(["mariadb", "--batch", "--skip-column-names", "-h", "127.0.0.1",
                            "-P", str(env["mysql_port"]), "-u", USER, DB, "-e", QUERY],
                           stdout=subprocess.DEVNULL, check=True, env=client_env)
            return time.perf_counter() - started

        def via_grid():
            started = time.perf_counter()
            r = session.post(f"{url}/api/dbs/{db_id}/query",
                             json={"sql": QUERY, "maxRows": rows}, timeout=120)
            body = r.content
            elapsed = time.perf_counter() - started
            assert body.startswith(b'{"code":200,"msg":"success","data":{"columns":'), body[:80]
            assert b'"truncated":false' in body[-200:], body[-200:]
            return elapsed

        export_rows = rows * 10
        export_sql = EXPORT_QUERY.format(rows=export_rows)
        out_path = os.path.join(work, "client.tsv")

        def via_export():
            started = time.perf_counter()
            r = session.get(f"{url}/api/dbs/{db_id}/export", params={"sql": export_sql},
                            timeout=300, stream=True)
            assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/csv")
            lines = sum(chunk.count(b"\r\n") for chunk in r.iter_content(1 << 16))
            elapsed = time.perf_counter() - started
            assert lines == export_rows + 1, lines
            return elapsed

        def via_client_file():
            started = time.perf_counter()
            with open(out_path, "wb") as out:
                subprocess.run(["mariadb", "--batch", "-h", "127.0.0.1", "-P",
                                str(env["mysql_port"]), "-u", USER, DB, "-e", export_sql],
                               stdout=out, check=True, env=client_env)
            return time.perf_counter() - started

        via_service()  # warm the pool and the buffer pool
        via_client()
        via_grid()
        service_times, client_times, grid_times, size = [], [], [], 0
        for _ in range(runs):
            t, size = via_service()
            service_times.append(t)
            client_times.append(via_client())
            grid_times.append(via_grid())
        after = peak_kib(svc.pid)
        best_s, best_c, best_g = min(service_times), min(client_times), min(grid_times)
        print(f"rows                 {rows} x 6 columns, response {size / 1e6:.1f} MB")
        print(f"service (best of {runs})  {best_s * 1000:8.1f} ms")
        print(f"mariadb --batch      {best_c * 1000:8.1f} ms")
        print(f"ratio service/client {best_s / best_c:8.2f}  (target <= 2.0)")
        print(f"grid query (best of {runs}) {best_g * 1000:8.1f} ms")
        print(f"ratio grid/client    {best_g / best_c:8.2f}  (target <= 1.5)")
        print(f"service peak RSS     {before / 1024:.1f} MiB before, {after / 1024:.1f} MiB after")

        before_export = peak_kib(svc.pid)
        export_times, file_times = [], []
        for _ in range(runs):
            export_times.append(via_export())
            file_times.append(via_client_file())
        grown = (peak_kib(svc.pid) - before_export) / 1024
        best_e, best_f = min(export_times), min(file_times)
        print(f"export rows          {export_rows} x 6 columns as CSV")
        print(f"export (best of {runs})   {best_e * 1000:8.1f} ms")
        print(f"mariadb --batch > file {best_f * 1000:8.1f} ms")
        print(f"ratio export/client  {best_e / best_f:8.2f}  (target <= 1.5)")
        print(f"export peak RSS growth {grown:.1f} MiB  (target < 32)")
    finally:
        svc.terminate()
        svc.wait(timeout=10)
        with root.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS {DB}")
        with sysdb.cursor() as cur:
            cur.execute("DELETE FROM t_db WHERE name = 'bench'")
            cur.execute("DELETE FROM t_account WHERE username = 'bench'")


if __name__ == "__main__":
    main()
