"""The scenarios: each runs the service and its anchor in turn, round after
round, so that each round pairs two runs made one right after the other.
Every scenario is a function of the Bench (run.py), named in SCENARIOS."""
import re
import signal
import subprocess
import time

import proc_stats
from request_costs import profile
from errors import BenchError
from records import slow_report
from settings import SOURCE_ADDRESSES

RANGE = ["Range: bytes=100-199"]
# The client's pause after each answer in cold_404_1, in milliseconds: about
# one run of the benchmark's fake tool.
COLD_PAUSE_MS = 1


def served_run(bench, kind, status, body_path, path, headers, body, measure):
    """Starts a server, checks its answer, measures, stops it. body is the
    bytes of each answer's body (None: as many as the checked answer has);
    measure holds the other arguments of Load.measure but the server and
    its memory at start."""
    server = bench.servers.start(kind)
    start_rss, start_pss = server.kib("VmRSS"), server.pss_kib()
    answer = bench.servers.check_answer(server, path, status, body_path, headers)
    bench.load.measure(server, body=len(answer) if body is None else body, headers=headers,
                       start_rss=start_rss, start_pss=start_pss, **measure)
    bench.servers.stop(server)
    return answer


def beside_nginx(bench, scenario, connections, status, body_path, path, expect, body, headers=(), rounds=None,
                 seconds=None, pause_ms=None):
    """The service and then nginx, round after round, on the same request."""
    for r in range(1, (bench.settings.rounds if rounds is None else rounds) + 1):
        for kind, side in (("service", "service"), ("nginx", "anchor")):
            served_run(bench, kind, status, body_path, path, headers, body,
                       dict(scenario=scenario, side=side, round_=r, expect=expect, connections=connections,
                            path=path, seconds=seconds, pause_ms=pause_ms))


def file_1k_1(bench):
    beside_nginx(bench, "file_1k_1", 1, 200, bench.public("1k.txt"), "/1k.txt", "ok", 1024)


def file_1k_4(bench):
    beside_nginx(bench, "file_1k_4", 4, 200, bench.public("1k.txt"), "/1k.txt", "ok", 1024)


def file_1k_64(bench):
    beside_nginx(bench, "file_1k_64", 64, 200, bench.public("1k.txt"), "/1k.txt", "ok", 1024)


def file_1k_16(bench):
    beside_nginx(bench, "file_1k_16", 16, 200, bench.public("1k.txt"), "/1k.txt", "ok", 1024)


def range_1(bench):
    beside_nginx(bench, "range_1", 1, 206, bench.path("range.body"), "/1k.txt", "ok", 100, RANGE)


def range_4(bench):
    beside_nginx(bench, "range_4", 4, 206, bench.path("range.body"), "/1k.txt", "ok", 100, RANGE)


def range_64(bench):
    beside_nginx(bench, "range_64", 64, 206, bench.path("range.body"), "/1k.txt", "ok", 100, RANGE)


def range_16(bench):
    beside_nginx(bench, "range_16", 16, 206, bench.path("range.body"), "/1k.txt", "ok", 100, RANGE)


def file_1m(bench):
    beside_nginx(bench, "file_1m", 16, 200, bench.public("1m.bin"), "/1m.bin", "ok", 1048576)


def not_found(bench):
    beside_nginx(bench, "not_found", 64, 404, bench.path("404.body"), "/no/such/page", 404, 19)


def not_found_bare(bench):
    """The 404 again, with nginx's answer lacking the header the service
    adds: what that header costs nginx."""
    bench.servers.nginx_conf = bench.path("nginx", "nginx-bare.conf")
    try:
        beside_nginx(bench, "not_found_bare", 64, 404, bench.path("404.body"), "/no/such/page", 404, 19)
    finally:
        bench.servers.nginx_conf = bench.path("nginx", "nginx.conf")


def sweep(bench):
    """The crossover of small files: the same runs over a range of sizes,
    shorter and fewer of them."""
    s = bench.settings
    for k in s.sweep_sizes:
        beside_nginx(bench, f"sweep_{k}k", 64, 200, bench.public(f"sweep-{k}k.bin"), f"/sweep-{k}k.bin", "ok",
                     k * 1024, rounds=s.sweep_rounds, seconds=s.sweep_seconds)


