"""The servers measured: the service itself and nginx serving the same
files. Starts one on the servers' CPUs, waits until it answers, names its
processes, checks one answer, and stops it."""
import http.client
import os
import signal
import sys
import time

import proc_stats
from errors import BenchError
from settings import NGINX_PORT, SERVICE_PORT

NGINX_CONF = """daemon off;
master_process on;
worker_processes {workers};
{user_line}
pid {scratch}/nginx/nginx.pid;
error_log {scratch}/nginx/error.log warn;
worker_rlimit_nofile {hard_files};
events {{
  worker_connections {worker_connections};
}}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log {scratch}/nginx/access.log;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  client_body_temp_path {scratch}/nginx/temp/body;
  proxy_temp_path {scratch}/nginx/temp/proxy;
  fastcgi_temp_path {scratch}/nginx/temp/fastcgi;
  uwsgi_temp_path {scratch}/nginx/temp/uwsgi;
  scgi_temp_path {scratch}/nginx/temp/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {public};
    location /no/ {{
      default_type "text/plain; charset=utf-8";
{not_found_header}      return 404 "404 page not found\\n";
    }}
  }}
}}
"""


# The header the service adds to its 404; nginx's bare 404 goes without it.
NOT_FOUND_HEADER = "      add_header X-Content-Type-Options nosniff always;\n"


def write_nginx_conf(path, scratch, machine, worker_connections, not_found_header=NOT_FOUND_HEADER):
    # Workers run as the user who starts nginx; root has to say so.
    user_line = "user root;" if os.getuid() == 0 else ""
    with open(path, "w", encoding="utf-8") as f:
        f.write(NGINX_CONF.format(workers=machine.server_cpu_count, user_line=user_line, scratch=scratch,
                                  hard_files=machine.hard_files, worker_connections=worker_connections,
                                  port=NGINX_PORT, not_found_header=not_found_header,
                                  public=os.path.join(scratch, "service", "public")))


def children(pid):
    """The children of every thread of the process."""
    found = []
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/children", encoding="ascii") as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def get(port, path, headers=()):
    """One GET on a connection of its own; returns the status and body."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.putrequest("GET", path, skip_accept_encoding=True)
        for header in headers:
            name, _, value = header.partition(":")
            conn.putheader(name.strip(), value.strip())
        conn.endheaders()
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


class Server:
    """One running server: kind "service" or "nginx", its main process, its
    port, and how many CPUs other work kept busy just before it started."""

    def __init__(self, kind, proc, port, load_before, wrapped=False):
        self.kind = kind
        self.proc = proc
        self.port = port
        self.load_before = load_before
        # A server started under a watching tool (strace) is the tool's child.
        self.wrapped = wrapped

    def main_pid(self):
        if not self.wrapped:
            return self.proc.pid
        found = children(self.proc.pid)
        return found[0] if found else None

    def pids(self):
        """The server's processes: the service alone (its children are the
        docker CLI's runs), or nginx's master and workers."""
        main = self.main_pid()
        if main is None:
            return []
        if self.kind == "nginx":
            return [main] + children(main)
        return [main]

    def kib(self, field):
        return proc_stats.field_kib(field, self.pids())

    def pss_kib(self):
        return proc_stats.pss_kib(self.pids())

    def threads(self):
        return sum(proc_stats.threads(p) for p in self.pids())


class Servers:
    def __init__(self, settings, machine, scratch, processes):
        self.settings = settings
        self.machine = machine
        self.scratch = scratch
        self.processes = processes
        self.nginx_conf = os.path.join(scratch, "nginx", "nginx.conf")

    def start(self, kind, wrap=()):
        """Starts the server, under the command wrap (strace ...) when one is
        given, and waits until it answers."""
        load_before = proc_stats.background_busy()
        s = self.scratch
        if kind == "nginx":
            open(os.path.join(s, "nginx", "access.log"), "w").close()
            logs = [os.path.join(s, "nginx", "stdout"), os.path.join(s, "nginx", "error.log")]
            proc = self.processes.start(list(wrap) + ["nginx", "-p", os.path.join(s, "nginx"), "-c", self.nginx_conf,
                                         "-e", logs[1]], cpus=self.machine.server_cpus,
                                        stdout=logs[0], stderr=logs[0])
            port = NGINX_PORT
        else:
            # Standard output goes to a file, as a deployment would log it.
            env = dict(os.environ, PATH=os.path.join(s, "bin") + ":" + os.environ.get("PATH", ""))
            logs = [os.path.join(s, "service.err")]
            proc = self.processes.start(list(wrap) + [self.settings.binary], cpus=self.machine.server_cpus,
                                        cwd=os.path.join(s, "service"), env=env,
                                        stdout=os.path.join(s, "service.log"), stderr=logs[0])
            port = SERVICE_PORT
        server = Server(kind, proc, port, load_before, wrapped=bool(wrap))
        self.wait_answering(server, logs)
        # With a master and workers, wait until every worker has started.
        if kind == "nginx":
            tries = 0
            while len(server.pids()) < self.machine.server_cpu_count + 1:
                tries += 1
                if tries > 200:
                    raise BenchError("nginx did not start its workers")
                time.sleep(0.05)
        return server

    def wait_answering(self, server, logs):
        """Waits until the server answers; shows its logs if it ends first."""
        tries = 0
        while True:
            try:
                get(server.port, "/1k.txt")
                return
            except (OSError, http.client.HTTPException):
                pass
            if server.proc.poll() is not None:
                for path in logs:
                    with open(path, encoding="utf-8", errors="replace") as f:
                        print(f.read(), end="", file=sys.stderr)
                raise BenchError(f"{server.kind} ended at start-up (is port {server.port} taken?)")
            tries += 1
            if tries > 200:
                raise BenchError(f"{server.kind} does not answer on http://127.0.0.1:{server.port}")
            time.sleep(0.05)

    def stop(self, server):
        main = server.main_pid() if server.wrapped else None
        if main is not None:
            # The server itself is asked to end; its tool then ends with it.
            try:
                os.kill(main, signal.SIGTERM)
            except ProcessLookupError:
                pass
            server.proc.wait()
        self.processes.stop(server.proc)

    def check_answer(self, server, path, status, body_path=None, headers=()):
        """Checks one answer before the load starts, so that the run's status
        counts mean what they are taken to mean; returns its body."""
        try:
            got, body = get(server.port, path, headers)
        except (OSError, http.client.HTTPException) as e:
            raise BenchError(f"{server.kind} gave no answer to {path}: {e}") from e
        if got != status:
            raise BenchError(f"{server.kind} answered {got} to {path} where {status} was expected")
        if body_path is not None:
            with open(body_path, "rb") as f:
                if f.read() != body:
                    raise BenchError(f"{server.kind} answered {path} with another body")
        return body
