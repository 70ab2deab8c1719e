"""Startup of the service: command line, configuration file, database, router, banner."""

import datetime
import os
import re
import secrets
import socket

import pytest
import requests

from conftest import base_config, free_port, run_binary, to_yaml

LINE = re.compile(
    r"(?P<time>\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) "
    r"\[(?P<level>PANIC|FATAL|ERROR|WARNING|INFO)\] "
    r"\[(?P<file>[^\]:]+):(?P<line>\d+)\] : (?P<msg>.*)")

USAGE = ("Usage of devops:\n  -e string\n    \t配置文件路径，默认为可执行文件目录 "
         "(default \"./config.yml\")\n")

WAIT_S = 20


def log_lines(text):
    """Every line of the service's standard error, parsed by the log layout."""
    entries = []
    for raw in text.splitlines():
        m = LINE.fullmatch(raw)
        assert m, f"not a log line: {raw!r}\nin:\n{text}"
        entries.append(m.groupdict())
    return entries


def check_caller(entry):
    # Full source path for the severe levels, base name otherwise.
    if entry["level"] in ("PANIC", "FATAL", "ERROR"):
        assert entry["file"].startswith("/") and entry["file"].endswith(".cpp"), entry
    else:
        assert "/" not in entry["file"] and entry["file"].endswith(".cpp"), entry


def check_time(entry):
    stamp = datetime.datetime.strptime(entry["time"], "%Y-%m-%d %H:%M:%S.%f")
    assert abs((datetime.datetime.now() - stamp).total_seconds()) < 120, entry


def ended(svc):
    """Status of a service that must end by itself, and its parsed log lines."""
    status = svc.wait(WAIT_S)
    entries = log_lines(svc.stderr())
    for e in entries:
        check_caller(e)
        check_time(e)
    return status, entries


def panic_of(entries):
    panics = [e for e in entries if e["level"] == "PANIC"]
    assert len(panics) == 1 and panics[0] is entries[-1], entries
    return panics[0]["msg"]


def write_config(dir, config, name="config.yml"):
    path = os.path.join(dir, name)
    with open(path, "w") as f:
        f.write(config if isinstance(config, str) else to_yaml(config))
    return path


# ---------------------------------------------------------------- command line


def test_help_prints_usage_and_exits_zero(devops_bin, tmp_path):
    p = run_binary(devops_bin, ["-h"], cwd=tmp_path)
    assert p.returncode == 0
    assert p.stdout + p.stderr == USAGE


@pytest.mark.parametrize("args,error", [
    (["-x"], "flag provided but not defined: -x"),
    (["-e"], "flag needs an argument: -e"),
])
def test_bad_option_prints_error_and_usage(devops_bin, tmp_path, args, error):
    p = run_binary(devops_bin, args, cwd=tmp_path)
    assert p.returncode == 2
    assert p.stderr == error + "\n" + USAGE


# ---------------------------------------------------------------- configuration file


def test_missing_file_names_absolute_path(devops_bin, tmp_path):
    p = run_binary(devops_bin, ["-e", "sub/../nope.yml"], cwd=tmp_path)
    path = str(tmp_path / "nope.yml")
    assert p.returncode == 2
    assert p.stderr == f"读取配置文件[{path}]失败: open {path}: no such file or directory\n"
    assert p.stdout == ""


def test_missing_default_file(devops_bin, tmp_path):
    p = run_binary(devops_bin, [], cwd=tmp_path)
    path = str(tmp_path / "config.yml")
    assert p.returncode == 2
    assert p.stderr == f"读取配置文件[{path}]失败: open {path}: no such file or directory\n"


