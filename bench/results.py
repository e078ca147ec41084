#!/usr/bin/env python3
"""Checks and collects the benchmark's runs, then reports them.

    results.py add RECORDS key=value...   checks one run and appends it
    results.py report RECORDS LATEST key=value...
                                          prints the table, compares it with
                                          LATEST when that exists, and writes
                                          the new results there

A run of wrk is given by output=FILE (wrk's output with the line that
bench/report.lua prints), expect=ok|404 and body=BYTES; a run of the spawn
anchor by output=FILE holding its JSON line. Every other key=value is kept
in the record as it is (numbers as numbers).
"""
import json
import os
import statistics
import sys

# The scenarios in the order they are reported: what is compared, the unit,
# and the least ratio of the service to its anchor that meets the goal.
SCENARIOS = [
    ("file_1k", "GET 1 KiB file, 64 conns", "nginx", "req/s", 1.0),
    ("file_1m", "GET 1 MiB file, 16 conns", "nginx", "req/s", 1.0),
    ("not_found", "404, 64 conns", "nginx return 404", "req/s", 1.0),
    ("range", "Range 100-199 of 1 KiB, 64 conns", "nginx", "req/s", 1.0),
    ("spawn", "GET /service (spawns docker), 16 conns", "posix_spawn loop", "req/s", 0.8),
    ("idle_10k", "1 KiB file, 64 conns + idle conns", "same without idle", "req/s", 0.9),
]
# The most resident memory the service may need for each idle connection.
IDLE_KIB_GOAL = 64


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
    for line in text.splitlines():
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
    result, text = bench_line(rec.pop("output"))
    if "failures" in result:
        check_spawn(rec, result, text)
    else:
        check_wrk(rec, result, text)
    with open(records_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(rec) + "\n")
    print(f"  {rec['scenario']:<10} {rec['side']:<7} round {rec['round']}: "
          f"{rec['rate']:>10.0f}/s  p99 {rec['p99_us'] / 1000:.2f} ms  peak RSS {rec.get('peak_rss_kib', 0) / 1024:.1f} MiB",
          flush=True)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def summarize(records):
    scenarios = []
    for key, label, anchor, unit, goal in SCENARIOS:
        runs = [r for r in records if r["scenario"] == key]
        if not runs:
            continue
        service = {r["round"]: r for r in runs if r["side"] == "service"}
        other = {r["round"]: r for r in runs if r["side"] == "anchor"}
        rounds = sorted(set(service) & set(other))
        # Each round pairs runs made one right after the other, so the ratio
        # is taken per round and the median of those is reported.
        ratios = [service[n]["rate"] / other[n]["rate"] for n in rounds]
        entry = {
            "scenario": key,
            "label": label,
            "anchor": anchor,
            "unit": unit,
            "service_rate": median(r["rate"] for r in service.values()),
            "anchor_rate": median(r["rate"] for r in other.values()),
            "ratio": median(ratios),
            "ratios": ratios,
            "goal": goal,
            "service_p99_us": median(r["p99_us"] for r in service.values()),
            "anchor_p99_us": median(r["p99_us"] for r in other.values()),
            "service_peak_rss_kib": median(r.get("peak_rss_kib") for r in service.values()),
            "anchor_peak_rss_kib": median(r.get("peak_rss_kib") for r in other.values()),
        }
        entry["met"] = entry["ratio"] is not None and entry["ratio"] >= goal
        if key == "idle_10k":
            entry["idle_connections"] = median(r.get("idle_connections") for r in service.values())
            entry["rss_per_idle_conn_kib"] = median(r.get("rss_per_idle_conn_kib") for r in service.values())
            entry["rss_with_idle_kib"] = median(r.get("rss_with_idle_kib") for r in service.values())
            entry["rss_goal_kib"] = IDLE_KIB_GOAL
            entry["rss_met"] = entry["rss_per_idle_conn_kib"] is not None and entry["rss_per_idle_conn_kib"] <= IDLE_KIB_GOAL
        scenarios.append(entry)
    nginx_runs = [r for r in records if r["side"] == "anchor" and r.get("server") == "nginx"]
    service_runs = [r for r in records if r["side"] == "service"]
    memory = {
        "service_idle_rss_kib": median(r.get("idle_rss_kib") for r in service_runs),
        "nginx_idle_rss_kib": median(r.get("idle_rss_kib") for r in nginx_runs),
        "service_idle_pss_kib": median(r.get("idle_pss_kib") or None for r in service_runs),
        "nginx_idle_pss_kib": median(r.get("idle_pss_kib") or None for r in nginx_runs),
    }
    return scenarios, memory


