"""Sums the records of the runs up: per scenario the medians of the service
and of its anchor, the per-round ratios and their median, and the goals
each scenario meets; the size sweep; the idle servers; the memory."""
import statistics

from formats import fmt_kib

# The scenarios of the main table in the order they are reported: what is
# compared, the least ratio of the service's rate to its anchor's that meets
# the goal, and the most ratio of their p99 latencies (None: no goal).
SCENARIOS = [
    ("file_1k_1", "GET 1 KiB file, 1 conn", "nginx", 1.0, None),
    ("file_1k_4", "GET 1 KiB file, 4 conns", "nginx", 1.0, None),
    ("file_1k_16", "GET 1 KiB file, 16 conns", "nginx", 1.3, 0.9),
    ("file_1k_64", "GET 1 KiB file, 64 conns", "nginx", 1.4, 0.8),
    ("range_1", "Range 100-199 of 1 KiB, 1 conn", "nginx", 1.0, None),
    ("range_4", "Range 100-199 of 1 KiB, 4 conns", "nginx", 1.0, None),
    ("range_16", "Range 100-199 of 1 KiB, 16 conns", "nginx", 1.3, 0.9),
    ("range_64", "Range 100-199 of 1 KiB, 64 conns", "nginx", 1.4, 0.8),
    ("file_1m", "GET 1 MiB file, 16 conns", "nginx", 1.0, None),
    ("not_found", "404, 64 conns", "nginx return 404, same headers", 1.1, None),
    ("not_found_bare", "404, 64 conns", "nginx return 404, no added header", 1.0, None),
    ("spawn_1", "GET /service (spawns docker), 1 conn", "posix_spawn loop, 1 thread", 0.9, None),
    ("spawn_4", "GET /service (spawns docker), 4 conns", "posix_spawn loop, 4 threads", 0.9, None),
    ("spawn_8", "GET /service (spawns docker), 8 conns", "posix_spawn loop, 8 threads", 0.9, None),
    ("spawn", "GET /service (spawns docker), 16 conns", "posix_spawn loop, 16 threads", 1.0, None),
    ("idle_conns", "1 KiB, 64 conns + idle conns held", "same without them", 0.95, None),
    ("slow_heads", "1 KiB, 64 conns + heads at 1 byte/s", "same without them", 0.9, None),
]
SWEEP_PREFIX = "sweep_"
# The most resident memory the service may need for each idle connection.
IDLE_KIB_GOAL = 4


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


def cold_round_trip(records):
    """The round trip of a client that paused (cold_404_1) beside the period
    of one spawn of the anchor at one thread (spawn_1): a GET /service on one
    connection takes at least the two together, so the most it can reach of
    the anchor's rate is period / (period + round trip). None without the
    round trip; the period and the bound are None without the spawn runs."""
    runs = [r for r in records if r["scenario"] == "cold_404_1" and "p50_us" in r]
    service = median(r["p50_us"] for r in runs if r["side"] == "service")
    if service is None:
        return None
    spawn_rate = median(r.get("rate") for r in records if r["scenario"] == "spawn_1" and r["side"] == "anchor")
    period = 1e6 / spawn_rate if spawn_rate else None
    return {
        "scenario": "cold_404_1",
        "label": "404, 1 conn, the client pausing after each answer",
        "anchor": "nginx return 404, same headers",
        "service_p50_us": service,
        "anchor_p50_us": median(r["p50_us"] for r in runs if r["side"] == "anchor"),
        "spawn_period_us": period,
        "spawn_1_bound": None if period is None else period / (period + service),
        "checks": [],
        "met": True,
    }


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

    cold = cold_round_trip(records)
    if cold is not None:
        scenarios.append(cold)

    costs = [r for r in records if r["scenario"] == "profile"]
    if costs:
        scenarios.append({"scenario": "profile", "label": "cost per request", "anchor": "nginx, posix_spawn loop",
                          "rows": costs, "checks": [], "met": True})

    nginx_runs = [r for r in records if r["side"] == "anchor" and r.get("server") == "nginx"]
    service_runs = [r for r in records if r["side"] == "service" and "rate" in r]
    memory = {
        "service_idle_rss_kib": median(r.get("idle_rss_kib") for r in service_runs),
        "nginx_idle_rss_kib": median(r.get("idle_rss_kib") for r in nginx_runs),
        "service_idle_pss_kib": median(r.get("idle_pss_kib") or None for r in service_runs),
        "nginx_idle_pss_kib": median(r.get("idle_pss_kib") or None for r in nginx_runs),
    }
    return scenarios, sweep, memory
