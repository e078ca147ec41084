"""The scratch directory of one benchmark: the fake docker CLI, the client
and anchor programs built from their sources, the files served, the bodies
the answers are checked against, and nginx's three configurations."""
import os
import subprocess

from errors import BenchError
from servers import write_nginx_conf
from settings import HERE

LINE = b"container-api benchmark text, one line of it.\n"


def compile_tools(scratch):
    builds = [
        (["gcc", "-static", "-O2", "-o", os.path.join(scratch, "bin", "docker"), os.path.join(HERE, "fake_docker.c")],
         "cannot build the fake docker tool statically"),
        (["gcc", "-O2", "-o", os.path.join(scratch, "slow_clients"), os.path.join(HERE, "slow_clients.c")],
         "cannot build the slow clients"),
        (["g++", "-std=c++20", "-O2", "-pthread", "-o", os.path.join(scratch, "spawn_anchor"),
          os.path.join(HERE, "spawn_anchor.cpp")], "cannot build the spawn anchor"),
    ]
    for argv, failure in builds:
        if subprocess.run(argv).returncode != 0:
            raise BenchError(failure)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def prepare(scratch, settings, machine):
    for folder in ("bin", "service/public", "nginx/temp"):
        os.makedirs(os.path.join(scratch, folder), exist_ok=True)
    compile_tools(scratch)
    public = os.path.join(scratch, "service", "public")
    text = (LINE * 30)[:1024]
    write(os.path.join(public, "1k.txt"), text)
    write(os.path.join(public, "1m.bin"), os.urandom(1048576))
    write(os.path.join(scratch, "404.body"), b"404 page not found\n")
    write(os.path.join(scratch, "range.body"), text[100:200])
    # A worker allocates its connection table whole, so only the runs that
    # hold the idle connections get the large one; any worker may accept
    # them all.
    nginx = os.path.join(scratch, "nginx")
    write_nginx_conf(os.path.join(nginx, "nginx.conf"), scratch, machine, 1024)
    write_nginx_conf(os.path.join(nginx, "nginx-idle.conf"), scratch, machine, machine.idle_count + 1024)
    write_nginx_conf(os.path.join(nginx, "nginx-bare.conf"), scratch, machine, 1024, not_found_header="")
    # The files of the size sweep.
    for k in settings.sweep_sizes:
        write(os.path.join(public, f"sweep-{k}k.bin"), os.urandom(k * 1024))