@pytest.mark.parametrize("text,reason", [
    ("server:\n  port: [1\n", None),
    ("server:\n  port: '8888'\n", "line 2: cannot unmarshal !!str `8888` into int64 at server.port"),
    ("server:\n  cors: maybe\n", "line 2: cannot unmarshal !!str `maybe` into bool at server.cors"),
    ("mysql: [a, b]\n", "line 1: cannot unmarshal !!seq into mapping at mysql"),
])
def test_undecodable_file(devops_bin, tmp_path, text, reason):
    path = write_config(str(tmp_path), text, "bad.yml")
    p = run_binary(devops_bin, ["-e", "bad.yml"], cwd=tmp_path)
    assert p.returncode == 2
    prefix = f"读取配置文件[{path}]失败: 无法解析 [{path}] -- "
    assert p.stderr.startswith(prefix), p.stderr
    assert p.stderr.endswith("\n") and p.stderr.count("\n") == 1
    if reason:
        assert p.stderr == prefix + reason + "\n"


def test_quoted_port_fails_before_anything_listens(env, start_service):
    config = base_config(env)
    port = config["server"]["port"]
    config["server"]["port"] = str(port)
    svc = start_service(config)
    assert svc.wait(WAIT_S) == 2
    assert "cannot unmarshal !!str" in svc.stderr()
    assert "连接mysql" not in svc.stderr()


def test_default_file_in_working_directory(env, start_service):
    svc = start_service(base_config(env), config_flag=False)
    assert svc.alive(), svc.stderr()
    assert requests.get(svc.url + "/api/no-such-route", timeout=5).status_code == 404


def test_default_file_in_working_directory_named_absolutely(env, start_service):
    svc = start_service("server: [\n", config_flag=False)
    assert svc.wait(WAIT_S) == 2
    assert svc.stderr().startswith(f"读取配置文件[{svc.config_path}]失败: 无法解析 "
                                   f"[{svc.config_path}] -- ")


# ---------------------------------------------------------------- system database


def without(config, section, key=None):
    if key is None:
        del config[section]
    else:
        config[section][key] = ""
    return config


@pytest.mark.parametrize("change", [
    lambda c: without(c, "mysql"),
    lambda c: without(c, "mysql", "db-name"),
    lambda c: "",
])
def test_no_database_configured(env, start_service, change):
    svc = start_service(change(base_config(env)), port=0)
    status, entries = ended(svc)
    assert status == 2
    assert panic_of(entries) == "未找到数据库配置信息"
    assert len(entries) == 1


@pytest.mark.parametrize("kind", ["unreachable", "wrong password", "unknown database"])
def test_database_cannot_be_opened(env, start_service, kind):
    config = base_config(env)
    secret = "s3cr3t-" + secrets.token_hex(8)
    mysql = config["mysql"]
    mysql["password"] = secret
    if kind == "unreachable":
        mysql["host"] = f"127.0.0.1:{free_port()}"
    elif kind == "unknown database":
        mysql["password"] = env["mysql_password"]
        mysql["db-name"] = "no_such_db_" + secrets.token_hex(4)
        secret = env["mysql_password"]
    svc = start_service(config)
    status, entries = ended(svc)
    assert status == 2
    assert secret not in svc.stderr() and secret not in svc.stdout()
    assert entries[0]["level"] == "INFO"
    assert entries[0]["msg"] == f"连接mysql [{mysql['host']}]"
    msg = panic_of(entries)
    assert msg.startswith(f"连接mysql失败! [{mysql['host']}: ") and msg.endswith("]"), msg
    assert len(msg) > len(f"连接mysql失败! [{mysql['host']}: ]")
    assert not port_listening(config["server"]["port"])


def port_listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def test_unknown_connection_parameter_warns_once(env, start_service):
    config = base_config(env)
    config["mysql"]["config"] += "&frobnicate=1&frobnicate=2"
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    warnings = [e for e in log_lines(svc.stderr()) if e["level"] == "WARNING"]
    assert [w["msg"] for w in warnings if "frobnicate" in w["msg"]] == [
        "忽略未知的mysql连接参数 [frobnicate]"]


# ---------------------------------------------------------------- server section


