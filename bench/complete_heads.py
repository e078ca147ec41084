#!/usr/bin/env python3
"""Starts BINARY (the service, which listens on port 3000) in a scratch
directory with the fake docker of tests/fake first on PATH and sleeping
SLEEP seconds a call, opens COUNT connections that each send one complete
request head of SIZE bytes and then read nothing, and prints one JSON line:
the service's resident memory before and at its peak, and how many of the
connections got which status SLEEP seconds after the last head was sent. MODE is
"service" (GET /service, queued behind the slow tool) or "download" (GET of
a 64 MiB file under public/, never read). BUDGET, when given, goes to the
service as CONTAINER_API_TEST_HEAD_BUDGET (bytes). Run it in a network
namespace of its own:

    unshare -n sh -c 'ip link set lo up && exec bench/complete_heads.py BINARY MODE COUNT SIZE SLEEP [BUDGET]'
"""
import json
import os
import re
import sys
import tempfile
import time

from service_flood import FAKE, flood, lines_with, rss_kib, running


def main():
    binary, mode, count, size, sleep = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    env = dict(os.environ)
    env["PATH"] = os.path.abspath(FAKE) + ":" + env.get("PATH", "")
    env["FAKE_DOCKER_SLEEP"] = sleep
    if len(sys.argv) > 6:
        env["CONTAINER_API_TEST_HEAD_BUDGET"] = sys.argv[6]
    target = b"/service" if mode == "service" else b"/big.bin"
    head = b"GET " + target + b" HTTP/1.1\r\nHost: localhost\r\nX-Padding: "
    head += b"p" * (size - len(head) - 4) + b"\r\n\r\n"
    with tempfile.TemporaryDirectory() as scratch:
        os.mkdir(os.path.join(scratch, "public"))
        with open(os.path.join(scratch, "public", "big.bin"), "wb") as f:
            f.truncate(64 << 20)
        err = open(os.path.join(scratch, "stderr"), "w+")
        with running(binary, scratch, env, err, "complete_heads") as proc:
            time.sleep(0.2)
            before = rss_kib(proc.pid)
            # A small receive window keeps a download from being read by
            # the kernel on the client's behalf.
            clients = flood(count, head, rcvbuf=4096)
            sent_at = time.monotonic()
            # The first tool runs end after SLEEP seconds; the requests
            # queued behind them are still waiting and count as "waiting".
            time.sleep(float(sleep) + 2 if mode == "service" else 3)
            peak = rss_kib(proc.pid, "VmHWM")
            statuses = {}
            for s in clients:
                got = b""
                closed = False
                s.setblocking(True)
                s.settimeout(0.05)
                try:
                    while b"\r\n" not in got:
                        chunk = s.recv(256)
                        if not chunk:
                            closed = True
                            break
                        got += chunk
                except TimeoutError:
                    pass
                except OSError:
                    closed = True
                m = re.match(rb"HTTP/1\.1 (\d{3})", got)
                key = m.group(1).decode() if m else "closed" if closed else "waiting"
                statuses[key] = statuses.get(key, 0) + 1
            peak = max(peak, rss_kib(proc.pid, "VmHWM"))
            lines = lines_with(err, "request heads hold")
            print(json.dumps({"mode": mode, "connections": count, "head_bytes": size,
                              "budget": env.get("CONTAINER_API_TEST_HEAD_BUDGET"), "rss_before_kib": before,
                              "rss_peak_kib": peak, "statuses": statuses, "shedding_lines": len(lines),
                              "seconds": round(time.monotonic() - sent_at, 1)}))
            for s in clients:
                s.close()


if __name__ == "__main__":
    main()
