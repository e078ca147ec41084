"""Where the time of one request goes, at a few connections: for the
service and its anchor on the same request, the system calls per request
(strace -c -f, the children's included), the context switches and CPU
migrations per request of the server's own threads (perf stat, software
events), and the service's busiest functions, its own threads' (perf
record -e cpu-clock). Each is a run of its own,
since strace slows everything it watches."""
import os
import re
import signal
import subprocess
import time

from errors import BenchError
from records import result_line

# What is profiled: a label, the path asked for, the status expected and the
# anchor ("nginx" or "spawn").
CASES = [
    ("1 KiB", "/1k.txt", 200, "nginx"),
    ("404", "/no/such/page", 404, "nginx"),
    ("GET /service", "/service", 200, "spawn"),
]
CONNECTIONS = (1, 4, 16)
# The service's busiest functions kept per case.
TOP_FRAMES = 5
# The wake-ups of the watched process's own threads: its children (the
# tool's runs) are not counted.
PERF_STAT = ["perf", "stat", "-x,", "--no-inherit", "-e", "context-switches,cpu-migrations"]


def strace_calls(path):
    """The system calls that strace -c counted, in all and by name."""
    by_name = {}
    total = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            words = line.split()
            if len(words) < 5 or not re.match(r"^[0-9.]+$", words[0]):
                continue
            # The errors column is blank where a call never failed.
            calls = int(words[3])
            if words[-1] == "total":
                total = calls
            else:
                by_name[words[-1]] = calls
    if total is None:
        raise BenchError(f"strace left no summary in {path}")
    return total, by_name


def perf_counts(path):
    """The counts of perf stat -x, output by event name."""
    counts = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) >= 3 and fields[0].isdigit():
                counts[fields[2]] = int(fields[0])
    if "context-switches" not in counts:
        raise BenchError(f"perf stat counted nothing in {path}")
    return counts


def top_frames(data):
    """The functions that took the most CPU samples in perf record's data,
    as (share in percent, function) pairs."""
    done = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-g", "none",
                           "--sort", "symbol", "--percent-limit", "1"], capture_output=True, text=True)
    frames = []
    for line in done.stdout.splitlines():
        # "  12.34%  [k] name   ...": the name ends where a run of blanks starts.
        m = re.match(r"^\s*([0-9.]+)%\s+\[[.k]\]\s+(\S+(?: \S+)*)", line)
        if m:
            frames.append((float(m.group(1)), m.group(2)))
    return frames[:TOP_FRAMES]


def attach(bench, argv, output):
    """Starts a watching tool on the load generators' CPUs."""
    return bench.processes.start(argv, cpus=bench.machine.client_cpus, stdout=output, stderr=output)