@pytest.mark.parametrize("change,message", [
    (lambda c: without(c, "server"), "未找到服务配置信息"),
    (lambda c: without(c, "server", "jwt-key"), "未配置jwt-key"),
    (lambda c: c["server"].update({"port": 0}), "端口配置无效: 0"),
    (lambda c: c["server"].update({"port": 70000}), "端口配置无效: 70000"),
    (lambda c: c.setdefault("db", {}).update({"max-rows": 0}), "max-rows配置无效: 0"),
    (lambda c: c["server"].update({"model": "prod"}), "prod"),
    (lambda c: c["server"].update({"static": [{"relative-path": "/a/:x", "root": "."}]}),
     "/a/:x"),
    (lambda c: c["server"].update({"static-file": [{"relative-path": "/f*", "filepath": "x"}]}),
     "/f*"),
    (lambda c: c.update({"ssh": {"keepalive-seconds": 0}}), "keepalive-seconds配置无效: 0"),
    (lambda c: c.update({"ssh": {"keepalive-seconds": -5}}), "keepalive-seconds配置无效: -5"),
    (lambda c: c["server"].update({"cache-check-ms": 0}), "cache-check-ms配置无效: 0"),
    (lambda c: c["server"].update({"cache-check-ms": -1}), "cache-check-ms配置无效: -1"),
    (lambda c: c["mysql"].update({"conn-max-idle-seconds": -1}),
     "conn-max-idle-seconds配置无效: -1"),
])
def test_server_settings_refused(env, start_service, change, message):
    config = base_config(env)
    port = config["server"]["port"]
    change(config)
    svc = start_service(config, port=port)
    status, entries = ended(svc)
    assert status == 2
    panic = panic_of(entries)
    assert message in panic
    if message.startswith(("未", "端口")):
        assert panic == message
    assert not port_listening(port)


def test_port_in_use(env, start_service):
    config = base_config(env)
    port = config["server"]["port"]
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.listen(1)
        svc = start_service(config)
        status, entries = ended(svc)
    assert status == 2
    assert panic_of(entries).startswith(f"监听端口失败: {port}")


# ---------------------------------------------------------------- serving


@pytest.mark.parametrize("app,banner", [
    ({"name": "devops", "version": "1.2.3"}, "[devops:1.2.3]- Listening and serving HTTP on :{}"),
    (None, "Listening and serving HTTP on :{}"),
])
def test_banner(env, start_service, app, banner):
    config = base_config(env)
    if app is None:
        del config["app"]
    else:
        config["app"] = app
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    entries = log_lines(svc.stderr())
    for e in entries:
        check_caller(e)
        check_time(e)
    infos = [e["msg"] for e in entries if e["level"] == "INFO"]
    assert infos[0] == f"连接mysql [{config['mysql']['host']}]"
    assert infos[-1] == banner.format(svc.port)
    r = requests.get(svc.url + "/api/no-such-route", timeout=5)
    assert (r.status_code, r.text) == (404, "404 page not found")


def test_redis_section_and_service_settings_accepted(env, start_service, tmp_path):
    config = base_config(env)
    config["redis"] = {"host": "127.0.0.1", "port": 6379, "password": "", "db": 0}
    config["mysql"]["log-mode"] = True
    config["server"]["max-body-bytes"] = 1 << 20
    config["server"]["data-dir"] = str(tmp_path / "data")
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    assert not [e for e in log_lines(svc.stderr()) if e["level"] != "INFO"]


def test_short_signing_key_warns(env, start_service):
    config = base_config(env)
    config["server"]["jwt-key"] = "short-key"
    svc = start_service(config)
    assert svc.alive(), svc.stderr()
    warnings = [e for e in log_lines(svc.stderr()) if e["level"] == "WARNING"]
    assert len(warnings) == 1 and "jwt-key" in warnings[0]["msg"]
    assert "short-key" not in svc.stderr()
