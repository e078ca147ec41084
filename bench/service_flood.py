"""What the benchmarks that start the service themselves share: its port and
the fake docker tool, starting it in a directory and waiting until it
accepts, its memory as /proc tells it, and many connections that each get
the same bytes at once."""
import contextlib
import os
import selectors
import socket
import subprocess
import sys
import time

import proc_stats

PORT = 3000
HERE = os.path.dirname(os.path.abspath(__file__))
# The folder of the fake docker tool, to be put first on PATH.
FAKE = os.path.join(HERE, "..", "tests", "fake")


def rss_kib(pid, field="VmRSS"):
    """A memory field of /proc/PID/status (VmRSS, VmHWM, ...) in KiB."""
    return proc_stats.field_kib(field, [pid])


def wait_accepting(proc, who):
    """Waits up to 20 s until the service accepts; exits, naming who, if it
    ends or never does."""
    until = time.monotonic() + 20
    while time.monotonic() < until:
        if proc.poll() is not None:
            sys.exit(f"{who}: the service ended with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{who}: the service did not accept within 20 s")


@contextlib.contextmanager
def running(binary, cwd, env, stderr, who):
    """Runs BINARY in cwd with env, its standard error to stderr, from the
    moment it accepts until the block ends; then terminates it and waits."""
    proc = subprocess.Popen([os.path.abspath(binary)], cwd=cwd, env=env,
                            stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        wait_accepting(proc, who)
        yield proc
    finally:
        proc.terminate()
        proc.wait(timeout=40)


def flood(count, data, rcvbuf=None):
    """Opens count connections and sends data on each, all at once without
    blocking on any; returns the non-blocking sockets. A connection the
    service closes meanwhile counts as sent. rcvbuf, when given, is each
    socket's receive buffer."""
    sel = selectors.DefaultSelector()
    clients = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", PORT))
        if rcvbuf is not None:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.setblocking(False)
        clients.append(s)
        sel.register(s, selectors.EVENT_WRITE, [0])
    pending = count
    while pending:
        for key, _ in sel.select(timeout=10):
            s, sent = key.fileobj, key.data
            try:
                sent[0] += s.send(data[sent[0]:])
            except BlockingIOError:
                continue
            except OSError:
                sent[0] = len(data)
            if sent[0] == len(data):
                sel.unregister(s)
                pending -= 1
    return clients


def lines_with(stream, text):
    """The lines of the file stream, read from its start, that hold text."""
    stream.seek(0)
    return [line.rstrip("\n") for line in stream if text in line]