def spawn_beside_anchor(bench, scenario, connections):
    """GET /service on so many connections, and the spawn anchor with one
    thread for each of them, round after round."""
    docker = bench.path("bin", "docker")
    listing = subprocess.run([docker], capture_output=True, check=True).stdout.count(b"\n")
    for r in range(1, bench.settings.rounds + 1):
        answer = served_run(bench, "service", 200, None, "/service", (), None,
                            dict(scenario=scenario, side="service", round_=r, expect="ok",
                                 connections=connections, path="/service", extra={"listed": listing}))
        names = re.findall(rb'"name":"bench-container-[0-9]*"', answer)
        if len(names) != listing:
            raise BenchError(f"GET /service did not list the fake tool's {listing} containers: "
                             f"{answer[:200].decode(errors='replace')}")
        # The anchor runs on the servers' CPUs, one thread per busy connection.
        load_before = proc_stats.background_busy()
        output = bench.path("anchor.out")
        status, text = bench.processes.run([bench.path("spawn_anchor"), docker, str(connections),
                                            str(bench.settings.run_seconds)],
                                           cpus=bench.machine.server_cpus, output=output)
        if status != 0:
            raise BenchError(f"the spawn anchor failed: {text}")
        bench.records.add_run({"scenario": scenario, "side": "anchor", "round": r, "server": "spawn_anchor",
                               "connections": connections, "background_cpus": load_before}, output)


def cold_404_1(bench):
    """The 404 on one connection whose client pauses after each answer about
    as long as a tool run takes, so that the CPUs of both sides go idle in
    between, as they do while GET /service waits for its tool: the round
    trip that GET /service pays on top of its tool run, and that the spawn
    anchor, which has no client, does not."""
    beside_nginx(bench, "cold_404_1", 1, 404, bench.path("404.body"), "/no/such/page", 404, 19,
                 pause_ms=COLD_PAUSE_MS)


def spawn_1(bench):
    spawn_beside_anchor(bench, "spawn_1", 1)


def spawn_4(bench):
    spawn_beside_anchor(bench, "spawn_4", 4)


def spawn_8(bench):
    spawn_beside_anchor(bench, "spawn_8", 8)


def spawn(bench):
    spawn_beside_anchor(bench, "spawn", 16)


def watch_idle(bench, server, side, connections):
    """Watches the running server for wake-ups while nothing happens, and
    records them with its resident memory."""
    probe = proc_stats.wakeups(float(bench.settings.idle_seconds), server.pids())
    bench.records.add_probe({"scenario": "idle_service", "side": side, "server": server.kind,
                             "rss_kib": server.kib("VmRSS"), "pss_kib": server.pss_kib(),
                             "connections": connections}, probe)


def idle_service(bench):
    for kind in ("service", "nginx"):
        server = bench.servers.start(kind)
        bench.servers.check_answer(server, "/1k.txt", 200, bench.public("1k.txt"))
        # The checking connection is closed; let the server finish with it.
        time.sleep(1)
        watch_idle(bench, server, "service" if kind == "service" else "anchor", 0)
        bench.servers.stop(server)


def start_clients(bench, output, argv):
    """Starts a client program on the load generators' CPUs and waits for
    its "ready" line."""
    proc = bench.processes.start(argv, cpus=bench.machine.client_cpus, stdout=output, stderr=output)
    tries = 0
    while not lines_of(output, "ready"):
        if proc.poll() is not None:
            raise BenchError(f"the clients could not open their connections: {read(output)}")
        tries += 1
        if tries > 1800:
            raise BenchError("the clients' connections were not open after 180 s")
        time.sleep(0.1)
    return proc


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def lines_of(path, word):
    return [line for line in read(path).splitlines() if line.startswith(word)]


def established(port):
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return len(out.splitlines())


