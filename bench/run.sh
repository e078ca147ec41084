#!/usr/bin/env bash
# Measures container-api beside its anchors on this machine: nginx serving the
# same files, a bare posix_spawn loop for the requests that run the docker
# tool, and the service itself without the extra connections of the idle and
# slow-head scenarios. Each scenario runs against the service and its anchor
# in turn, for several rounds; the servers are pinned to one half of the CPUs
# and the load generators to the other. Prints one table, writes it as JSON to
# bench/results/latest.json and draws it in bench/results/latest.svg.
#
# Settings, from the environment:
#   BENCH_SECONDS        length of one measured run (default 5)
#   BENCH_ROUNDS         rounds of service and anchor runs (default 3)
#   BENCH_WARMUP         seconds of load before each measured run (default 1)
#   BENCH_IDLE           idle connections held (default: the hard limit of
#                        open files less 200)
#   BENCH_SLOW           clients sending their heads one byte a second
#                        (default 10000, fewer when the limit is lower)
#   BENCH_IDLE_SECONDS   seconds an idle server is watched for wake-ups (default 5)
#   BENCH_SWEEP_SIZES    file sizes of the sweep in KiB (default 1 2 4 8 16 32 64)
#   BENCH_SWEEP_SECONDS  length of one run of the sweep (default 2)
#   BENCH_SWEEP_ROUNDS   rounds of the sweep (default 2)
#   BENCH_SCENARIOS      the scenarios to run, blank-separated (default all):
#                        file_1k_64 file_1k_16 range_64 range_16 file_1m
#                        not_found spawn idle_service idle_conns slow_heads sweep
#   BENCH_BINARY         the service's binary (default build/container-api)
#   BENCH_KEEP           set to keep the scratch directory and its logs
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
binary=${BENCH_BINARY:-$root/build/container-api}

run_seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
warmup=${BENCH_WARMUP:-1}
idle_seconds=${BENCH_IDLE_SECONDS:-5}
sweep_sizes=${BENCH_SWEEP_SIZES:-1 2 4 8 16 32 64}
sweep_seconds=${BENCH_SWEEP_SECONDS:-2}
sweep_rounds=${BENCH_SWEEP_ROUNDS:-2}
scenarios=${BENCH_SCENARIOS:-file_1k_64 file_1k_16 range_64 range_16 file_1m not_found spawn idle_service idle_conns slow_heads sweep}
# Loopback addresses the many-connection clients spread over (127.0.0.2 on),
# each with its own range of ephemeral ports.
source_addresses=8
service_port=3000
nginx_port=8080

die() {
  echo "bench: $*" >&2
  exit 1
}

# ---- outside the namespace: packages, binary, isolation ----

if [ -z "${BENCH_IN_NETNS:-}" ]; then
  "$root/scripts/install/bench-deps.sh"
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

# Every held connection costs a descriptor in the server and in the client
# that holds it: the soft limit of this script, and so of the servers and
# clients it starts, goes up to the hard limit, and 200 descriptors are left
# for everything else.
hard_files=$(ulimit -Hn)
[ "$hard_files" = unlimited ] && hard_files=$(cat /proc/sys/fs/nr_open)
ulimit -n "$hard_files"
most_connections=$((hard_files - 200))
[ "$most_connections" -ge 1000 ] || die "the hard limit of open files is $hard_files; at least 1200 are needed"
# A server with a thread per connection needs a process id for each, and
# the machine's ids are shared with everything else running on it: leave at
# least 4096 of them free.
tasks_now=$(awk '{ split($4, a, "/"); print a[2] }' /proc/loadavg)
pid_room=$(($(cat /proc/sys/kernel/pid_max) - tasks_now - 4096))
connection_cap="the hard limit of open files ($hard_files) less 200"
if [ "$pid_room" -lt "$most_connections" ]; then
  most_connections=$pid_room
  connection_cap="the process ids free on this machine less 4096"
fi
# Each source address has the ephemeral ports of the range once.
read -r port_low port_high </proc/sys/net/ipv4/ip_local_port_range
port_room=$(((port_high - port_low + 1) * source_addresses * 9 / 10))
if [ "$port_room" -lt "$most_connections" ]; then
  most_connections=$port_room
  connection_cap="nine tenths of the ephemeral ports of $source_addresses loopback addresses"
