"""The one owner of the processes the benchmark starts: the servers, the
load generators and the clients that hold connections. Each is started
through it, pinned to its CPUs when asked, and ended and waited for
through it; whatever still runs when the benchmark ends, for any reason,
is ended then."""
import subprocess

from errors import BenchError


def pinned(argv, cpus):
    """The command line that runs argv on the CPUs cpus ("0,1,2"), or as it
    is when cpus is None."""
    return list(argv) if cpus is None else ["taskset", "-c", cpus] + list(argv)


class Processes:
    def __init__(self):
        # The processes started and not yet ended, oldest first.
        self._running = []

    def start(self, argv, *, cpus=None, cwd=None, env=None, stdout=None, stderr=None):
        """Starts argv in the background; stdout and stderr are paths of
        files to write (None: this program's own)."""
        out = open(stdout, "wb") if stdout else None
        err = (subprocess.STDOUT if stderr == stdout else open(stderr, "wb")) if stderr else None
        try:
            proc = subprocess.Popen(pinned(argv, cpus), cwd=cwd, env=env, stdout=out, stderr=err,
                                    stdin=subprocess.DEVNULL)
        except OSError as e:
            raise BenchError(f"cannot start {argv[0]}: {e}") from e
        finally:
            for f in (out, err):
                if f not in (None, subprocess.STDOUT):
                    f.close()
        self._running.append(proc)
        return proc

    def run(self, argv, *, cpus=None, env=None, output):
        """Runs argv to its end with its standard output and error in the
        file output; returns its exit status and what it wrote."""
        proc = self.start(argv, cpus=cpus, env=env, stdout=output, stderr=output)
        # Interrupted, the process stays in the table, so that stop_all ends it.
        status = proc.wait()
        self.forget(proc)
        with open(output, encoding="utf-8", errors="replace") as f:
            return status, f.read()

    def forget(self, proc):
        if proc in self._running:
            self._running.remove(proc)

    def stop(self, proc):
        """Asks the process to end (SIGTERM) and waits until it has."""
        if proc.poll() is None:
            proc.terminate()
        proc.wait()
        self.forget(proc)

    def stop_all(self):
        """Asks every process still running to end, then waits for each."""
        for proc in self._running:
            if proc.poll() is None:
                proc.terminate()
        for proc in self._running:
            proc.wait()
        self._running = []
