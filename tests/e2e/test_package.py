"""The Debian package and its systemd unit: built by scripts/package, read back with
dpkg-deb and checked with systemd-analyze."""

import os
import re
import shutil
import subprocess

import pytest
import yaml

from conftest import REPO

UNIT = os.path.join(REPO, "packaging", "devops.service")

# Every path the package must hold.
PACKAGED = [
    "./usr/bin/devops",
    "./usr/bin/devops-admin",
    "./usr/share/devops/web/index.html",
    "./usr/share/devops/sql/schema.sql",
    "./usr/share/devops/sql/migrations/0001_schema_version.sql",
    "./usr/share/devops/machine/shell/monitor.sh",
    "./usr/share/devops/machine/shell/system_info.sh",
    "./etc/devops/config.yml",
    "./lib/systemd/system/devops.service",
]


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """(path of the .deb, directory it was unpacked into)."""
    if shutil.which("dpkg-deb") is None or shutil.which("cpack") is None:
        pytest.skip("dpkg-deb or cpack is not installed")
    bin = os.environ.get("DEVOPS_BIN") or os.path.join(REPO, "build", "devops")
    env = dict(os.environ, DEVOPS_BUILD_DIR=os.path.dirname(os.path.abspath(bin)))
    p = subprocess.run([os.path.join(REPO, "scripts", "package")], capture_output=True,
                       text=True, env=env, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr
    deb = re.search(r"^\[package\] (/\S+_amd64\.deb)$", p.stdout, re.M).group(1)
    assert re.fullmatch(r"devops_\d+\.\d+\.\d+_amd64\.deb", os.path.basename(deb)), deb
    root = str(tmp_path_factory.mktemp("deb-root"))
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    control = str(tmp_path_factory.mktemp("deb-control"))
    subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
    return deb, root, control


def contents(deb):
    """path -> (mode string, owner) as dpkg-deb --contents lists them."""
    out = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True, text=True,
                         check=True).stdout
    listed = {}
    for line in out.splitlines():
        fields = line.split()
        listed[fields[5]] = (fields[0], fields[1])
    return listed


def test_the_package_holds_the_listed_files(package):
    deb, _, _ = package
    listed = contents(deb)
    missing = [p for p in PACKAGED if p not in listed]
    assert missing == []
    for binary in ("./usr/bin/devops", "./usr/bin/devops-admin"):
        assert listed[binary][0] == "-rwxr-xr-x", binary
    # It holds the database password and the signing key once filled in.
    assert listed["./etc/devops/config.yml"][0] == "-rw-r-----"
    assert not any(p.startswith("./var/") for p in listed), "state belongs to the unit"


def test_the_configuration_is_a_conffile_and_postinst_creates_the_account(package):
    _, _, control = package
    with open(os.path.join(control, "conffiles")) as f:
        assert f.read().split() == ["/etc/devops/config.yml"]
    postinst = os.path.join(control, "postinst")
    assert os.access(postinst, os.X_OK)
    text = open(postinst).read()
    assert re.search(r"adduser --system .*devops", text)
    assert "install -d -o devops -g devops -m 0700 /var/lib/devops" in text
    p = subprocess.run(["sh", "-n", postinst], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    control_text = open(os.path.join(control, "control")).read()
    assert re.search(r"^Depends: .*adduser.*libmariadb3", control_text, re.M), control_text


# The packaged configuration points at the packaged files, not at a working directory.
def test_the_packaged_configuration_names_installed_paths(package):
    _, root, _ = package
    with open(os.path.join(root, "etc/devops/config.yml")) as f:
        config = yaml.safe_load(f)
    server = config["server"]
    assert server["jwt-key"] == "", "a shipped signing key would be everybody's"
    assert server["data-dir"] == "/var/lib/devops"
    cases = [
        (server["shell-dir"], "monitor.sh"),
        (server["static"][0]["root"], "."),
        (os.path.dirname(server["static-file"][0]["filepath"]), "index.html"),
    ]
    for directory, inside in cases:
        assert os.path.isabs(directory), directory
        assert os.path.exists(os.path.join(root, directory.lstrip("/"), inside)), directory
    assert config["mysql"]["max-idle-conns"] == config["mysql"]["max-open-conns"]
    assert config["app"]["version"] in os.path.basename(package[0])


UNIT_LINES = ["User=devops", "StateDirectory=devops", "ConfigurationDirectory=devops",
              "LimitNOFILE=65536", "Restart=on-failure", "KillSignal=SIGTERM",
              "TimeoutStopSec=30", "ExecStart=/usr/bin/devops -e /etc/devops/config.yml"]


def test_the_unit_has_the_settings_and_is_the_packaged_one(package):
    _, root, _ = package
    text = open(UNIT).read()
    lines = text.splitlines()
    for line in UNIT_LINES:
        assert line in lines, line
    assert not any(line.startswith("ExecReload=") for line in lines)
    assert open(os.path.join(root, "lib/systemd/system/devops.service")).read() == text


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd is not installed")
def test_systemd_accepts_the_unit(package, tmp_path):
    _, root, _ = package
    # verify insists that ExecStart exists: point it at the unpacked binary. Warnings
    # about unknown or bad settings leave the status 0, so any output is a failure.
    text = open(UNIT).read().replace("/usr/bin/devops", os.path.join(root, "usr/bin/devops"))
    unit = tmp_path / "devops.service"
    unit.write_text(text)
    p = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True,
                       timeout=60)
    assert (p.returncode, p.stdout + p.stderr) == (0, "")
