"""Prints the benchmark's table and goals, compares them with the results
of the run before, writes the results as JSON and has them drawn."""
import json
import os
import statistics

from chart import draw
from errors import BenchError
from formats import fmt_kib, fmt_mib, fmt_ms, fmt_us, fmt_pct, fmt_count, fmt_range, fmt_rate, fmt_x, table
from summary import summarize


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
        if s["scenario"] == "cold_404_1":
            print()
            line = (f"a client's round trip after the CPUs went idle (404 on 1 conn, the client pausing after each "
                    f"answer): p50 {fmt_us(s['service_p50_us'])} us, nginx {fmt_us(s['anchor_p50_us'])} us")
            if s["spawn_1_bound"] is not None:
                line += (f"; GET /service on 1 conn pays it on top of a spawn, which takes the spawn loop "
                         f"{fmt_us(s['spawn_period_us'])} us, so it can reach at most {s['spawn_1_bound']:.2f}x the "
                         f"spawn loop")
            print(line)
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
    for s in scenarios:
        if s["scenario"] == "profile":
            print_costs(s["rows"])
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


def print_costs(rows):
    """The profile's table: what one request costs each server, and where
    the service spends its CPU."""
    print()
    print("cost per request (profile: strace -c -f with the children, perf stat of the server's own threads, "
          "separate runs; strace slows the runs it watches):")
    table(["request", "conns", "server", "syscalls/req", "cs/req", "migrations/req", "most calls per request"],
          [[r["case"], str(r["connections"]), r["server"], f"{r['syscalls_per_request']:.1f}",
            f"{r['switches_per_request']:.3f}", f"{r['migrations_per_request']:.3f}",
            " ".join(f"{name} {n:.2f}" for n, name in r["top_syscalls"][:4])] for r in rows])
    print("the service's busiest functions (perf record -e cpu-clock, self time):")
    for r in rows:
        if r.get("top_frames"):
            print(f"  {r['case']}, {r['connections']} conns: " +
                  "; ".join(f"{share:.1f}% {name}" for share, name in r["top_frames"]))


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


def report(records, latest_path, meta):
    """Reports the records with the run's meta data: prints the table,
    compares it with latest_path when that exists (which then becomes
    previous.json beside it), writes the new results there and draws them in
    the chart that meta names."""
    if not records:
        raise BenchError("no runs to report")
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
