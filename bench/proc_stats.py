#!/usr/bin/env python3
"""Reads what /proc says of running servers.

    proc_stats.py threads PID...          the threads of the processes, summed
    proc_stats.py wakeups SECONDS PID...  watches the processes for SECONDS and
                                          prints one JSON line: their threads,
                                          and the context switches that all of
                                          them made meanwhile (each one a
                                          wake-up of a thread that slept)
"""
import json
import os
import sys
import time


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


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "threads":
        print(sum(threads(int(p)) for p in sys.argv[2:]))
    elif len(sys.argv) >= 4 and sys.argv[1] == "wakeups":
        print(json.dumps(wakeups(float(sys.argv[2]), [int(p) for p in sys.argv[3:]])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