def detach(bench, proc):
    """Ends a watching tool as Ctrl-C would, so that it writes its summary."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    proc.wait()
    bench.processes.forget(proc)


def watched_wrk(bench, server, connections, path, tool_argv, output):
    """A run of wrk with a tool attached to the server; returns the
    requests answered and the seconds of the run."""
    # nginx's workers are processes of their own, each attached by its id.
    tool = attach(bench, tool_argv + ["-p", ",".join(str(p) for p in server.pids())], output)
    # Let the tool attach to every thread before the load starts.
    time.sleep(0.5)
    seconds = bench.settings.profile_seconds
    wrk_out = bench.path("profile.wrk")
    try:
        bench.load.run_wrk(wrk_out, server, connections, seconds, path)
    finally:
        detach(bench, tool)
    result, _ = result_line(wrk_out)
    if result["requests"] <= 0:
        raise BenchError(f"no request was answered under {tool_argv[0]}")
    return result["requests"]


def top_of(by_name, requests):
    """The system calls made most often, per request."""
    return [[round(n / requests, 2), name] for n, name in sorted(((n, name) for name, n in by_name.items()
                                                                   if n > 0), reverse=True)[:6]]


def traced_requests(bench, kind, path, status, connections):
    """The system calls of the server's processes (and children) per
    request: strace runs the server from its start (attaching to a running
    one stalls on the children that posix_spawn makes), so the calls of a
    start, one answer and a stop without load are taken away."""
    trace = bench.path("profile.strace")
    totals = []
    for seconds in (0, bench.settings.profile_seconds):
        server = bench.servers.start(kind, wrap=["strace", "-c", "-f", "-q", "-o", trace])
        bench.servers.check_answer(server, path, status)
        requests = 0
        if seconds > 0:
            wrk_out = bench.path("profile.wrk")
            bench.load.run_wrk(wrk_out, server, connections, seconds, path)
            result, _ = result_line(wrk_out)
            requests = result["requests"]
            if requests <= 0:
                raise BenchError(f"{kind} answered no request under strace")
        bench.servers.stop(server)
        totals.append((strace_calls(trace), requests))
    (idle_total, idle_names), _ = totals[0]
    (total, by_name), requests = totals[1]
    loaded = {name: n - idle_names.get(name, 0) for name, n in by_name.items()}
    return (total - idle_total) / requests, top_of(loaded, requests)


def server_side(bench, kinds, label, path, status, connections):
    """The service or nginx under each tool in turn."""
    rows = []
    for kind in kinds:
        row = {"case": label, "connections": connections, "server": kind}
        row["syscalls_per_request"], row["top_syscalls"] = traced_requests(bench, kind, path, status, connections)
        server = bench.servers.start(kind)
        bench.servers.check_answer(server, path, status)
        counts = bench.path("profile.perf")
        requests = watched_wrk(bench, server, connections, path, PERF_STAT + ["-o", counts], os.devnull)
        found = perf_counts(counts)
        row["switches_per_request"] = found["context-switches"] / requests
        row["migrations_per_request"] = found.get("cpu-migrations", 0) / requests
        if kind == "service":
            data = bench.path("profile.data")
            watched_wrk(bench, server, connections, path,
                        ["perf", "record", "-q", "--no-inherit", "-e", "cpu-clock", "-g", "-o", data], bench.path("profile.rec"))
            row["top_frames"] = top_frames(data)
        bench.servers.stop(server)
        rows.append(row)
    return rows


def anchor_result(text, tool):
    """The spawns and the rate in the spawn anchor's JSON line."""
    for line in reversed(text.splitlines()):
        if line.startswith("{"):
            return (int(re.search(r'"spawns":([0-9]+)', line).group(1)),
                    float(re.search(r'"rate":([0-9.]+)', line).group(1)))
    raise BenchError(f"the spawn anchor gave no result under {tool}: {text}")


def spawn_side(bench, connections):
    """The spawn anchor under strace (its children included, as the
    service's are) and under perf stat (its own threads alone, as for the
    servers)."""
    row = {"case": "GET /service", "connections": connections, "server": "spawn_anchor"}
    anchor = [bench.path("spawn_anchor"), bench.path("bin", "docker"), str(connections)]
    seconds = bench.settings.profile_seconds
    trace = bench.path("profile.strace")
    status, text = bench.processes.run(["strace", "-c", "-f", "-q", "-o", trace] + anchor + [str(seconds)],
                                       cpus=bench.machine.server_cpus, output=bench.path("profile.out"))
    if status != 0:
        raise BenchError(f"the spawn anchor failed under strace: {text}")
    spawns, _ = anchor_result(text, "strace")
    total, by_name = strace_calls(trace)
    row["syscalls_per_request"] = total / spawns
    row["top_syscalls"] = top_of(by_name, spawns)
    # The counters are attached once the anchor's threads run, for a window
    # inside its run; the spawns in it follow from the anchor's rate.
    output = bench.path("profile.out")
    proc = bench.processes.start(anchor + [str(seconds + 1.5)], cpus=bench.machine.server_cpus, stdout=output,
                                 stderr=output)
    time.sleep(0.5)
    counts = bench.path("profile.perf")
    watched = bench.processes.run(PERF_STAT + ["-o", counts, "-p", str(proc.pid), "--", "sleep", str(seconds)],
                                  cpus=bench.machine.client_cpus, output=bench.path("profile.perf.out"))
    if watched[0] != 0:
        raise BenchError(f"perf stat failed: {watched[1]}")
    proc.wait()
    bench.processes.forget(proc)
    with open(output, encoding="utf-8", errors="replace") as f:
        _, rate = anchor_result(f.read(), "perf stat")
    found = perf_counts(counts)
    row["switches_per_request"] = found["context-switches"] / (rate * seconds)
    row["migrations_per_request"] = found.get("cpu-migrations", 0) / (rate * seconds)
    return row


def profile(bench):
    for label, path, status, anchor in CASES:
        for connections in CONNECTIONS:
            kinds = ("service", "nginx") if anchor == "nginx" else ("service",)
            rows = server_side(bench, kinds, label, path, status, connections)
            if anchor == "spawn":
                rows.append(spawn_side(bench, connections))
            for row in rows:
                bench.records.add_profile(row)
