"""Debian's nginx in front of replicas of the service, with its own prefix and
configuration in a directory of the caller's: packaging/nginx-replicas.conf with the
listen port and the upstream servers replaced, everything else as shipped."""

import os
import re
import signal
import socket
import subprocess
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHIPPED = os.path.join(REPO, "packaging", "nginx-replicas.conf")
NGINX = "/usr/sbin/nginx"


def render(port, upstreams, text=None):
    """The shipped server and upstream blocks, listening on port, balancing upstreams."""
    text = open(SHIPPED).read() if text is None else text
    servers = "".join(f"  server 127.0.0.1:{p} max_fails=1 fail_timeout=5s;\n" for p in upstreams)
    text, n = re.subn(r"(?m)^  server 127\.0\.0\.1:\d+ [^\n]*\n(?:  server 127\.0\.0\.1:\d+ [^\n]*\n)*",
                      servers, text, count=1)
    assert n == 1, "upstream servers not found in " + SHIPPED
    text, n = re.subn(r"(?m)^  listen 80;$", f"  listen 127.0.0.1:{port};", text)
    assert n == 1, "listen line not found in " + SHIPPED
    return text


def write_config(work, port, upstreams, workers=1):
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    with open(os.path.join(work, "replicas.conf"), "w") as f:
        f.write(render(port, upstreams))
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes {workers};
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {work}/tmp/body;
  proxy_temp_path {work}/tmp/proxy;
  fastcgi_temp_path {work}/tmp/fastcgi;
  uwsgi_temp_path {work}/tmp/uwsgi;
  scgi_temp_path {work}/tmp/scgi;
  include {work}/replicas.conf;
}}
""")
    return conf


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Nginx:
    def __init__(self, proc, port, work):
        self.proc = proc
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self.work = work

    def errors(self):
        try:
            return open(os.path.join(self.work, "error.log")).read()
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start(work, port, upstreams, workers=1):
    """Starts nginx in the foreground; returns once it listens (raises otherwise)."""
    conf = write_config(work, port, upstreams, workers)
    check = subprocess.run([NGINX, "-t", "-p", work, "-c", conf], capture_output=True, text=True)
    if check.returncode != 0:
        raise RuntimeError("nginx refuses the configuration:\n" + check.stderr)
    proc = subprocess.Popen([NGINX, "-p", work, "-c", conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("nginx ended: " + proc.stderr.read().decode(errors="replace"))
        if port_open(port):
            return Nginx(proc, port, work)
        time.sleep(0.05)
    proc.kill()
    raise RuntimeError("nginx did not listen on port %d" % port)
