"""The benchmark's settings: what the environment asks for (the BENCH_*
variables, listed in run.py) and what this machine allows (its CPUs, split
between the servers and the load, and how many connections it can hold)."""
import os
import resource
from dataclasses import dataclass

from errors import BenchError

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

ALL_SCENARIOS = ("file_1k_1 file_1k_4 file_1k_16 file_1k_64 range_1 range_4 range_16 range_64 file_1m "
                 "not_found not_found_bare cold_404_1 spawn_1 spawn_4 spawn_8 spawn profile "
                 "idle_service idle_conns slow_heads sweep").split()
# Loopback addresses the many-connection clients spread over (127.0.0.2 on),
# each with its own range of ephemeral ports.
SOURCE_ADDRESSES = 8
SERVICE_PORT = 3000
NGINX_PORT = 8080


def typed(text):
    """A setting's text as the number it spells (int, else float), or as
    itself when it spells none; the records and the results keep numbers as
    numbers."""
    try:
        return int(text)
    except ValueError:
        try:
            return float(text)
        except ValueError:
            return text


def number_setting(name, default):
    text = os.environ.get(name, "") or default
    value = typed(text)
    if isinstance(value, str):
        raise BenchError(f"{name}={text} is not a number")
    return value


@dataclass
class Settings:
    """What the environment asks of this run."""
    binary: str
    run_seconds: float
    rounds: int
    warmup: float
    idle_seconds: float
    sweep_sizes: list
    sweep_seconds: float
    sweep_rounds: int
    profile_seconds: float
    scenarios: list
    keep: bool
    idle: int = None
    slow: int = None


def from_environment():
    env = os.environ
    scenarios = (env.get("BENCH_SCENARIOS", "") or " ".join(ALL_SCENARIOS)).split()
    for name in scenarios:
        if name not in ALL_SCENARIOS:
            raise BenchError(f"unknown scenario {name}")
    return Settings(
        binary=env.get("BENCH_BINARY", "") or os.path.join(ROOT, "build", "container-api"),
        run_seconds=number_setting("BENCH_SECONDS", "5"),
        rounds=int(number_setting("BENCH_ROUNDS", "3")),
        warmup=number_setting("BENCH_WARMUP", "1"),
        idle_seconds=number_setting("BENCH_IDLE_SECONDS", "5"),
        sweep_sizes=[int(k) for k in (env.get("BENCH_SWEEP_SIZES", "") or "1 2 4 8 16 32 64").split()],
        sweep_seconds=number_setting("BENCH_SWEEP_SECONDS", "2"),
        sweep_rounds=int(number_setting("BENCH_SWEEP_ROUNDS", "2")),
        profile_seconds=number_setting("BENCH_PROFILE_SECONDS", "3"),
        scenarios=scenarios,
        keep=bool(env.get("BENCH_KEEP")),
        idle=int(number_setting("BENCH_IDLE", "0")) if env.get("BENCH_IDLE") else None,
        slow=int(number_setting("BENCH_SLOW", "0")) if env.get("BENCH_SLOW") else None,
    )


def join(cpus):
    return ",".join(str(c) for c in cpus)


@dataclass
class Machine:
    """What this machine gives the run: the CPUs of the servers and of the
    load generators, the open files, and the connections held at once."""
    server_cpus: str
    client_cpus: str
    server_cpu_count: int
    client_cpu_count: int
    hard_files: int
    most_connections: int
    connection_cap: str
    idle_count: int = 0
    slow_count: int = 0


def raise_open_files():
    """Raises the soft limit of open files to the hard one, for this process
    and so for every server and client it starts; returns that limit."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY:
        with open("/proc/sys/fs/nr_open", encoding="ascii") as f:
            hard = int(f.read())
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def read_int(path):
    with open(path, encoding="ascii") as f:
        return int(f.read())


def measure_machine(settings):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        raise BenchError("at least 2 CPUs are needed, one half for the servers and one for the load")
    half = len(cpus) // 2
    # Every held connection costs a descriptor in the server and in the
    # client that holds it; 200 descriptors are left for everything else.
    hard_files = raise_open_files()
    most = hard_files - 200
    if most < 1000:
        raise BenchError(f"the hard limit of open files is {hard_files}; at least 1200 are needed")
    cap = f"the hard limit of open files ({hard_files}) less 200"
    # A server with a thread per connection needs a process id for each,
    # and the machine's ids are shared with everything else running on it:
    # at least 4096 of them are left free.
    with open("/proc/loadavg", encoding="ascii") as f:
        tasks_now = int(f.read().split()[3].split("/")[1])
    pid_room = read_int("/proc/sys/kernel/pid_max") - tasks_now - 4096
    if pid_room < most:
        most, cap = pid_room, "the process ids free on this machine less 4096"
    # Each source address has the ephemeral ports of the range once.
    with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
        low, high = map(int, f.read().split())
    port_room = (high - low + 1) * SOURCE_ADDRESSES * 9 // 10
    if port_room < most:
        most, cap = port_room, f"nine tenths of the ephemeral ports of {SOURCE_ADDRESSES} loopback addresses"
    idle = settings.idle if settings.idle is not None else most
    slow = settings.slow if settings.slow is not None else min(most, 10000)
    if idle > most:
        raise BenchError(f"BENCH_IDLE={idle} is more than {cap} allows ({most})")
    if slow > most:
        raise BenchError(f"BENCH_SLOW={slow} is more than {cap} allows ({most})")
    return Machine(server_cpus=join(cpus[:half]), client_cpus=join(cpus[half:]), server_cpu_count=half,
                   client_cpu_count=len(cpus) - half, hard_files=hard_files, most_connections=most,
                   connection_cap=cap, idle_count=idle, slow_count=slow)
