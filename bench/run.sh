#!/usr/bin/env bash
# Measures container-api beside its anchors on this machine: nginx serving the
# same files, and a bare posix_spawn loop for the requests that run the docker
# tool. Each scenario runs against the service and its anchor in turn, for
# several rounds; the servers are pinned to one half of the CPUs and the load
# generator to the other. Prints one table and writes it as JSON to
# bench/results/latest.json.
#
# Settings, from the environment:
#   BENCH_SECONDS    length of one measured run (default 5)
#   BENCH_ROUNDS     rounds of service and anchor runs (default 3)
#   BENCH_WARMUP     seconds of load before each measured run (default 1)
#   BENCH_IDLE       idle connections of the idle scenario (default 10000)
#   BENCH_SCENARIOS  the scenarios to run, blank-separated (default all):
#                    file_1k file_1m not_found range spawn idle_10k
#   BENCH_KEEP       set to keep the scratch directory and its logs
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
binary=$root/build/container-api

run_seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
warmup=${BENCH_WARMUP:-1}
idle_count=${BENCH_IDLE:-10000}
scenarios=${BENCH_SCENARIOS:-file_1k file_1m not_found range spawn idle_10k}
service_port=3000
nginx_port=8080

die() {
  echo "bench: $*" >&2
  exit 1
}

# ---- outside the namespace: packages, binary, isolation ----

if [ -z "${BENCH_IN_NETNS:-}" ]; then
  "$root/scripts/install-bench-deps.sh"
  [ -x "$binary" ] || die "$binary is missing; build it with: make build"
  if [ "$(id -u)" -eq 0 ]; then
    # A private network namespace holds only a loopback device, so both
    # servers are reachable on 127.0.0.1 alone and no port of the host can
    # clash with them.
    exec unshare --net env BENCH_IN_NETNS=1 "$0" "$@"
  fi
fi

if [ -n "${BENCH_IN_NETNS:-}" ]; then
  ip link set lo up
  isolation="private network namespace (unshare -n, loopback only): the service's port 3000 on every address and nginx on 127.0.0.1:$nginx_port are reachable from this benchmark alone"
else
  isolation="host network (not root, so no private namespace): the service listens on port 3000 of every address of this host, nginx on 127.0.0.1:$nginx_port"
  port_taken() { [ -n "$(ss -Hltn "sport = :$1")" ]; }
  port_taken "$service_port" && die "port $service_port is taken on this host; stop what listens there (ss -ltnp 'sport = :$service_port') or run as root to use a private network namespace"
  port_taken "$nginx_port" && die "port $nginx_port is taken on this host; the nginx anchor needs it"
fi

# ---- CPUs, limits, scratch space ----

mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
[ ${#cpus[@]} -ge 2 ] || die "at least 2 CPUs are needed, one half for the servers and one for the load"
half=$((${#cpus[@]} / 2))
join() { local IFS=,; echo "$*"; }
server_cpus=$(join "${cpus[@]:0:half}")
client_cpus=$(join "${cpus[@]:half}")
server_cpu_count=$half
client_cpu_count=$((${#cpus[@]} - half))

# Every idle connection costs a descriptor in the service and in the tool
# that holds it.
want_files=$((idle_count + 1024))
ulimit -n "$want_files" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge "$want_files" ] || die "need $want_files open files (ulimit -n), the hard limit is $(ulimit -Hn)"

scratch=$(mktemp -d /tmp/container-api-bench.XXXXXX)
# The processes this script has started and not yet stopped.
running=()
forget() { # PID
  local kept=() pid
  for pid in "${running[@]}"; do
    [ "$pid" = "$1" ] || kept+=("$pid")
  done
  running=("${kept[@]}")
}
cleanup() {
  local pid
  for pid in "${running[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${running[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "${BENCH_KEEP:-}" ]; then
    echo "bench: scratch directory kept: $scratch"
  else
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT

mkdir -p "$scratch/bin" "$scratch/service/public" "$scratch/nginx/temp"
gcc -static -O2 -o "$scratch/bin/docker" "$here/fake_docker.c" || die "cannot build the fake docker tool statically"
g++ -std=c++20 -O2 -pthread -o "$scratch/spawn_anchor" "$here/spawn_anchor.cpp"
public=$scratch/service/public
python3 -c 'import sys; line = b"container-api benchmark text, one line of it.\n"; sys.stdout.buffer.write((line * 30)[:1024])' >"$public/1k.txt"
head -c 1048576 /dev/urandom >"$public/1m.bin"
printf '404 page not found\n' >"$scratch/404.body"
dd if="$public/1k.txt" of="$scratch/range.body" bs=1 skip=100 count=100 status=none

# Workers run as the user who starts nginx; root has to say so.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$scratch/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $server_cpu_count;
$user_line
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log warn;
worker_rlimit_nofile $want_files;
# nginx never holds the idle connections; a worker allocates its connection
# table whole, so a larger one would only add to its memory.
events {
  worker_connections 1024;
}
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log $scratch/nginx/access.log;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  client_body_temp_path $scratch/nginx/temp/body;
  proxy_temp_path $scratch/nginx/temp/proxy;
  fastcgi_temp_path $scratch/nginx/temp/fastcgi;
  uwsgi_temp_path $scratch/nginx/temp/uwsgi;
  scgi_temp_path $scratch/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $public;
    location /no/ {
      default_type "text/plain; charset=utf-8";
      add_header X-Content-Type-Options nosniff always;
      return 404 "404 page not found\n";
    }
  }
}
EOF

# ---- servers ----

server_pid=""

# Proportional set size summed over the PIDs, in KiB: pages shared between
# the processes count once in all.
pss_of() { # PID...
  local total=0 pid value
  for pid in "$@"; do
    value=$(awk '$1 == "Pss:" { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

kib_of() { # FIELD PID...: the field of /proc/PID/status summed over the PIDs, in KiB
  local field=$1 total=0 pid value
  shift
  for pid in "$@"; do
    value=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# The server's processes: the service alone (its children are the tool's
# runs), or nginx's master and workers.
server_pids() {
  if [ "$server_kind" = nginx ]; then
    echo "$server_pid" $(cat /proc/"$server_pid"/task/*/children 2>/dev/null)
  else
    echo "$server_pid"
  fi
}

# How many CPUs other work keeps busy, sampled while none of this script's
# servers or load runs.
background_busy() {
  local a b
  a=($(head -1 /proc/stat))
  sleep 0.3
  b=($(head -1 /proc/stat))
  awk -v n="$(nproc --all)" \
    -v busy="$(( (b[1] + b[2] + b[3] + b[6] + b[7] + b[8]) - (a[1] + a[2] + a[3] + a[6] + a[7] + a[8]) ))" \
    -v total="$(( (b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + b[7] + b[8]) - (a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7] + a[8]) ))" \
    'BEGIN { printf "%.2f", (total > 0) ? n * busy / total : 0 }'
}

start_server() { # service|nginx
  server_kind=$1
  load_before=$(background_busy)
  if [ "$server_kind" = nginx ]; then
    : >"$scratch/nginx/access.log"
    taskset -c "$server_cpus" nginx -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" -e "$scratch/nginx/error.log" \
      >"$scratch/nginx/stdout" 2>&1 &
    server_pid=$!
    server_url=http://127.0.0.1:$nginx_port
  else
    # Standard output goes to a file, as a deployment would log it.
    (cd "$scratch/service" && PATH="$scratch/bin:$PATH" exec taskset -c "$server_cpus" "$binary") \
      >"$scratch/service.log" 2>"$scratch/service.err" &
    server_pid=$!
    server_url=http://127.0.0.1:$service_port
  fi
  running+=("$server_pid")
  local tries=0
  until curl -s -o /dev/null "$server_url/1k.txt"; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      if [ "$server_kind" = nginx ]; then cat "$scratch/nginx/stdout" "$scratch/nginx/error.log" >&2; else cat "$scratch/service.err" >&2; fi
      die "$server_kind ended at start-up (is port $([ "$server_kind" = nginx ] && echo $nginx_port || echo $service_port) taken?)"
    fi
    tries=$((tries + 1))
    [ $tries -le 200 ] || die "$server_kind does not answer on $server_url"
    sleep 0.05
  done
  # With a master and workers, wait until every worker has started.
  if [ "$server_kind" = nginx ]; then
    tries=0
    while [ "$(server_pids | wc -w)" -lt $((server_cpu_count + 1)) ]; do
      tries=$((tries + 1))
      [ $tries -le 200 ] || die "nginx did not start its workers"
      sleep 0.05
    done
  fi
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  forget "$server_pid"
  server_pid=""
}

# ---- one run ----

# Checks one answer before the load starts, so that the run's status counts
# mean what they are taken to mean.
check_answer() { # PATH STATUS BODY_FILE|- [curl options...]
  local path=$1 status=$2 body=$3
  shift 3
  local got
  got=$(curl -s -o "$scratch/answer" -w '%{http_code}' "$@" "$server_url$path")
  [ "$got" = "$status" ] || die "$server_kind answered $got to $path where $status was expected"
  answer_bytes=$(stat -c %s "$scratch/answer")
  if [ "$body" != - ]; then
    cmp -s "$scratch/answer" "$body" || die "$server_kind answered $path with another body"
  fi
}

run_wrk() { # OUTPUT CONNECTIONS SECONDS PATH [wrk options...]
  local output=$1 connections=$2 seconds=$3 path=$4
  shift 4
  local threads=$((client_cpu_count < connections ? client_cpu_count : connections))
  taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 10s \
    -s "$here/report.lua" "$@" "$server_url$path" >"$output" 2>&1 || die "wrk failed: $(cat "$output")"
}

# A measured wrk run with its warm-up; the record is checked and appended.
# A BODY_BYTES of "=" stands for the size of the answer checked last.
measure() { # SCENARIO SIDE ROUND EXPECT BODY_BYTES CONNECTIONS PATH [wrk options...] [-- key=value...]
  local scenario=$1 side=$2 round=$3 expect=$4 body=$5 connections=$6 path=$7
  [ "$body" = "=" ] && body=$answer_bytes
  shift 7
  local options=() extra=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  extra=("$@")
  local idle_rss
  idle_rss=$(kib_of VmRSS $(server_pids))
  if [ "$warmup" != 0 ]; then run_wrk "$scratch/warmup.out" "$connections" "$warmup" "$path" "${options[@]}"; fi
  run_wrk "$scratch/wrk.out" "$connections" "$run_seconds" "$path" "${options[@]}"
  local peak
  peak=$(kib_of VmHWM $(server_pids))
  python3 "$here/results.py" add "$scratch/records.jsonl" output="$scratch/wrk.out" \
    scenario="$scenario" side="$side" round="$round" server="$server_kind" expect="$expect" body="$body" \
    connections="$connections" peak_rss_kib="$peak" idle_rss_kib="${start_rss:-$idle_rss}" \
    idle_pss_kib="${start_pss:-0}" background_cpus="$load_before" "${extra[@]}" \
    || exit 1
}

# Starts a server, checks its answer, measures, stops it.
served_run() { # SERVER CHECK_STATUS CHECK_BODY CHECK_PATH [curl options] -- measure arguments...
  local server=$1 status=$2 body=$3 path=$4
  shift 4
  local curl_options=()
  while [ "$1" != -- ]; do curl_options+=("$1"); shift; done
  shift
  start_server "$server"
  start_rss=$(kib_of VmRSS $(server_pids))
  start_pss=$(pss_of $(server_pids))
  check_answer "$path" "$status" "$body" "${curl_options[@]}"
  measure "$@"
  stop_server
  start_rss="" start_pss=""
}

scenario_file_1k() {
  local r
  for r in $(seq 1 "$rounds"); do
    served_run service 200 "$public/1k.txt" /1k.txt -- file_1k service "$r" ok 1024 64 /1k.txt
    served_run nginx 200 "$public/1k.txt" /1k.txt -- file_1k anchor "$r" ok 1024 64 /1k.txt
  done
}

scenario_file_1m() {
  local r
  for r in $(seq 1 "$rounds"); do
    served_run service 200 "$public/1m.bin" /1m.bin -- file_1m service "$r" ok 1048576 16 /1m.bin
    served_run nginx 200 "$public/1m.bin" /1m.bin -- file_1m anchor "$r" ok 1048576 16 /1m.bin
  done
}

scenario_not_found() {
  local r
  for r in $(seq 1 "$rounds"); do
    served_run service 404 "$scratch/404.body" /no/such/page -- not_found service "$r" 404 19 64 /no/such/page
    served_run nginx 404 "$scratch/404.body" /no/such/page -- not_found anchor "$r" 404 19 64 /no/such/page
  done
}

scenario_range() {
  local r range="Range: bytes=100-199"
  for r in $(seq 1 "$rounds"); do
    served_run service 206 "$scratch/range.body" /1k.txt -H "$range" -- range service "$r" ok 100 64 /1k.txt -H "$range"
    served_run nginx 206 "$scratch/range.body" /1k.txt -H "$range" -- range anchor "$r" ok 100 64 /1k.txt -H "$range"
  done
}

scenario_spawn() {
  local r connections=16 listing
  listing=$("$scratch/bin/docker" | wc -l)
  for r in $(seq 1 "$rounds"); do
    served_run service 200 - /service -- spawn service "$r" ok = "$connections" /service -- listed="$listing"
    [ "$(grep -o '"name":"bench-container-[0-9]*"' "$scratch/answer" | wc -l)" = "$listing" ] \
      || die "GET /service did not list the fake tool's $listing containers: $(head -c 200 "$scratch/answer")"
    # The anchor runs on the servers' CPUs, one thread per busy connection.
    load_before=$(background_busy)
    taskset -c "$server_cpus" "$scratch/spawn_anchor" "$scratch/bin/docker" "$connections" "$run_seconds" \
      >"$scratch/anchor.out" 2>&1 || die "the spawn anchor failed: $(cat "$scratch/anchor.out")"
    python3 "$here/results.py" add "$scratch/records.jsonl" output="$scratch/anchor.out" \
      scenario=spawn side=anchor round="$r" server=spawn_anchor connections="$connections" \
      background_cpus="$load_before" || exit 1
  done
}

scenario_idle_10k() {
  local r clients before after tries
  for r in $(seq 1 "$rounds"); do
    start_server service
    start_rss=$(kib_of VmRSS "$server_pid")
    start_pss=$(pss_of "$server_pid")
    check_answer /1k.txt 200 "$public/1k.txt"
    before=$(kib_of VmRSS "$server_pid")
    taskset -c "$client_cpus" python3 "$here/idle_clients.py" 127.0.0.1 "$service_port" "$idle_count" /1k.txt \
      >"$scratch/idle.out" 2>&1 &
    clients=$!
    running+=("$clients")
    tries=0
    until grep -q '^ready' "$scratch/idle.out"; do
      kill -0 "$clients" 2>/dev/null || die "the idle connections could not be opened: $(cat "$scratch/idle.out")"
      tries=$((tries + 1))
      [ $tries -le 1200 ] || die "the idle connections were not open after 120 s"
      sleep 0.1
    done
    # Let the connection threads settle into their idle wait.
    sleep 0.5
    after=$(kib_of VmRSS "$server_pid")
    measure idle_10k service "$r" ok 1024 64 /1k.txt -- idle_connections="$idle_count" \
      rss_with_idle_kib="$after" rss_per_idle_conn_kib="$(awk -v a="$after" -v b="$before" -v n="$idle_count" 'BEGIN { printf "%.2f", (a - b) / n }')"
    kill -TERM "$clients"
    wait "$clients" 2>/dev/null || true
    forget "$clients"
    stop_server
    start_rss="" start_pss=""
    served_run service 200 "$public/1k.txt" /1k.txt -- idle_10k anchor "$r" ok 1024 64 /1k.txt
  done
}

echo "container-api benchmark: $rounds rounds of ${run_seconds} s runs (after ${warmup} s of warm-up each)"
echo "servers on CPUs $server_cpus, load generator on CPUs $client_cpus"
echo "network: $isolation"
for s in $scenarios; do
  declare -F "scenario_$s" >/dev/null || die "unknown scenario $s"
  echo "$s:"
  "scenario_$s"
done

mkdir -p "$here/results"
python3 "$here/results.py" report "$scratch/records.jsonl" "$here/results/latest.json" \
  date="$(date -u +%Y-%m-%dT%H:%M:%SZ)" seconds="$run_seconds" rounds="$rounds" warmup="$warmup" \
  cpus="$(nproc --all)" server_cpus="$server_cpus" client_cpus="$client_cpus" cpu_model="$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)" \
  commit="$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)" isolation="$isolation" \
  nginx="$(nginx -v 2>&1 | sed 's/.*: //')" wrk="$(wrk -v 2>&1 | head -1 | awk '{ print $2 }')"
