#!/usr/bin/env python3
"""Starts BINARY (the service, which listens on port 3000) in a scratch
directory with the fake docker tool of tests/fake first on PATH, printing a
listing of LINES lines, and prints one JSON line:

- wait_ms: the longest a small request (GET /nowhere, answered 404) waited
  for its answer while one listing was read and encoded, with the service on
  one CPU and so one event loop for both;
- listing_ms: how long that listing took;
- rss_*_mib: the service's resident memory before, at the peak and after four
  listings at once, this time on every CPU.

Run it in a network namespace of its own:

    unshare -n sh -c 'ip link set lo up && exec bench/long_listing.py BINARY [LINES]'
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from service_flood import FAKE, PORT, rss_kib


def rss_mib(pid, field="VmRSS"):
    return rss_kib(pid, field) / 1024


def exchange(raw):
    """Sends raw on a new connection and reads until the peer closes."""
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.sendall(raw)
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def listing():
    return exchange(b"GET /service HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")


def small():
    return exchange(b"GET /nowhere HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")


def start(binary, workdir, env, cpus):
    prefix = ["taskset", "-c", cpus] if cpus else []
    proc = subprocess.Popen(prefix + [binary], cwd=workdir, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", PORT)).close()
            return proc
        except OSError:
            time.sleep(0.01)
    proc.kill()
    sys.exit("the service did not start")


def stop(proc):
    proc.terminate()
    proc.wait(timeout=30)


def main():
    binary = os.path.abspath(sys.argv[1])
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    with tempfile.TemporaryDirectory() as workdir:
        output = os.path.join(workdir, "listing")
        with open(output, "w") as f:
            for i in range(lines):
                f.write(f"'image-{i}:latest container-{i}'\n")
        env = dict(os.environ, PATH=FAKE + ":" + os.environ["PATH"], FAKE_DOCKER_OUTPUT=output)

        # One loop: how long a small request waits behind a listing.
        proc = start(binary, workdir, env, "0")
        small()
        done = threading.Event()
        took = {}

        def one_listing():
            began = time.monotonic()
            took["bytes"] = len(listing())
            took["ms"] = (time.monotonic() - began) * 1000
            done.set()

        worker = threading.Thread(target=one_listing)
        worker.start()
        wait_ms = 0.0
        while not done.is_set():
            began = time.monotonic()
            small()
            wait_ms = max(wait_ms, (time.monotonic() - began) * 1000)
        worker.join()
        stop(proc)

        # Every loop: the memory four listings at once leave behind.
        proc = start(binary, workdir, env, None)
        before = rss_mib(proc.pid)
        workers = [threading.Thread(target=listing) for _ in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        time.sleep(0.5)
        after = rss_mib(proc.pid)
        peak = rss_mib(proc.pid, "VmHWM")
        stop(proc)

    print(json.dumps({"lines": lines, "wait_ms": round(wait_ms, 1), "listing_ms": round(took["ms"], 1),
                      "listing_bytes": took["bytes"], "rss_before_mib": round(before, 1),
                      "rss_peak_mib": round(peak, 1), "rss_after_mib": round(after, 1)}))


if __name__ == "__main__":
    main()