fi
idle_count=${BENCH_IDLE:-$most_connections}
slow_count=${BENCH_SLOW:-$((most_connections < 10000 ? most_connections : 10000))}
[ "$idle_count" -le "$most_connections" ] || die "BENCH_IDLE=$idle_count is more than $connection_cap allows ($most_connections)"
[ "$slow_count" -le "$most_connections" ] || die "BENCH_SLOW=$slow_count is more than $connection_cap allows ($most_connections)"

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
gcc -O2 -o "$scratch/slow_clients" "$here/slow_clients.c"
g++ -std=c++20 -O2 -pthread -o "$scratch/spawn_anchor" "$here/spawn_anchor.cpp"
public=$scratch/service/public
python3 -c 'import sys; line = b"container-api benchmark text, one line of it.\n"; sys.stdout.buffer.write((line * 30)[:1024])' >"$public/1k.txt"
head -c 1048576 /dev/urandom >"$public/1m.bin"
printf '404 page not found\n' >"$scratch/404.body"
dd if="$public/1k.txt" of="$scratch/range.body" bs=1 skip=100 count=100 status=none

# Workers run as the user who starts nginx; root has to say so.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
write_nginx_conf() { # FILE WORKER_CONNECTIONS
  cat >"$1" <<EOF
daemon off;
master_process on;
worker_processes $server_cpu_count;
$user_line
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log warn;
worker_rlimit_nofile $hard_files;
events {
  worker_connections $2;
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
}
# A worker allocates its connection table whole, so only the runs that hold
# the idle connections get the large one; any worker may accept them all.
write_nginx_conf "$scratch/nginx/nginx.conf" 1024
write_nginx_conf "$scratch/nginx/nginx-idle.conf" $((idle_count + 1024))
nginx_conf=$scratch/nginx/nginx.conf

# The files of the size sweep.
for k in $sweep_sizes; do
  head -c $((k * 1024)) /dev/urandom >"$public/sweep-${k}k.bin"
done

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
    taskset -c "$server_cpus" nginx -p "$scratch/nginx" -c "$nginx_conf" -e "$scratch/nginx/error.log" \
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

# Ends a process this script started and waits for it.
end_process() {
  kill -TERM "$1"
  wait "$1" 2>/dev/null || true
  forget "$1"
}

stop_server() {
  end_process "$server_pid"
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
# A BODY_BYTES of "=" stands for the size of the answer checked last. When
# the caller names a function in after_run, its output (key=value words) is
# added to the record: what it finds once the load has stopped.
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
  # The servers' threads, context switches and CPU time from a fifth of the
  # measured run to three quarters of it.
  python3 "$here/proc_stats.py" window "$(awk -v s="$run_seconds" 'BEGIN { print s / 5 }')" \
    "$(awk -v s="$run_seconds" 'BEGIN { print s * 3 / 4 }')" $(server_pids) >"$scratch/window.out" &
  local sampler=$!
  run_wrk "$scratch/wrk.out" "$connections" "$run_seconds" "$path" "${options[@]}"
  # A window that reaches past the end of the load would count its end: such
  # a run has no figures of its own.
  local window=("window=$scratch/window.out")
  if kill -0 "$sampler" 2>/dev/null; then
    kill "$sampler" 2>/dev/null || true
    window=()
  fi
  wait "$sampler" || window=()
  local peak
  peak=$(kib_of VmHWM $(server_pids))
  if [ -n "${after_run:-}" ]; then
    "$after_run" >"$scratch/after_run.out" || exit 1
    extra+=($(cat "$scratch/after_run.out"))
  fi
  python3 "$here/results.py" add "$scratch/records.jsonl" output="$scratch/wrk.out" \
    scenario="$scenario" side="$side" round="$round" server="$server_kind" expect="$expect" body="$body" \
    connections="$connections" peak_rss_kib="$peak" idle_rss_kib="${start_rss:-$idle_rss}" \
    idle_pss_kib="${start_pss:-0}" background_cpus="$load_before" "${window[@]}" \
    "${extra[@]}" || exit 1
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

# The service and then nginx, round after round, on the same request.
beside_nginx() { # SCENARIO CONNECTIONS STATUS BODY_FILE PATH EXPECT BODY_BYTES [request headers as -H options...]
  local scenario=$1 connections=$2 status=$3 body=$4 path=$5 expect=$6 bytes=$7 r
  shift 7
  for r in $(seq 1 "$rounds"); do
    served_run service "$status" "$body" "$path" "$@" -- "$scenario" service "$r" "$expect" "$bytes" "$connections" "$path" "$@"
    served_run nginx "$status" "$body" "$path" "$@" -- "$scenario" anchor "$r" "$expect" "$bytes" "$connections" "$path" "$@"
  done
}

scenario_file_1k_64() { beside_nginx file_1k_64 64 200 "$public/1k.txt" /1k.txt ok 1024; }
scenario_file_1k_16() { beside_nginx file_1k_16 16 200 "$public/1k.txt" /1k.txt ok 1024; }
scenario_range_64() { beside_nginx range_64 64 206 "$scratch/range.body" /1k.txt ok 100 -H "Range: bytes=100-199"; }
scenario_range_16() { beside_nginx range_16 16 206 "$scratch/range.body" /1k.txt ok 100 -H "Range: bytes=100-199"; }
scenario_file_1m() { beside_nginx file_1m 16 200 "$public/1m.bin" /1m.bin ok 1048576; }
scenario_not_found() { beside_nginx not_found 64 404 "$scratch/404.body" /no/such/page 404 19; }

# The crossover of small files: the same runs over a range of sizes, shorter
# and fewer of them.
scenario_sweep() {
  local run_seconds=$sweep_seconds rounds=$sweep_rounds k
  for k in $sweep_sizes; do
    beside_nginx "sweep_${k}k" 64 200 "$public/sweep-${k}k.bin" "/sweep-${k}k.bin" ok $((k * 1024))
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

# Watches the running server for wake-ups while nothing happens, and records
# them with its resident memory.
watch_idle() { # SIDE [key=value...]
  local side=$1
  shift
  python3 "$here/proc_stats.py" wakeups "$idle_seconds" $(server_pids) >"$scratch/wakeups.out"
  python3 "$here/results.py" add "$scratch/records.jsonl" probe="$scratch/wakeups.out" scenario=idle_service \
    side="$side" server="$server_kind" rss_kib="$(kib_of VmRSS $(server_pids))" pss_kib="$(pss_of $(server_pids))" \
    "$@" || exit 1
}

scenario_idle_service() {
  local server
  for server in service nginx; do
    start_server "$server"
    check_answer /1k.txt 200 "$public/1k.txt"
    # The checking connection is closed; let the server finish with it.
    sleep 1
    watch_idle "$([ "$server" = service ] && echo service || echo anchor)" connections=0
    stop_server
  done
}

# Starts a client program on the load generator's CPUs and waits for its
# "ready" line; sets client_pid.
start_clients() { # OUTPUT PROGRAM ARGUMENTS...
  local output=$1 tries=0
  shift
  taskset -c "$client_cpus" "$@" >"$output" 2>&1 &
  client_pid=$!
  running+=("$client_pid")
  until grep -q '^ready' "$output"; do
    kill -0 "$client_pid" 2>/dev/null || die "the clients could not open their connections: $(cat "$output")"
    tries=$((tries + 1))
    [ $tries -le 1800 ] || die "the clients' connections were not open after 180 s"
    sleep 0.1
  done
}

stop_clients() { end_process "$client_pid"; }

# Once the load has stopped: asks the idle clients whether every connection
# is still open, and counts the server's established connections.
idle_after_run() {
  local lines tries=0
  lines=$(grep -c '^held' "$scratch/idle.out" || true)
  kill -USR1 "$client_pid"
  while [ "$(grep -c '^held' "$scratch/idle.out" || true)" -le "$lines" ]; do
    tries=$((tries + 1))
    [ $tries -le 600 ] || die "the idle clients did not say how many connections they hold"
    sleep 0.1
  done
  local port
  port=$([ "$server_kind" = nginx ] && echo $nginx_port || echo $service_port)
  grep '^held' "$scratch/idle.out" | tail -1 | awk '{ printf "held=%d closed=%d unexpected=%d ", $2, $4, $6 }'
  echo "established=$(ss -Htn state established "( sport = :$port )" | wc -l)"
}

# A server with the idle connections held while the 1 KiB load runs.
idle_held_run() { # SERVER SIDE ROUND
  local server=$1 side=$2 round=$3 rss_before threads_before rss_with threads_with
  start_server "$server"
  start_rss=$(kib_of VmRSS $(server_pids))
  start_pss=$(pss_of $(server_pids))
  check_answer /1k.txt 200 "$public/1k.txt"
  sleep 0.5
  rss_before=$(kib_of VmRSS $(server_pids))
  threads_before=$(python3 "$here/proc_stats.py" threads $(server_pids))
  start_clients "$scratch/idle.out" python3 "$here/idle_clients.py" 127.0.0.1 \
    "$([ "$server" = nginx ] && echo $nginx_port || echo $service_port)" "$idle_count" /1k.txt "$source_addresses"
  # Let the server settle into its idle wait on every connection.
  sleep 1
  rss_with=$(kib_of VmRSS $(server_pids))
  threads_with=$(python3 "$here/proc_stats.py" threads $(server_pids))
  if [ "$round" = 1 ]; then watch_idle "$side" connections="$idle_count"; fi
  local after_run=idle_after_run
  measure idle_conns "$side" "$round" ok 1024 64 /1k.txt -- idle_connections="$idle_count" \
    rss_before_idle_kib="$rss_before" rss_with_idle_kib="$rss_with" \
    rss_per_idle_conn_kib="$(awk -v a="$rss_with" -v b="$rss_before" -v n="$idle_count" 'BEGIN { printf "%.3f", (a - b) / n }')" \
    threads_before="$threads_before" threads_with_idle="$threads_with"
  stop_clients
  stop_server
  start_rss="" start_pss=""
}

scenario_idle_conns() {
  local r
  for r in $(seq 1 "$rounds"); do
    idle_held_run service service "$r"
    served_run service 200 "$public/1k.txt" /1k.txt -- idle_conns anchor "$r" ok 1024 64 /1k.txt
    nginx_conf=$scratch/nginx/nginx-idle.conf
    idle_held_run nginx nginx "$r"
    nginx_conf=$scratch/nginx/nginx.conf
  done
}

# Once the load has stopped: stops the slow clients and takes their report.
slow_after_run() {
  stop_clients
  python3 "$here/results.py" slow "$scratch/slow.out" || exit 1
}

scenario_slow_heads() {
  local r threads_before threads_with
  for r in $(seq 1 "$rounds"); do
    start_server service
    start_rss=$(kib_of VmRSS "$server_pid")
    start_pss=$(pss_of "$server_pid")
    check_answer /1k.txt 200 "$public/1k.txt"
    sleep 0.5
    threads_before=$(python3 "$here/proc_stats.py" threads "$server_pid")
    start_clients "$scratch/slow.out" "$scratch/slow_clients" 127.0.0.1 "$service_port" "$slow_count" /1k.txt "$source_addresses"
    threads_with=$(python3 "$here/proc_stats.py" threads "$server_pid")
    local after_run=slow_after_run
    measure slow_heads service "$r" ok 1024 64 /1k.txt -- threads_before="$threads_before" threads_with_slow="$threads_with"
    unset after_run
    stop_server
    start_rss="" start_pss=""
    served_run service 200 "$public/1k.txt" /1k.txt -- slow_heads anchor "$r" ok 1024 64 /1k.txt
  done
}

echo "container-api benchmark: $rounds rounds of ${run_seconds} s runs (after ${warmup} s of warm-up each)"
echo "servers on CPUs $server_cpus, load generator on CPUs $client_cpus"
echo "open files: hard limit $hard_files; $idle_count idle connections, $slow_count slow heads (at most $connection_cap)"
echo "network: $isolation"
for s in $scenarios; do
  declare -F "scenario_$s" >/dev/null || die "unknown scenario $s"
done
for s in $scenarios; do
  began=$SECONDS
  echo "$s:"
  "scenario_$s"
  echo "  ($((SECONDS - began)) s)"
done
echo "all scenarios: $SECONDS s"

mkdir -p "$here/results"
python3 "$here/results.py" report "$scratch/records.jsonl" "$here/results/latest.json" \
  date="$(date -u +%Y-%m-%dT%H:%M:%SZ)" seconds="$run_seconds" rounds="$rounds" warmup="$warmup" \
  cpus="$(nproc --all)" server_cpus="$server_cpus" client_cpus="$client_cpus" cpu_model="$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)" \
  commit="$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)" isolation="$isolation" \
  nginx="$(nginx -v 2>&1 | sed 's/.*: //')" wrk="$(wrk -v 2>&1 | head -1 | awk '{ print $2 }')" \
  open_files_hard="$hard_files" idle_connections="$idle_count" slow_clients="$slow_count" \
  connection_cap="$connection_cap" idle_seconds="$idle_seconds" sweep_seconds="$sweep_seconds" \
  sweep_rounds="$sweep_rounds" binary="$binary" chart="$here/results/latest.svg"
