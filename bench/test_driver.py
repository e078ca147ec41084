"""Checks of the benchmark driver's own logic, without servers or load:

    python3 -m unittest discover -s bench -p 'test_*.py'
"""
import json
import os
import shutil
import signal
import tempfile
import threading
import time
import unittest
from unittest import mock

import chart
import proc_stats
import request_costs
import settings
from errors import BenchError
from processes import Processes
from records import Records, slow_report
from summary import cold_round_trip, compare, summarize


def wrk_result(**changes):
    result = {"requests": 1000, "duration_us": 2_000_000, "bytes": 1000 * (1024 + 200), "connect": 0, "read": 0,
              "write": 0, "timeout": 0, "status": 0, "p50_us": 100, "p99_us": 900, "max_us": 2000}
    result.update(changes)
    return result


class RecordsTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def output(self, result, prefix="BENCH "):
        path = os.path.join(self.scratch.name, "out")
        with open(path, "w", encoding="utf-8") as f:
            f.write("Running 2s test\n" + prefix + json.dumps(result) + "\n")
        return path

    def add(self, result, expect="ok", body=1024):
        rec = {"scenario": "file_1k_64", "side": "service", "round": 1, "expect": expect, "body": body}
        records = Records()
        with mock.patch("builtins.print"):
            records.add_run(rec, self.output(result))
        return records.all[-1]

    def test_refuses_runs_with_errors_it_did_not_expect(self):
        cases = [
            ("a socket error", wrk_result(read=3), "ok", 1024, "socket errors"),
            ("no request", wrk_result(requests=0), "ok", 1024, "no request finished"),
            ("an error status", wrk_result(status=5), "ok", 1024, "error status"),
            ("an answer not an error where 404s are expected", wrk_result(status=999), 404, 19, "were not errors"),
            ("a body cut short", wrk_result(bytes=1000 * 1000), "ok", 1024, "bytes per answer"),
            ("far more bytes than one answer", wrk_result(bytes=1000 * 4000), "ok", 1024, "bytes per answer"),
        ]
        for name, result, expect, body, message in cases:
            with self.subTest(name), self.assertRaisesRegex(BenchError, message):
                self.add(result, expect, body)

    def test_keeps_a_clean_run_with_its_rate(self):
        rec = self.add(wrk_result())
        self.assertEqual(rec["rate"], 500.0)
        self.assertEqual((rec["p50_us"], rec["p99_us"], rec["requests"]), (100, 900, 1000))
        rec = self.add(wrk_result(status=1000, bytes=1000 * 200), expect=404, body=19)
        self.assertEqual(rec["requests"], 1000)

    def test_spawn_anchor_run_keeps_its_own_peak(self):
        result = {"spawns": 50, "failures": 0, "seconds": 1.0, "rate": 50.0, "p50_us": 7, "p99_us": 9,
                  "max_rss_kib": 3000}
        rec = self.add(result)
        self.assertEqual((rec["rate"], rec["peak_rss_kib"]), (50.0, 3000))
        with self.assertRaisesRegex(BenchError, "spawns failed"):
            self.add(dict(result, failures=1))

    def test_slow_clients_behind_their_schedule_are_refused(self):
        kept = {"clients": 100, "held": 100, "dropped": 0, "bytes": 1000, "seconds": 10.0,
                "bytes_per_client_second": 1.0, "late_sends": 0, "worst_late_ms": 3, "bad_answers": 0}
        self.assertEqual(slow_report(self.output(kept, ""))["slow_held"], 100)
        for name, changes in (("too slow", {"bytes_per_client_second": 0.9}), ("late", {"late_sends": 11})):
            with self.subTest(name), self.assertRaisesRegex(BenchError, "did not keep their rate"):
                slow_report(self.output(dict(kept, **changes), ""))


def run(scenario, side, round_, rate, p99):
    return {"scenario": scenario, "side": side, "round": round_, "rate": rate, "p99_us": p99}


