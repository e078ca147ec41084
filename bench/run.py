#!/usr/bin/env python3
"""Measures container-api beside its anchors on this machine: nginx serving
the same files, a bare posix_spawn loop for the requests that run the
docker CLI, and the service itself without the extra connections of the
idle and slow-head scenarios. Each scenario runs against the service and its
anchor in turn, for several rounds; the servers are pinned to one half of
the CPUs and the load generators to the other. Prints one table, writes it
as JSON to bench/results/latest.json and draws it in
bench/results/latest.svg.

Settings, from the environment:
  BENCH_SECONDS        length of one measured run (default 5)
  BENCH_ROUNDS         rounds of service and anchor runs (default 3)
  BENCH_WARMUP         seconds of load before each measured run (default 1)
  BENCH_IDLE           idle connections held (default: the hard limit of
                       open files less 200)
  BENCH_SLOW           clients sending their heads one byte a second
                       (default 10000, fewer when the limit is lower)
  BENCH_IDLE_SECONDS   seconds an idle server is watched for wake-ups (default 5)
  BENCH_SWEEP_SIZES    file sizes of the sweep in KiB (default 1 2 4 8 16 32 64)
  BENCH_SWEEP_SECONDS  length of one run of the sweep (default 2)
  BENCH_SWEEP_ROUNDS   rounds of the sweep (default 2)
  BENCH_PROFILE_SECONDS
                       length of one watched run of the profile (default 3)
  BENCH_SCENARIOS      the scenarios to run, blank-separated (default all):
                       file_1k_1 file_1k_4 file_1k_16 file_1k_64 range_1
                       range_4 range_16 range_64 file_1m not_found
                       not_found_bare cold_404_1 spawn_1 spawn_4 spawn_8
                       spawn profile idle_service idle_conns slow_heads
                       sweep
  BENCH_BINARY         the service's binary (default build/container-api)
  BENCH_KEEP           set to keep the scratch directory and its logs

As root the benchmark moves itself into a private network namespace first.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import scratch
import settings as settings_module
from errors import BenchError
from load import Load
from processes import Processes
from records import Records
from report import report
from scenarios import SCENARIOS
from servers import Servers
from settings import HERE, NGINX_PORT, ROOT, SERVICE_PORT, typed


class Bench:
    """Everything a scenario uses: the settings, the machine's share of the
    CPUs, the scratch directory, the child processes, the servers, the load
    and the records."""

    def __init__(self, settings, machine, directory, processes):
        self.settings = settings
        self.machine = machine
        self.directory = directory
        self.processes = processes
        self.records = Records()
        self.servers = Servers(settings, machine, directory, processes)
        self.load = Load(settings, machine, directory, processes, self.records)

    def path(self, *parts):
        return os.path.join(self.directory, *parts)

    def public(self, name):
        return self.path("service", "public", name)

    @staticmethod
    def here(name):
        return os.path.join(HERE, name)


def output_of(argv, need_success=True):
    """What the command prints on its standard output and error, or "" when
    it cannot run (or, with need_success, fails)."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True)
    except OSError:
        return ""
    return "" if need_success and done.returncode != 0 else done.stdout + done.stderr


def port_taken(port):
    return bool(output_of(["ss", "-Hltn", f"sport = :{port}"]).strip())


