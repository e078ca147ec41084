"""Checks each run of the benchmark and keeps it as a record (a dict of
numbers and words): a run of wrk with the line that report.lua prints, a
run of the spawn anchor with its JSON line, a look at an idle server, and
the report of the slow clients. A run with an error it did not expect is
refused, and with it the whole benchmark."""
import json

from errors import BenchError

# The least share of its schedule the slow clients must keep for a run to count.
SLOW_RATE_KEPT = 0.95


def result_line(path):
    """The JSON result in the file (wrk's "BENCH " line or a program's own
    JSON line, the last one) and the file's whole text."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for line in reversed(text.splitlines()):
        if line.startswith("BENCH "):
            return json.loads(line[len("BENCH "):]), text
        if line.startswith("{"):
            return json.loads(line), text
    raise BenchError(f"no result line in {path}:\n{text}")


def check_wrk(rec, result, text):
    """Refuses a run with any error it did not expect."""
    what = f"{rec['scenario']} {rec['side']} round {rec['round']}"
    socket_errors = {k: result[k] for k in ("connect", "read", "write", "timeout")}
    if any(socket_errors.values()):
        raise BenchError(f"{what}: socket errors {socket_errors}; the run is not reported\n{text}")
    requests = result["requests"]
    if requests <= 0:
        raise BenchError(f"{what}: no request finished\n{text}")
    if str(rec["expect"]) == "404":
        # Every answer must be an error status; the single answer checked
        # before the run shows which one.
        if result["status"] != requests:
            raise BenchError(f"{what}: {requests - result['status']} answers were not errors, "
                             "where only 404s were expected")
    elif result["status"] != 0:
        raise BenchError(f"{what}: {result['status']} answers had an error status; the run is not reported\n{text}")
    # Each answer must carry the whole body and a head of ordinary size; the
    # responses cut off at the end of the run add at most a little.
    per_answer = result["bytes"] / requests
    body = rec["body"]
    if per_answer < body or per_answer > body * 1.01 + 2048:
        raise BenchError(f"{what}: {per_answer:.0f} bytes per answer where the body has {body}")
    rec["rate"] = requests * 1e6 / result["duration_us"]
    rec["p50_us"] = result["p50_us"]
    rec["p99_us"] = result["p99_us"]
    rec["requests"] = requests


def check_spawn(rec, result, text):
    what = f"{rec['scenario']} {rec['side']} round {rec['round']}"
    if result["failures"] != 0 or result["spawns"] <= 0:
        raise BenchError(f"{what}: {result['failures']} spawns failed\n{text}")
    rec["rate"] = result["rate"]
    rec["p50_us"] = result["p50_us"]
    rec["p99_us"] = result["p99_us"]
    rec["requests"] = result["spawns"]
    rec.setdefault("peak_rss_kib", result["max_rss_kib"])


def add_window(rec, window):
    """What one request cost the server under load: context switches, and
    CPU time with the kernel's share of it."""
    rec.update(window)
    rec["switches_per_request"] = window["switches_per_s"] / rec["rate"]
    cpu = window["cpu_user_per_s"] + window["cpu_sys_per_s"]
    rec["cpu_us_per_request"] = cpu * 1e6 / rec["rate"]
    rec["cpu_sys_share"] = window["cpu_sys_per_s"] / cpu if cpu > 0 else None


def slow_report(path):
    """The slow clients' report as slow_* fields; refuses a run in which
    they fell behind their schedule, since the load was then not the one
    asked for."""
    result, text = result_line(path)
    kept = result["bytes_per_client_second"]
    slots = kept * result["clients"] * result["seconds"]
    if kept < SLOW_RATE_KEPT or result["late_sends"] > 0.01 * slots:
        raise BenchError(f"the slow clients did not keep their rate of one byte a second: {kept:.3f} bytes per "
                         f"client and second, {result['late_sends']} sends late by over 0.5 s; "
                         f"the run is not reported\n{text}")
    return {f"slow_{k}": v for k, v in result.items()}


class Records:
    """The records of every run so far, in the order they were made."""

    def __init__(self):
        self.all = []

    def add_run(self, rec, output, window=None):
        """Checks a run of wrk or of the spawn anchor, whose result is in the
        file output, and keeps it with the server's figures under load
        (window, from proc_stats.window) when it has them."""
        result, text = result_line(output)
        if "failures" in result:
            check_spawn(rec, result, text)
        else:
            check_wrk(rec, result, text)
        if window is not None:
            add_window(rec, window)
        print(f"  {rec['scenario']:<12} {rec['side']:<7} round {rec['round']}: "
              f"{rec['rate']:>10.0f}/s  p99 {rec['p99_us'] / 1000:.2f} ms  "
              f"peak RSS {rec.get('peak_rss_kib', 0) / 1024:.1f} MiB", flush=True)
        self.all.append(rec)

    def add_profile(self, rec):
        """Keeps what one server cost per request under the watching tools
        (request_costs.py)."""
        rec = dict(rec, scenario="profile", side="service" if rec["server"] == "service" else "anchor")
        print(f"  profile {rec['case']:<13} {rec['connections']:>2} conns {rec['server']:<13}: "
              f"{rec['syscalls_per_request']:.1f} syscalls, {rec['switches_per_request']:.2f} cs, "
              f"{rec['migrations_per_request']:.3f} migrations per request", flush=True)
        self.all.append(rec)

    def add_probe(self, rec, probe):
        """Keeps a look at an idle server (proc_stats.wakeups)."""
        rec.update(probe)
        print(f"  {rec['scenario']:<12} {rec['server']:<7} {rec.get('connections', 0):>6} conns: "
              f"{rec['switches']} wake-ups of {rec['threads_after']} threads in {rec['seconds']:.0f} s, "
              f"RSS {rec['rss_kib'] / 1024:.1f} MiB", flush=True)
        self.all.append(rec)
