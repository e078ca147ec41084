#!/usr/bin/env python3
"""Checks and collects the benchmark's runs, then reports them.

    results.py add RECORDS key=value...   checks one run and appends it
    results.py slow FILE                  checks the report of the slow
                                          clients and prints it as key=value
    results.py report RECORDS LATEST key=value...
                                          prints the table, compares it with
                                          LATEST when that exists, writes the
                                          new results there and draws them in
                                          the chart named by chart=FILE

A run of wrk is given by output=FILE (wrk's output with the line that
bench/report.lua prints), expect=ok|404 and body=BYTES; a run of the spawn
anchor by output=FILE holding its JSON line; a look at an idle server by
probe=FILE holding the JSON line of proc_stats.py, as is window=FILE, the
server's context switches and CPU time under the load of a run. Every other
key=value is kept in the record as it is (numbers as numbers).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# The scenarios of the main table in the order they are reported: what is
# compared, the least ratio of the service's rate to its anchor's that meets
# the goal, and the most ratio of their p99 latencies (None: no goal).
SCENARIOS = [
    ("file_1k_64", "GET 1 KiB file, 64 conns", "nginx", 1.3, 0.9),
    ("file_1k_16", "GET 1 KiB file, 16 conns", "nginx", 1.3, 0.9),
    ("range_64", "Range 100-199 of 1 KiB, 64 conns", "nginx", 1.3, 0.9),
    ("range_16", "Range 100-199 of 1 KiB, 16 conns", "nginx", 1.3, 0.9),
    ("file_1m", "GET 1 MiB file, 16 conns", "nginx", 1.0, None),
    ("not_found", "404, 64 conns", "nginx return 404", 1.0, None),
    ("spawn", "GET /service (spawns docker), 16 conns", "posix_spawn loop", 0.95, None),
    ("idle_conns", "1 KiB, 64 conns + idle conns held", "same without them", 0.95, None),
    ("slow_heads", "1 KiB, 64 conns + heads at 1 byte/s", "same without them", 0.9, None),
]
SWEEP_PREFIX = "sweep_"
# The most resident memory the service may need for each idle connection.
IDLE_KIB_GOAL = 4
# The least share of its schedule the slow clients must keep for a run to count.
SLOW_RATE_KEPT = 0.95


def fail(message):
    sys.exit("bench: " + message)


def parse_pairs(args):
    out = {}
    for arg in args:
        key, sep, value = arg.partition("=")
        if not sep:
            fail(f"expected key=value, got {arg!r}")
        try:
            out[key] = int(value)
        except ValueError:
            try:
                out[key] = float(value)
            except ValueError:
                out[key] = value
    return out


def bench_line(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for line in reversed(text.splitlines()):
        if line.startswith("BENCH "):
            return json.loads(line[len("BENCH "):]), text
        if line.startswith("{"):
            return json.loads(line), text
    fail(f"no result line in {path}:\n{text}")


def check_wrk(rec, result, text):
    """Refuses a run with any error it did not expect."""
    what = f"{rec['scenario']} {rec['side']} round {rec['round']}"
    socket_errors = {k: result[k] for k in ("connect", "read", "write", "timeout")}
    if any(socket_errors.values()):
        fail(f"{what}: socket errors {socket_errors}; the run is not reported\n{text}")
    requests = result["requests"]
    if requests <= 0:
        fail(f"{what}: no request finished\n{text}")
    if str(rec["expect"]) == "404":
        # Every answer must be an error status; the single answer checked
        # before the run shows which one.
        if result["status"] != requests:
            fail(f"{what}: {requests - result['status']} answers were not errors, where only 404s were expected")
    elif result["status"] != 0:
        fail(f"{what}: {result['status']} answers had an error status; the run is not reported\n{text}")
    # Each answer must carry the whole body and a head of ordinary size; the
    # responses cut off at the end of the run add at most a little.
    per_answer = result["bytes"] / requests
    body = rec["body"]
    if per_answer < body or per_answer > body * 1.01 + 2048:
        fail(f"{what}: {per_answer:.0f} bytes per answer where the body has {body}")
    rec["rate"] = requests * 1e6 / result["duration_us"]
    rec["p50_us"] = result["p50_us"]
    rec["p99_us"] = result["p99_us"]
    rec["requests"] = requests


def check_spawn(rec, result, text):
    what = f"{rec['scenario']} {rec['side']} round {rec['round']}"
    if result["failures"] != 0 or result["spawns"] <= 0:
        fail(f"{what}: {result['failures']} spawns failed\n{text}")
    rec["rate"] = result["rate"]
    rec["p50_us"] = result["p50_us"]
    rec["p99_us"] = result["p99_us"]
    rec["requests"] = result["spawns"]
    rec.setdefault("peak_rss_kib", result["max_rss_kib"])


def add(records_path, args):
    rec = parse_pairs(args)
    if "probe" in rec:
        result, _ = bench_line(rec.pop("probe"))
        rec.update(result)
        print(f"  {rec['scenario']:<12} {rec['server']:<7} {rec.get('connections', 0):>6} conns: "
              f"{rec['switches']} wake-ups of {rec['threads_after']} threads in {rec['seconds']:.0f} s, "
              f"RSS {rec['rss_kib'] / 1024:.1f} MiB", flush=True)
    else:
        result, text = bench_line(rec.pop("output"))
        if "failures" in result:
            check_spawn(rec, result, text)
        else:
            check_wrk(rec, result, text)
        if "window" in rec:
            window, _ = bench_line(rec.pop("window"))
            rec.update(window)
            # What one request costs the server: context switches, and CPU
            # time with the kernel's share of it.
            rec["switches_per_request"] = window["switches_per_s"] / rec["rate"]
            cpu = window["cpu_user_per_s"] + window["cpu_sys_per_s"]
            rec["cpu_us_per_request"] = cpu * 1e6 / rec["rate"]
            rec["cpu_sys_share"] = window["cpu_sys_per_s"] / cpu if cpu > 0 else None
        print(f"  {rec['scenario']:<12} {rec['side']:<7} round {rec['round']}: "
              f"{rec['rate']:>10.0f}/s  p99 {rec['p99_us'] / 1000:.2f} ms  "
              f"peak RSS {rec.get('peak_rss_kib', 0) / 1024:.1f} MiB", flush=True)
    with open(records_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(rec) + "\n")


def slow(path):
    """Refuses a run in which the slow clients fell behind their schedule,
    since the load was then not the one asked for."""
    result, text = bench_line(path)
    kept = result["bytes_per_client_second"]
    slots = kept * result["clients"] * result["seconds"]
    if kept < SLOW_RATE_KEPT or result["late_sends"] > 0.01 * slots:
        fail(f"the slow clients did not keep their rate of one byte a second: {kept:.3f} bytes per client "
             f"and second, {result['late_sends']} sends late by over 0.5 s; the run is not reported\n{text}")
    print(" ".join(f"slow_{k}={v}" for k, v in result.items()))


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def paired(runs, key):
    """The per-round ratios service/anchor of one field, rounds paired."""
    service = {r["round"]: r for r in runs if r["side"] == "service"}
    other = {r["round"]: r for r in runs if r["side"] == "anchor"}
    return [service[n][key] / other[n][key] for n in sorted(set(service) & set(other)) if other[n].get(key)]


def compare(records, key, label, anchor, goal, p99_goal):
    runs = [r for r in records if r["scenario"] == key and "rate" in r]
    if not runs:
        return None
    service = [r for r in runs if r["side"] == "service"]
    other = [r for r in runs if r["side"] == "anchor"]
    # Each round pairs runs made one right after the other, so the ratio is
    # taken per round and the median of those is reported.
    ratios = paired(runs, "rate")
    p99_ratios = paired(runs, "p99_us")
    entry = {
        "scenario": key,
        "label": label,
        "anchor": anchor,
        "service_rate": median(r["rate"] for r in service),
        "anchor_rate": median(r["rate"] for r in other),
        "ratio": median(ratios),
        "ratios": ratios,
        "goal": goal,
        "service_p99_us": median(r["p99_us"] for r in service),
        "anchor_p99_us": median(r["p99_us"] for r in other),
        "p99_ratio": median(p99_ratios),
        "p99_goal": p99_goal,
        "service_peak_rss_kib": median(r.get("peak_rss_kib") for r in service),
        "anchor_peak_rss_kib": median(r.get("peak_rss_kib") for r in other),
        "service_threads_under_load": median(r.get("threads_under_load") for r in service),
        "anchor_threads_under_load": median(r.get("threads_under_load") for r in other),
        "checks": [],
    }
    for side, mine in (("service", service), ("anchor", other)):
        for key_ in ("switches_per_request", "cpu_us_per_request", "cpu_sys_share"):
            entry[f"{side}_{key_}"] = median(r.get(key_) for r in mine)
    entry["checks"].append({
        "what": f"throughput >= {goal:.2f}x {anchor}",
        "value": entry["ratio"],
        "met": entry["ratio"] is not None and entry["ratio"] >= goal,
    })
    if p99_goal is not None:
        entry["checks"].append({
            "what": f"p99 <= {p99_goal:.2f}x {anchor}'s",
            "value": entry["p99_ratio"],
            "met": entry["p99_ratio"] is not None and entry["p99_ratio"] <= p99_goal,
        })
    return entry


def idle_checks(entry, records, server_cpu_count):
    """What the idle-connection runs show beyond throughput."""
    runs = [r for r in records if r["scenario"] == "idle_conns" and "rate" in r]
    held_runs = [r for r in runs if r["side"] == "service"]
    nginx_runs = [r for r in runs if r["side"] == "nginx"]
    if not held_runs:
        return
    wanted = min(r["idle_connections"] for r in held_runs)
    all_held = all(r.get("held") == r["idle_connections"] and r.get("closed") == 0 and r.get("unexpected") == 0
                   and r.get("established", 0) >= r["idle_connections"] for r in held_runs)
    entry["idle_connections"] = wanted
    entry["held"] = min(r.get("held", 0) for r in held_runs)
    entry["established"] = min(r.get("established", 0) for r in held_runs)
    entry["checks"].append({
        "what": f"all {wanted} idle connections held (the clients find each open, the service has each established)",
        "value": entry["held"],
        "met": all_held,
    })
    per_conn = median(r.get("rss_per_idle_conn_kib") for r in held_runs)
    entry["rss_per_idle_conn_kib"] = per_conn
    entry["rss_with_idle_kib"] = median(r.get("rss_with_idle_kib") for r in held_runs)
    entry["nginx_rss_per_idle_conn_kib"] = median(r.get("rss_per_idle_conn_kib") for r in nginx_runs)
    entry["nginx_rate_with_idle"] = median(r["rate"] for r in nginx_runs)
    entry["nginx_p99_us_with_idle"] = median(r["p99_us"] for r in nginx_runs)
    entry["nginx_held"] = min((r.get("held", 0) for r in nginx_runs), default=None)
    entry["checks"].append({
        "what": f"RSS per idle connection <= {IDLE_KIB_GOAL} KiB (nginx beside it: "
                f"{fmt_kib(entry['nginx_rss_per_idle_conn_kib'])} KiB)",
        "value": per_conn,
        "met": per_conn is not None and per_conn <= IDLE_KIB_GOAL,
    })
    # Threads that do not come with connections: at most one more per
    # server CPU, whatever the number of connections.
    before = min(r["threads_before"] for r in held_runs)
    under_load = [r["threads_under_load"] for r in held_runs if r.get("threads_under_load") is not None]
    entry["threads_before"] = before
    entry["threads_with_idle"] = max(r["threads_with_idle"] for r in held_runs)
    entry["threads_under_load"] = max(under_load, default=None)
    most = max([entry["threads_with_idle"]] + under_load)
    entry["checks"].append({
        "what": f"threads independent of connections (at most {server_cpu_count} more than the "
                f"{before} before the connections)",
        "value": most,
        "met": most - before <= server_cpu_count,
    })


def slow_checks(entry, records):
    runs = [r for r in records if r["scenario"] == "slow_heads" and r["side"] == "service" and "rate" in r]
    if not runs:
        return
    clients = min(r["slow_clients"] for r in runs)
    entry["slow_clients"] = clients
    entry["slow_held"] = min(r["slow_held"] for r in runs)
    entry["slow_bytes_per_client_second"] = min(r["slow_bytes_per_client_second"] for r in runs)
    entry["slow_worst_late_ms"] = max(r["slow_worst_late_ms"] for r in runs)
    entry["threads_with_slow"] = max(r.get("threads_with_slow", 0) for r in runs)
    entry["checks"].append({
        "what": f"all {clients} slow clients kept open and never answered early",
        "value": entry["slow_held"],
        "met": all(r["slow_dropped"] == 0 and r["slow_bad_answers"] == 0 for r in runs),
    })


def summarize(records, meta):
    server_cpu_count = len(str(meta.get("server_cpus", "")).split(",")) or 1
    scenarios = []
    for key, label, anchor, goal, p99_goal in SCENARIOS:
        entry = compare(records, key, label, anchor, goal, p99_goal)
        if entry is None:
            continue
        if key == "idle_conns":
            idle_checks(entry, records, server_cpu_count)
        elif key == "slow_heads":
            slow_checks(entry, records)
        entry["met"] = all(c["met"] for c in entry["checks"])
        scenarios.append(entry)

    sizes = sorted({int(r["scenario"][len(SWEEP_PREFIX):-1]) for r in records
                    if r["scenario"].startswith(SWEEP_PREFIX)})
    sweep = []
    for k in sizes:
        entry = compare(records, f"{SWEEP_PREFIX}{k}k", f"GET {k} KiB file, 64 conns", "nginx", 1.0, None)
        entry["kib"] = k
        sweep.append(entry)

    idle = []
    probes = [r for r in records if r["scenario"] == "idle_service" and "switches" in r]
    for server in ("service", "nginx"):
        for connections in sorted({r.get("connections", 0) for r in probes if r["server"] == server}):
            mine = [r for r in probes if r["server"] == server and r.get("connections", 0) == connections]
            idle.append({
                "server": server,
                "connections": connections,
                "seconds": mine[0]["seconds"],
                "wakeups": max(r["switches"] for r in mine),
                "threads": max(r["threads_after"] for r in mine),
                "rss_kib": median(r["rss_kib"] for r in mine),
                "pss_kib": median(r["pss_kib"] for r in mine),
            })
    service_idle = [i for i in idle if i["server"] == "service"]
    if service_idle:
        scenarios.append({
            "scenario": "idle_service",
            "label": "idle service",
            "anchor": "nginx",
            "probes": idle,
            "checks": [{
                "what": "no wake-ups while nothing happens" + "".join(
                    f", {i['wakeups']} in {i['seconds']:.0f} s with {i['connections']} connections"
                    for i in service_idle),
                "value": max(i["wakeups"] for i in service_idle),
                "met": all(i["wakeups"] == 0 for i in service_idle),
            }],
        })
        scenarios[-1]["met"] = scenarios[-1]["checks"][0]["met"]

    nginx_runs = [r for r in records if r["side"] == "anchor" and r.get("server") == "nginx"]
    service_runs = [r for r in records if r["side"] == "service" and "rate" in r]
    memory = {
        "service_idle_rss_kib": median(r.get("idle_rss_kib") for r in service_runs),
        "nginx_idle_rss_kib": median(r.get("idle_rss_kib") for r in nginx_runs),
        "service_idle_pss_kib": median(r.get("idle_pss_kib") or None for r in service_runs),
        "nginx_idle_pss_kib": median(r.get("idle_pss_kib") or None for r in nginx_runs),
    }
    return scenarios, sweep, memory


def fmt_rate(v):
    return "-" if v is None else f"{v:,.0f}"


def fmt_ms(us):
    return "-" if us is None else f"{us / 1000:.2f}"


def fmt_mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f}"


def fmt_kib(kib):
    return "-" if kib is None else f"{kib:.2f}"


def fmt_pct(v):
    return "-" if v is None else f"{v * 100:.0f}%"


def fmt_count(v):
    return "-" if v is None else f"{v:.0f}"


def fmt_range(values):
    return "-" if not values else f"{min(values):.2f}-{max(values):.2f}"


def fmt_x(v):
    return "-" if v is None else f"{v:.2f}"


def table(head, rows):
    widths = [max(len(str(row[i])) for row in rows + [head]) for i in range(len(head))]
    line = lambda cells: "  ".join(str(c).ljust(w) if i < 2 else str(c).rjust(w)
                                   for i, (c, w) in enumerate(zip(cells, widths)))
    print(line(head))
    print(line(["-" * w for w in widths]))
    for row in rows:
        print(line(row))


def print_table(scenarios, sweep, memory, meta):
    print()
    print(f"container-api against its anchors: {meta.get('seconds')} s runs, {meta.get('rounds')} rounds, "
          f"medians; server on CPUs {meta.get('server_cpus')}, load on CPUs {meta.get('client_cpus')}")
    print(f"network: {meta.get('isolation')}")
    print()
    rows = []
    for s in scenarios:
        if "ratio" not in s:
            continue
        rows.append([s["label"], s["anchor"], fmt_rate(s["service_rate"]), fmt_rate(s["anchor_rate"]),
                     fmt_x(s["ratio"]), fmt_range(s["ratios"]), f">= {s['goal']:.2f}",
                     fmt_ms(s["service_p99_us"]), fmt_ms(s["anchor_p99_us"]), fmt_x(s["p99_ratio"]),
                     "-" if s["p99_goal"] is None else f"<= {s['p99_goal']:.2f}",
                     fmt_mib(s["service_peak_rss_kib"]), fmt_mib(s["anchor_peak_rss_kib"]),
                     "yes" if s["met"] else "NO"])
    table(["scenario", "anchor", "service/s", "anchor/s", "ratio", "rounds", "goal", "p99 svc ms", "p99 anc ms",
           "p99 ratio", "goal", "peak RSS svc MiB", "peak RSS anc MiB", "met"], rows)
    print()
    print("ratio = median over rounds of service/anchor (p99 ratio likewise), rounds = the least and the most of")
    print("those ratios; the 404 rows count only 404 answers;")
    print("met = every goal of the scenario, listed below")
    print()
    print("goals:")
    for s in scenarios:
        for c in s["checks"]:
            value = c["value"]
            shown = f"{value:.2f}" if isinstance(value, float) else str(value)
            print(f"  {s['scenario']:<12} {'met    ' if c['met'] else 'NOT MET'}  {c['what']}: {shown}")
    for s in scenarios:
        if s["scenario"] == "idle_conns" and "idle_connections" in s:
            print()
            print(f"idle connections: {s['idle_connections']} held, limited by {meta.get('connection_cap')}; "
                  f"service RSS with them {fmt_mib(s['rss_with_idle_kib'])} MiB, "
                  f"{fmt_kib(s['rss_per_idle_conn_kib'])} KiB per connection; nginx "
                  f"{fmt_kib(s['nginx_rss_per_idle_conn_kib'])} KiB per connection, "
                  f"{fmt_rate(s['nginx_rate_with_idle'])}/s and p99 {fmt_ms(s['nginx_p99_us_with_idle'])} ms "
                  f"with them under the same load")
            print(f"service threads: {s['threads_before']} before the connections, {s['threads_with_idle']} with "
                  f"them idle, {fmt_count(s['threads_under_load'])} with them under load")
        if s["scenario"] == "slow_heads" and "slow_clients" in s:
            print(f"slow heads: {s['slow_clients']} clients, {s['slow_held']} kept open, "
                  f"{s['slow_bytes_per_client_second']:.3f} bytes per client and second (at least), "
                  f"sends at most {s['slow_worst_late_ms']:.0f} ms late; service threads with them "
                  f"{s['threads_with_slow']}")
        if s["scenario"] == "idle_service":
            for p in s["probes"]:
                print(f"idle {p['server']:<7} with {p['connections']:>6} connections: {p['wakeups']} wake-ups "
                      f"in {p['seconds']:.0f} s, {p['threads']} threads, RSS {fmt_mib(p['rss_kib'])} MiB, "
                      f"PSS {fmt_mib(p['pss_kib'])} MiB")
    print()
    print("where the time goes, under the load of each run (from a fifth of it to three quarters; medians; "
          "the spawn anchor is not watched):")
    table(["scenario", "anchor", "cs/req svc", "cs/req anc", "CPU us/req svc", "CPU us/req anc",
           "kernel share svc", "kernel share anc", "threads svc", "threads anc"],
          [[s["scenario"], s["anchor"], fmt_x(s["service_switches_per_request"]),
            fmt_x(s["anchor_switches_per_request"]), fmt_x(s["service_cpu_us_per_request"]),
            fmt_x(s["anchor_cpu_us_per_request"]), fmt_pct(s["service_cpu_sys_share"]),
            fmt_pct(s["anchor_cpu_sys_share"]), fmt_count(s["service_threads_under_load"]),
            fmt_count(s["anchor_threads_under_load"])]
           for s in scenarios + sweep if "ratio" in s])
    if sweep:
        print()
        print(f"small-file crossover ({meta.get('sweep_seconds')} s runs, {meta.get('sweep_rounds')} rounds, 64 conns):")
        table(["file", "anchor", "service/s", "nginx/s", "ratio", "p99 svc ms", "p99 nginx ms", "p99 ratio"],
              [[f"{s['kib']} KiB", "nginx", fmt_rate(s["service_rate"]), fmt_rate(s["anchor_rate"]),
                fmt_x(s["ratio"]), fmt_ms(s["service_p99_us"]), fmt_ms(s["anchor_p99_us"]), fmt_x(s["p99_ratio"])]
               for s in sweep])
    print()
    print(f"idle RSS: service {fmt_mib(memory['service_idle_rss_kib'])} MiB, "
          f"nginx (all processes) {fmt_mib(memory['nginx_idle_rss_kib'])} MiB; "
          f"PSS, where shared pages count once: service {fmt_mib(memory['service_idle_pss_kib'])} MiB, "
          f"nginx {fmt_mib(memory['nginx_idle_pss_kib'])} MiB")


def print_load(records, cpus):
    """Warns when other work kept the machine busy around the runs."""
    busy = [r["background_cpus"] for r in records if isinstance(r.get("background_cpus"), (int, float))]
    if not busy:
        return
    print(f"CPUs busy with other work just before each run: median {statistics.median(busy):.1f}, "
          f"at most {max(busy):.1f} of {cpus}")
    if statistics.median(busy) > 1 or max(busy) > 3:
        print("WARNING: other work kept the machine busy during the runs; the numbers are not reliable")


def print_change(previous, scenarios):
    old = {s["scenario"]: s for s in previous.get("scenarios", [])}
    lines = []
    for s in scenarios:
        o = old.get(s["scenario"])
        if o is None or not o.get("service_rate") or not o.get("ratio") or not s.get("service_rate"):
            continue
        change = (s["service_rate"] / o["service_rate"] - 1) * 100
        lines.append(f"  {s['label']:<42} service {fmt_rate(o['service_rate'])} -> {fmt_rate(s['service_rate'])}/s "
                     f"({change:+.1f}%), ratio {o['ratio']:.2f} -> {s['ratio']:.2f}")
    if lines:
        print()
        print(f"change against the previous results ({previous.get('meta', {}).get('date', 'unknown date')}):")
        print("\n".join(lines))


def number(v, scale=1.0):
    return "NaN" if v is None else f"{v * scale:.6g}"


def draw(scenarios, sweep, meta, chart_path):
    """Draws throughput and p99 of every compared scenario beside its anchor,
    and the size sweep, into one SVG with gnuplot."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("(gnuplot is missing, so no chart was drawn; scripts/install/bench-deps.sh installs it)")
        return
    with tempfile.TemporaryDirectory() as scratch:
        bars = os.path.join(scratch, "bars.tsv")
        with open(bars, "w", encoding="utf-8") as f:
            for s in scenarios:
                if "ratio" in s:
                    f.write("\t".join([f"{s['scenario']} ({s['anchor']})", number(s["service_rate"]),
                                       number(s["anchor_rate"]), number(s["service_p99_us"], 1e-3),
                                       number(s["anchor_p99_us"], 1e-3), number(s["ratio"]),
                                       number(s["p99_ratio"]), number(s["goal"]),
                                       number(s["p99_goal"])]) + "\n")
        sizes = os.path.join(scratch, "sweep.tsv")
        with open(sizes, "w", encoding="utf-8") as f:
            for s in sweep:
                f.write("\t".join([str(s["kib"]), number(s["service_rate"]), number(s["anchor_rate"]),
                                   number(s["ratio"])]) + "\n")
        title = (f"container-api against its anchors, {meta.get('date', '')}, commit {meta.get('commit', '')}: "
                 f"medians of {meta.get('rounds')} rounds of {meta.get('seconds')} s")
        args = [gnuplot, "-e", f"bars='{bars}'; sweep='{sizes}'; out='{chart_path}'; "
                f"heading='{title}'; has_sweep={1 if sweep else 0}", os.path.join(HERE, "chart.gp")]
        done = subprocess.run(args, capture_output=True, text=True)
        if done.returncode != 0:
            fail(f"gnuplot could not draw the chart:\n{done.stderr}")
    print(f"chart drawn in {chart_path}")


def report(records_path, latest_path, args):
    meta = parse_pairs(args)
    with open(records_path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f if line.strip()]
    if not records:
        fail("no runs to report")
    scenarios, sweep, memory = summarize(records, meta)
    print_table(scenarios, sweep, memory, meta)
    print_load(records, meta.get("cpus", 0))
    if os.path.exists(latest_path):
        try:
            with open(latest_path, encoding="utf-8") as f:
                print_change(json.load(f), scenarios)
        except (OSError, ValueError) as e:
            print(f"(the previous results in {latest_path} could not be read: {e})")
        os.replace(latest_path, os.path.join(os.path.dirname(latest_path), "previous.json"))
    os.makedirs(os.path.dirname(latest_path), exist_ok=True)
    with open(latest_path, "w", encoding="utf-8") as f:
        json.dump({"meta": meta, "scenarios": scenarios, "sweep": sweep, "memory": memory, "runs": records},
                  f, indent=2)
        f.write("\n")
    print()
    print(f"written to {latest_path}")
    if meta.get("chart"):
        draw(scenarios, sweep, meta, meta["chart"])


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "add":
        add(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) == 3 and sys.argv[1] == "slow":
        slow(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "report":
        report(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        fail(__doc__)


if __name__ == "__main__":
    main()