def idle_held_run(bench, kind, side, round_):
    """A server with the idle connections held while the 1 KiB load runs."""
    m = bench.machine
    server = bench.servers.start(kind)
    start_rss, start_pss = server.kib("VmRSS"), server.pss_kib()
    bench.servers.check_answer(server, "/1k.txt", 200, bench.public("1k.txt"))
    time.sleep(0.5)
    rss_before, threads_before = server.kib("VmRSS"), server.threads()
    output = bench.path("idle.out")
    clients = start_clients(bench, output, ["python3", bench.here("idle_clients.py"), "127.0.0.1",
                                            str(server.port), str(m.idle_count), "/1k.txt",
                                            str(SOURCE_ADDRESSES)])
    # Let the server settle into its idle wait on every connection.
    time.sleep(1)
    rss_with, threads_with = server.kib("VmRSS"), server.threads()
    if round_ == 1:
        watch_idle(bench, server, side, m.idle_count)

    def after_run():
        # Once the load has stopped: asks the idle clients whether every
        # connection is still open, and counts the server's established ones.
        seen = len(lines_of(output, "held"))
        clients.send_signal(signal.SIGUSR1)
        tries = 0
        while len(lines_of(output, "held")) <= seen:
            tries += 1
            if tries > 600:
                raise BenchError("the idle clients did not say how many connections they hold")
            time.sleep(0.1)
        words = lines_of(output, "held")[-1].split()
        return {"held": int(words[1]), "closed": int(words[3]), "unexpected": int(words[5]),
                "established": established(server.port)}

    per_conn = round((rss_with - rss_before) / m.idle_count, 3)
    bench.load.measure(server, "idle_conns", side, round_, "ok", 1024, 64, "/1k.txt", start_rss=start_rss,
                       start_pss=start_pss, after_run=after_run,
                       extra={"idle_connections": m.idle_count, "rss_before_idle_kib": rss_before,
                              "rss_with_idle_kib": rss_with, "rss_per_idle_conn_kib": per_conn,
                              "threads_before": threads_before, "threads_with_idle": threads_with})
    bench.processes.stop(clients)
    bench.servers.stop(server)


def idle_conns(bench):
    for r in range(1, bench.settings.rounds + 1):
        idle_held_run(bench, "service", "service", r)
        # The anchor: the same load on the service without the connections.
        served_run(bench, "service", 200, bench.public("1k.txt"), "/1k.txt", (), 1024,
                   dict(scenario="idle_conns", side="anchor", round_=r, expect="ok", connections=64,
                        path="/1k.txt"))
        bench.servers.nginx_conf = bench.path("nginx", "nginx-idle.conf")
        idle_held_run(bench, "nginx", "nginx", r)
        bench.servers.nginx_conf = bench.path("nginx", "nginx.conf")


def slow_heads(bench):
    m = bench.machine
    for r in range(1, bench.settings.rounds + 1):
        server = bench.servers.start("service")
        start_rss, start_pss = server.kib("VmRSS"), server.pss_kib()
        bench.servers.check_answer(server, "/1k.txt", 200, bench.public("1k.txt"))
        time.sleep(0.5)
        threads_before = server.threads()
        output = bench.path("slow.out")
        clients = start_clients(bench, output, [bench.path("slow_clients"), "127.0.0.1", str(server.port),
                                                str(m.slow_count), "/1k.txt", str(SOURCE_ADDRESSES)])
        threads_with = server.threads()

        def after_run():
            # Once the load has stopped: stops the slow clients and takes
            # their report.
            bench.processes.stop(clients)
            return slow_report(output)

        bench.load.measure(server, "slow_heads", "service", r, "ok", 1024, 64, "/1k.txt", start_rss=start_rss,
                           start_pss=start_pss, after_run=after_run,
                           extra={"threads_before": threads_before, "threads_with_slow": threads_with})
        bench.servers.stop(server)
        # The anchor: the same load on the service without the slow clients.
        served_run(bench, "service", 200, bench.public("1k.txt"), "/1k.txt", (), 1024,
                   dict(scenario="slow_heads", side="anchor", round_=r, expect="ok", connections=64,
                        path="/1k.txt"))


SCENARIOS = {f.__name__: f for f in (file_1k_1, file_1k_4, file_1k_16, file_1k_64, range_1, range_4, range_16,
                                     range_64, file_1m, not_found, not_found_bare, cold_404_1, spawn_1, spawn_4,
                                     spawn_8, spawn, profile, idle_service, idle_conns, slow_heads, sweep)}