def fmt_rate(v):
    return "-" if v is None else f"{v:,.0f}"


def fmt_ms(us):
    return "-" if us is None else f"{us / 1000:.2f}"


def fmt_mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f}"


def print_table(scenarios, memory, meta):
    head = ["scenario", "anchor", "service/s", "anchor/s", "ratio", "goal", "met",
            "p99 svc ms", "p99 anc ms", "peak RSS svc MiB", "peak RSS anc MiB"]
    rows = []
    for s in scenarios:
        rows.append([s["label"], s["anchor"], fmt_rate(s["service_rate"]), fmt_rate(s["anchor_rate"]),
                     f"{s['ratio']:.2f}", f">= {s['goal']:.1f}", "yes" if s["met"] else "NO",
                     fmt_ms(s["service_p99_us"]), fmt_ms(s["anchor_p99_us"]),
                     fmt_mib(s["service_peak_rss_kib"]), fmt_mib(s["anchor_peak_rss_kib"])])
    widths = [max(len(str(row[i])) for row in rows + [head]) for i in range(len(head))]
    line = lambda cells: "  ".join(str(c).ljust(w) if i < 2 else str(c).rjust(w)
                                   for i, (c, w) in enumerate(zip(cells, widths)))
    print()
    print(f"container-api against its anchors: {meta.get('seconds')} s runs, {meta.get('rounds')} rounds, "
          f"medians; server on CPUs {meta.get('server_cpus')}, load on CPUs {meta.get('client_cpus')}")
    print(f"network: {meta.get('isolation')}")
    print()
    print(line(head))
    print(line(["-" * w for w in widths]))
    for row in rows:
        print(line(row))
    print()
    print("ratio = median over rounds of service/anchor; the 404 rows count only 404 answers")
    print(f"idle RSS: service {fmt_mib(memory['service_idle_rss_kib'])} MiB, "
          f"nginx (all processes) {fmt_mib(memory['nginx_idle_rss_kib'])} MiB; "
          f"PSS, where shared pages count once: service {fmt_mib(memory['service_idle_pss_kib'])} MiB, "
          f"nginx {fmt_mib(memory['nginx_idle_pss_kib'])} MiB")
    for s in scenarios:
        if s["scenario"] == "idle_10k":
            print(f"idle connections: {s['idle_connections']:.0f} held; service RSS with them "
                  f"{fmt_mib(s['rss_with_idle_kib'])} MiB, {s['rss_per_idle_conn_kib']:.1f} KiB per connection "
                  f"(goal <= {s['rss_goal_kib']} KiB: {'yes' if s['rss_met'] else 'NO'})")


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
        if o is None or not o.get("service_rate") or not o.get("ratio"):
            continue
        change = (s["service_rate"] / o["service_rate"] - 1) * 100
        lines.append(f"  {s['label']:<42} service {fmt_rate(o['service_rate'])} -> {fmt_rate(s['service_rate'])}/s "
                     f"({change:+.1f}%), ratio {o['ratio']:.2f} -> {s['ratio']:.2f}")
    if lines:
        print()
        print(f"change against the previous results ({previous.get('meta', {}).get('date', 'unknown date')}):")
        print("\n".join(lines))


def report(records_path, latest_path, args):
    meta = parse_pairs(args)
    with open(records_path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f if line.strip()]
    if not records:
        fail("no runs to report")
    scenarios, memory = summarize(records)
    print_table(scenarios, memory, meta)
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
        json.dump({"meta": meta, "scenarios": scenarios, "memory": memory, "runs": records}, f, indent=2)
        f.write("\n")
    print()
    print(f"written to {latest_path}")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "add":
        add(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) >= 4 and sys.argv[1] == "report":
        report(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        fail(__doc__)


if __name__ == "__main__":
    main()