def isolate(settings):
    """Outside the namespace: installs what is missing, checks the binary,
    and as root moves into a private network namespace. Returns how the
    servers are reachable."""
    if not os.environ.get("BENCH_IN_NETNS"):
        if subprocess.run([os.path.join(ROOT, "scripts", "install", "bench-deps.sh")]).returncode != 0:
            raise BenchError("the benchmark's packages could not be installed")
        if not os.access(settings.binary, os.X_OK):
            raise BenchError(f"{settings.binary} is missing; build it with: make build")
        if os.getuid() == 0:
            # A private network namespace holds only a loopback device, so
            # both servers are reachable on 127.0.0.1 alone and no port of
            # the host can clash with them.
            os.execvp("unshare", ["unshare", "--net", "env", "BENCH_IN_NETNS=1", sys.executable,
                                  os.path.abspath(__file__)] + sys.argv[1:])
    if os.environ.get("BENCH_IN_NETNS"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return ("private network namespace (unshare -n, loopback only): the service's port 3000 on every "
                f"address and nginx on 127.0.0.1:{NGINX_PORT} are reachable from this benchmark alone")
    if port_taken(SERVICE_PORT):
        raise BenchError(f"port {SERVICE_PORT} is taken on this host; stop what listens there (ss -ltnp "
                         f"'sport = :{SERVICE_PORT}') or run as root to use a private network namespace")
    if port_taken(NGINX_PORT):
        raise BenchError(f"port {NGINX_PORT} is taken on this host; the nginx anchor needs it")
    return ("host network (not root, so no private namespace): the service listens on port 3000 of every "
            f"address of this host, nginx on 127.0.0.1:{NGINX_PORT}")


def cpu_model():
    with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(": ", 1)[1].rstrip("\n")
    return ""


def meta_of(s, m, isolation):
    """What the results say of this run, besides the runs themselves."""
    commit = output_of(["git", "-C", ROOT, "describe", "--always", "--dirty"]).strip() or "unknown"
    nginx = output_of(["nginx", "-v"]).strip().split(": ")[-1]
    wrk_words = output_of(["wrk", "-v"], need_success=False).splitlines()[:1]
    wrk = wrk_words[0].split()[1] if wrk_words and len(wrk_words[0].split()) > 1 else ""
    fields = {
        "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "seconds": s.run_seconds,
        "rounds": s.rounds, "warmup": s.warmup, "cpus": os.sysconf("SC_NPROCESSORS_CONF"),
        "server_cpus": m.server_cpus, "client_cpus": m.client_cpus, "cpu_model": cpu_model(), "commit": commit,
        "isolation": isolation, "nginx": nginx, "wrk": wrk, "open_files_hard": m.hard_files,
        "idle_connections": m.idle_count, "slow_clients": m.slow_count, "connection_cap": m.connection_cap,
        "idle_seconds": s.idle_seconds, "sweep_seconds": s.sweep_seconds, "sweep_rounds": s.sweep_rounds,
        "profile_seconds": s.profile_seconds,
        "binary": s.binary, "chart": os.path.join(HERE, "results", "latest.svg"),
    }
    # The results keep numbers as numbers, whatever their source.
    return {k: typed(str(v)) for k, v in fields.items()}


def run_all(bench, isolation, began):
    s, m = bench.settings, bench.machine
    for name in s.scenarios:
        started = time.monotonic()
        print(f"{name}:", flush=True)
        SCENARIOS[name](bench)
        print(f"  ({int(time.monotonic() - started)} s)", flush=True)
    print(f"all scenarios: {int(time.monotonic() - began)} s", flush=True)
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    report(bench.records.all, os.path.join(HERE, "results", "latest.json"), meta_of(s, m, isolation))


def main():
    began = time.monotonic()
    # A stop asked for from outside ends the run as an error does: every
    # child is ended and waited for first.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda number, _frame: sys.exit(128 + number))
    try:
        s = settings_module.from_environment()
        isolation = isolate(s)
        m = settings_module.measure_machine(s)
        directory = tempfile.mkdtemp(prefix="container-api-bench.", dir="/tmp")
        processes = Processes()
        try:
            scratch.prepare(directory, s, m)
            print(f"container-api benchmark: {s.rounds} rounds of {s.run_seconds} s runs "
                  f"(after {s.warmup} s of warm-up each)")
            print(f"servers on CPUs {m.server_cpus}, load generator on CPUs {m.client_cpus}")
            print(f"open files: hard limit {m.hard_files}; {m.idle_count} idle connections, {m.slow_count} slow "
                  f"heads (at most {m.connection_cap})")
            print(f"network: {isolation}", flush=True)
            run_all(Bench(s, m, directory, processes), isolation, began)
        finally:
            processes.stop_all()
            if s.keep:
                print(f"bench: scratch directory kept: {directory}")
            else:
                shutil.rmtree(directory, ignore_errors=True)
    except BenchError as e:
        sys.exit(f"bench: {e}")
    except KeyboardInterrupt:
        sys.exit(128 + signal.SIGINT)


if __name__ == "__main__":
    main()
