"""The one error of the benchmark: a run that cannot go on or cannot be
reported. The driver prints its message after "bench: " and exits with 1."""


class BenchError(Exception):
    pass
