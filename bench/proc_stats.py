#!/usr/bin/env python3
"""Reads what /proc says of running servers.

    proc_stats.py threads PID...          the threads of the processes, summed
    proc_stats.py wakeups SECONDS PID...  watches the processes for SECONDS and
                                          prints one JSON line: their threads,
                                          and the context switches that all of
                                          them made meanwhile (each one a
                                          wake-up of a thread that slept)
    proc_stats.py window START END PID...
                                          watches the processes under load from
                                          START to END seconds after it began
                                          and prints one JSON line: their
                                          threads, and their context switches
                                          and CPU seconds (user, system) per
                                          second

The benchmark driver imports it for the same looks, and for the memory of
the servers and the load of the machine around its runs.
"""
import json
import os
import sys
import time

# When this program began: the window's times count from here when it runs
# on its own.
BEGAN = time.monotonic()


def threads(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def switches(pid):
    """Context switches so far of each thread of the process, by thread id."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/status", encoding="ascii") as f:
                total = 0
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
                out[(pid, tid)] = total
        except OSError:
            pass  # The thread ended while it was read.
    return out


def wakeups(seconds, pids):
    before = {}
    for pid in pids:
        before.update(switches(pid))
    time.sleep(seconds)
    after = {}
    for pid in pids:
        after.update(switches(pid))
    # A thread that started meanwhile counts whole; one that ended is not seen,
    # and the change in the thread count shows it.
    woken = sum(n - before.get(key, 0) for key, n in after.items())
    return {
        "seconds": seconds,
        "threads_before": len(before),
        "threads_after": len(after),
        "switches": woken,
        "threads_woken": sum(1 for key, n in after.items() if n != before.get(key, 0)),
    }


def cpu_seconds(pid):
    """User and system CPU time of the whole process, its ended threads
    included."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0, 0.0
    tick = os.sysconf("SC_CLK_TCK")
    # utime and stime are the 14th and 15th fields; the split starts at the 3rd.
    return int(fields[11]) / tick, int(fields[12]) / tick


def window(start, end, pids, origin=BEGAN, stop=None):
    """The figures of the window from START to END seconds after origin (a
    time.monotonic() reading), or None when the threads took longer to read
    than the window lasts or when the stop event (a threading.Event) is set
    before the window ends."""
    pause = stop.wait if stop is not None else time.sleep
    if pause(max(0.0, origin + start - time.monotonic())):
        return None
    began = time.monotonic()
    before, cpu_before = {}, [cpu_seconds(p) for p in pids]
    for pid in pids:
        before.update(switches(pid))
    # Reading many threads takes a while: the second look starts early by as
    # much as the first took, so that it ends in time.
    took = time.monotonic() - began
    if pause(max(0.0, origin + end - took - time.monotonic())):
        return None
    after, cpu_after = {}, [cpu_seconds(p) for p in pids]
    for pid in pids:
        after.update(switches(pid))
    seconds = time.monotonic() - began - took
    if seconds <= 0:
        return None
    return {
        "threads_under_load": len(after),
        "switches_per_s": sum(n - before.get(key, 0) for key, n in after.items()) / seconds,
        "cpu_user_per_s": sum(a[0] - b[0] for a, b in zip(cpu_after, cpu_before)) / seconds,
        "cpu_sys_per_s": sum(a[1] - b[1] for a, b in zip(cpu_after, cpu_before)) / seconds,
    }


def field_kib(field, pids):
    """A field of /proc/PID/status (VmRSS, VmHWM, ...) summed over the
    processes, in KiB; a process that has ended counts nothing."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status", encoding="ascii") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def pss_kib(pids):
    """Proportional set size summed over the processes, in KiB: pages shared
    between them count once in all."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def cpu_ticks():
    """The machine's busy and total CPU ticks so far, from /proc/stat."""
    with open("/proc/stat", encoding="ascii") as f:
        user, nice, system, idle, iowait, irq, softirq, steal = map(int, f.readline().split()[1:9])
    busy = user + nice + system + irq + softirq + steal
    return busy, busy + idle + iowait


def background_busy(seconds=0.3):
    """How many CPUs other work keeps busy, sampled over seconds, to two
    decimals."""
    busy_before, total_before = cpu_ticks()
    time.sleep(seconds)
    busy_after, total_after = cpu_ticks()
    total = total_after - total_before
    share = (busy_after - busy_before) / total if total > 0 else 0.0
    return round(os.sysconf("SC_NPROCESSORS_CONF") * share, 2)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "threads":
        print(sum(threads(int(p)) for p in sys.argv[2:]))
    elif len(sys.argv) >= 4 and sys.argv[1] == "wakeups":
        print(json.dumps(wakeups(float(sys.argv[2]), [int(p) for p in sys.argv[3:]])))
    elif len(sys.argv) >= 5 and sys.argv[1] == "window":
        figures = window(float(sys.argv[2]), float(sys.argv[3]), [int(p) for p in sys.argv[4:]])
        if figures is None:
            sys.exit("proc_stats: the threads took longer to read than the window lasts")
        print(json.dumps(figures))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