class SummaryTest(unittest.TestCase):
    def test_ratio_is_the_median_of_the_rounds_paired(self):
        # Rounds are paired by number, whatever order they were recorded in.
        records = [run("file_1k_64", "service", 1, 300, 10), run("file_1k_64", "anchor", 2, 100, 10),
                   run("file_1k_64", "anchor", 1, 200, 20), run("file_1k_64", "service", 2, 120, 5),
                   run("file_1k_64", "service", 3, 999, 5)]
        entry = compare(records, "file_1k_64", "label", "nginx", 1.3, 0.9)
        self.assertEqual(entry["ratios"], [1.5, 1.2])
        self.assertAlmostEqual(entry["ratio"], 1.35)
        self.assertAlmostEqual(entry["p99_ratio"], 0.5)
        self.assertEqual([c["met"] for c in entry["checks"]], [True, True])
        entry = compare(records, "file_1k_64", "label", "nginx", 1.4, 0.4)
        self.assertEqual([c["met"] for c in entry["checks"]], [False, False])

    def test_cold_round_trip_bounds_get_service_on_one_connection(self):
        cold = [dict(run("cold_404_1", side, r, 800, 400), p50_us=p50)
                for side, r, p50 in (("service", 1, 240), ("service", 2, 260), ("anchor", 1, 200),
                                     ("anchor", 2, 220))]
        spawns = [run("spawn_1", "anchor", 1, 900, 0), run("spawn_1", "anchor", 2, 1100, 0),
                  run("spawn_1", "service", 1, 700, 0)]
        entry = cold_round_trip(cold + spawns)
        self.assertEqual((entry["service_p50_us"], entry["anchor_p50_us"]), (250, 210))
        # The anchor's period is that of its median rate: 1000 us, of which
        # a 250 us round trip on top leaves at most 0.8 of the rate.
        self.assertAlmostEqual(entry["spawn_period_us"], 1000)
        self.assertAlmostEqual(entry["spawn_1_bound"], 0.8)
        scenarios, _, _ = summarize(cold + spawns, {"server_cpus": "0,1"})
        self.assertIn("cold_404_1", [s["scenario"] for s in scenarios])
        # Without the spawn runs the round trip stands alone; without the
        # paused runs there is nothing to tell.
        alone = cold_round_trip(cold)
        self.assertEqual(alone["service_p50_us"], 250)
        self.assertIsNone(alone["spawn_period_us"])
        self.assertIsNone(alone["spawn_1_bound"])
        self.assertIsNone(cold_round_trip(spawns))

    def test_idle_service_with_any_wakeup_misses_its_goal(self):
        probe = {"scenario": "idle_service", "server": "service", "side": "service", "connections": 0,
                 "seconds": 5.0, "threads_after": 7, "rss_kib": 5000, "pss_kib": 2000}
        for wakeups, met in ((0, True), (1, False)):
            scenarios, _, _ = summarize([dict(probe, switches=wakeups)], {"server_cpus": "0,1"})
            with self.subTest(wakeups=wakeups):
                self.assertEqual([s["scenario"] for s in scenarios], ["idle_service"])
                self.assertEqual(scenarios[0]["met"], met)


class ChartTest(unittest.TestCase):
    def test_run_without_compared_rates_draws_no_chart_and_does_not_fail(self):
        # A run of only the paused 404 has nothing to draw bars of; gnuplot
        # would refuse the empty plot and fail the whole benchmark. The chart
        # of an earlier run goes, as it does not match the new results.
        with tempfile.TemporaryDirectory() as scratch, mock.patch("builtins.print") as shown:
            path = os.path.join(scratch, "chart.svg")
            with open(path, "w", encoding="utf-8") as f:
                f.write("<svg>an earlier run's chart</svg>")
            chart.draw([{"scenario": "cold_404_1", "checks": [], "met": True}], [], {}, path)
            self.assertFalse(os.path.exists(path))
            self.assertIn("no chart was drawn", shown.call_args[0][0])

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
    def test_sweep_alone_is_drawn_without_the_panels_of_compared_rates(self):
        sweep = [{"kib": k, "service_rate": 300_000 - k, "anchor_rate": 200_000, "ratio": 1.5} for k in (1, 2)]
        with tempfile.TemporaryDirectory() as scratch, mock.patch("builtins.print"):
            path = os.path.join(scratch, "chart.svg")
            chart.draw([], sweep, {}, path)
            with open(path, encoding="utf-8") as f:
                drawn = f.read()
        self.assertIn("small-file crossover", drawn)
        self.assertNotIn("throughput: service", drawn)


