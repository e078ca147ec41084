"""Draws the results with gnuplot and chart.gp into one SVG."""
import os
import shutil
import subprocess
import tempfile

from errors import BenchError
from settings import HERE


def number(v, scale=1.0):
    return "NaN" if v is None else f"{v * scale:.6g}"


def draw(scenarios, sweep, meta, chart_path):
    """Draws throughput and p99 of every compared scenario beside its anchor,
    and the size sweep, into one SVG with gnuplot."""
    compared = [s for s in scenarios if "ratio" in s]
    if not compared and not sweep:
        # The chart of an earlier run would not match the results beside it.
        if os.path.exists(chart_path):
            os.remove(chart_path)
        print("(no scenario of this run compares rates, so no chart was drawn)")
        return
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("(gnuplot is missing, so no chart was drawn; scripts/install/bench-deps.sh installs it)")
        return
    with tempfile.TemporaryDirectory() as scratch:
        bars = os.path.join(scratch, "bars.tsv")
        with open(bars, "w", encoding="utf-8") as f:
            for s in compared:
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
        args = [gnuplot, "-e", f"bars='{bars}'; sweep='{sizes}'; out='{chart_path}'; heading='{title}'; "
                f"has_bars={1 if compared else 0}; has_sweep={1 if sweep else 0}", os.path.join(HERE, "chart.gp")]
        done = subprocess.run(args, capture_output=True, text=True)
        if done.returncode != 0:
            raise BenchError(f"gnuplot could not draw the chart:\n{done.stderr}")
    print(f"chart drawn in {chart_path}")
