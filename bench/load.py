"""The load: wrk on the load generators' CPUs with report.lua, which prints
its summary as one JSON line, and a measured run of it with its warm-up,
the server's figures under the load and its memory."""
import os
import threading
import time

import proc_stats
from errors import BenchError
from settings import HERE


class Load:
    def __init__(self, settings, machine, scratch, processes, records):
        self.settings = settings
        self.machine = machine
        self.scratch = scratch
        self.processes = processes
        self.records = records

    def run_wrk(self, output, server, connections, seconds, path, headers=(), pause_ms=None):
        """One run of wrk against the server; its output goes to the file
        output. With pause_ms, each connection waits so many milliseconds
        after an answer before it sends its next request."""
        threads = min(self.machine.client_cpu_count, connections)
        argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
                "-s", os.path.join(HERE, "report.lua")]
        for header in headers:
            argv += ["-H", header]
        argv.append(f"http://127.0.0.1:{server.port}{path}")
        env = None if pause_ms is None else dict(os.environ, BENCH_PAUSE_MS=str(pause_ms))
        status, text = self.processes.run(argv, cpus=self.machine.client_cpus, env=env, output=output)
        if status != 0:
            raise BenchError(f"wrk failed: {text}")

    def measure(self, server, scenario, side, round_, expect, body, connections, path, *, headers=(),
                extra=None, after_run=None, start_rss=None, start_pss=0, seconds=None, pause_ms=None):
        """A measured run of wrk with its warm-up; the record is checked and
        kept. extra holds more fields of the record; after_run, when given,
        is called once the load has stopped and returns the fields of what
        it then finds."""
        seconds = self.settings.run_seconds if seconds is None else seconds
        idle_rss = server.kib("VmRSS")
        if self.settings.warmup != 0:
            self.run_wrk(os.path.join(self.scratch, "warmup.out"), server, connections, self.settings.warmup,
                         path, headers, pause_ms)
        # The server's threads, context switches and CPU time from a fifth of
        # the measured run to three quarters of it, read beside the load.
        figures = {}
        stop = threading.Event()
        origin = time.monotonic()
        pids = server.pids()

        def watch():
            figures["window"] = proc_stats.window(seconds / 5, seconds * 3 / 4, pids, origin, stop)

        sampler = threading.Thread(target=watch, daemon=True)
        sampler.start()
        output = os.path.join(self.scratch, "wrk.out")
        try:
            self.run_wrk(output, server, connections, seconds, path, headers, pause_ms)
        finally:
            # A window that reaches past the end of the load would count its
            # end: such a run has no figures of its own.
            late = sampler.is_alive()
            stop.set()
            sampler.join()
        window = None if late else figures.get("window")
        rec = {"scenario": scenario, "side": side, "round": round_, "server": server.kind, "expect": expect,
               "body": body, "connections": connections, "peak_rss_kib": server.kib("VmHWM"),
               "idle_rss_kib": idle_rss if start_rss is None else start_rss, "idle_pss_kib": start_pss,
               "background_cpus": server.load_before}
        rec.update(extra or {})
        if after_run is not None:
            rec.update(after_run())
        self.records.add_run(rec, output, window)