class ProcessesTest(unittest.TestCase):
    def test_stop_all_ends_a_run_that_was_interrupted(self):
        processes = Processes()
        output = tempfile.NamedTemporaryFile()
        self.addCleanup(output.close)
        started = []
        self.addCleanup(lambda: [(p.kill(), p.wait()) for p in started])
        real_start = processes.start

        # The interruption comes once the process has started, while the run
        # waits for it.
        def start(*args, **kwargs):
            started.append(real_start(*args, **kwargs))
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            return started[-1]

        def interrupt(_number, _frame):
            raise KeyboardInterrupt

        previous = signal.signal(signal.SIGALRM, interrupt)
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        processes.start = start
        with self.assertRaises(KeyboardInterrupt):
            processes.run(["sleep", "30"], output=output.name)
        self.assertIsNone(started[0].poll())
        processes.stop_all()
        self.assertEqual(started[0].returncode, -signal.SIGTERM)

    def test_pinned_process_runs_on_its_cpus(self):
        cpu = str(min(os.sched_getaffinity(0)))
        processes = Processes()
        output = tempfile.NamedTemporaryFile()
        self.addCleanup(output.close)
        status, text = processes.run(["grep", "Cpus_allowed_list", "/proc/self/status"], cpus=cpu,
                                     output=output.name)
        self.assertEqual((status, text.split()[-1]), (0, cpu))


class WindowTest(unittest.TestCase):
    def test_window_stopped_before_its_end_has_no_figures(self):
        stop = threading.Event()
        threading.Timer(0.1, stop.set).start()
        self.assertIsNone(proc_stats.window(0.0, 30.0, [os.getpid()], time.monotonic(), stop))


class SettingsTest(unittest.TestCase):
    def test_more_idle_connections_than_the_machine_allows_are_refused(self):
        with mock.patch.dict(os.environ, {"BENCH_IDLE": str(10**9)}):
            wanted = settings.from_environment()
        self.assertEqual(wanted.idle, 10**9)
        with self.assertRaisesRegex(BenchError, "BENCH_IDLE=1000000000 is more than"):
            settings.measure_machine(wanted)

    def test_unknown_scenario_is_refused(self):
        with mock.patch.dict(os.environ, {"BENCH_SCENARIOS": "file_1k_64 nonesuch"}):
            with self.assertRaisesRegex(BenchError, "unknown scenario nonesuch"):
                settings.from_environment()


if __name__ == "__main__":
    unittest.main()


class RequestCostsTest(unittest.TestCase):
    """The profile's readings of strace's and perf's summaries."""

    def write(self, text):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        path = os.path.join(scratch.name, "out")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_strace_summary_with_and_without_errors(self):
        path = self.write("% time     seconds  usecs/call     calls    errors syscall\n"
                          "------ ----------- ----------- --------- --------- ----------------\n"
                          " 60.00    0.060000          50      1200           sendmsg\n"
                          " 30.00    0.030000          25       300       100 openat\n"
                          "------ ----------- ----------- --------- --------- ----------------\n"
                          "100.00    0.090000          60      1500       100 total\n")
        total, by_name = request_costs.strace_calls(path)
        self.assertEqual(total, 1500)
        self.assertEqual(by_name, {"sendmsg": 1200, "openat": 300})
        self.assertEqual(request_costs.top_of(dict(by_name, close=0), 100), [[12.0, "sendmsg"], [3.0, "openat"]])
        with self.assertRaisesRegex(BenchError, "no summary"):
            request_costs.strace_calls(self.write("strace: attach: ptrace(PTRACE_SEIZE, 1): no such process\n"))

    def test_perf_stat_counts(self):
        path = self.write("# started on Sat\n\n2500,,context-switches,1000,100.00,,\n"
                          "<not counted>,,cpu-migrations,0,0.00,,\n")
        self.assertEqual(request_costs.perf_counts(path), {"context-switches": 2500})
        with self.assertRaisesRegex(BenchError, "counted nothing"):
            request_costs.perf_counts(self.write("\n"))
