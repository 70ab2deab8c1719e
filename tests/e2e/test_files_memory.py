"""Memory of the service while large files move through it.

The peak is the kernel's high-water mark of the service's resident memory (VmHWM),
set back to the present size just before each transfer, so it is that transfer's own.
"""

import hashlib
import os
import re
import subprocess

import pytest

from test_files import TIMEOUT, api, host, ok  # noqa: F401 (fixtures)

MIB = 1 << 20
SIZE = 256 * MIB
PEAK_LIMIT = 48 * MIB

pytestmark = pytest.mark.skipif(os.environ.get("DEVOPS_SANITIZED") == "1",
                                reason="a sanitizer's shadow memory hides the service's own")


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def peak(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) * 1024


def curl(*args):
    p = subprocess.run(["curl", "-sS", "-f", "--max-time", str(TIMEOUT * 4), *args],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    return p.stdout


def make_source(path):
    """SIZE bytes that differ from MiB to MiB, and their digest."""
    digest = hashlib.sha256()
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        for i in range(SIZE // MIB):
            chunk = bytes([i & 0xFF]) + block[1:]
            f.write(chunk)
            digest.update(chunk)
    return digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MIB), b""):
            digest.update(chunk)
    return digest.hexdigest()


def test_a_256_mib_upload_and_download_stay_under_48_mib(api, db, host, tmp_path):
    src = str(tmp_path / "src.bin")
    digest = make_source(src)
    host.mkdir("up")
    fid = api.add_root(db, host.path("up"))
    ok(api.read_dir(fid, host.path("up")), [])  # the host's connection is up first
    pid = api.svc.proc.pid
    auth = "Authorization: " + api.headers["Authorization"]

    # A declared length goes to the spill file at once and adds little to the memory at
    # rest; a chunked body declares nothing, so up to the in-memory form limit (8 MiB) is
    # gathered before it goes to a file.
    uploads = [("declared length", [], 8 * MIB),
               ("chunked", ["-H", "Transfer-Encoding: chunked"], 16 * MIB)]
    for name, extra, growth in uploads:
        reset_peak(pid)
        resting = peak(pid)
        out = curl("-H", auth, *extra, "-F", f"path={host.path('up')}",
                   "-F", f"file=@{src};filename=big.bin", api.url(f"/{fid}/upload"))
        used = peak(pid)
        print(f"{name} upload: service peak {used / MIB:.1f} MiB")
        assert out == '{"code":200,"msg":"success","data":null}', (name, out)
        assert sha256_of(host.path("up/big.bin")) == digest, name
        assert used < PEAK_LIMIT, f"{name}: peak {used / MIB:.1f} MiB"
        assert used - resting < growth, f"{name}: {resting / MIB:.1f} MiB at rest"

    got = str(tmp_path / "got.bin")
    reset_peak(pid)
    curl("-H", auth, "-o", got, "-G", "--data-urlencode", f"path={host.path('up/big.bin')}",
         "--data", "type=1", api.url(f"/{fid}/read"))
    used = peak(pid)
    print(f"download: service peak {used / MIB:.1f} MiB")
    assert sha256_of(got) == digest
    assert used < PEAK_LIMIT, f"download: peak {used / MIB:.1f} MiB"
