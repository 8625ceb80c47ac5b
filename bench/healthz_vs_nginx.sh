#!/usr/bin/env bash
# Requests per second on the gateway's "/healthz" with keep-alive, against
# nginx serving a small static file on the same machine in the same run.
# Both listen on 127.0.0.1; the load generator is wrk (wrk -t2 -c64 -d10s).
# The two servers are measured in turn, ROUNDS times each (default 3), so a
# change in the machine's load hits both alike; the median rate of each side
# and their ratio (gateway / nginx) are printed, with the CPU time each server
# spent per request (user + system, all its threads or workers), a figure that
# depends less on what else the machine is doing. Reports, never fails on a
# figure.
#
#   bench/healthz_vs_nginx.sh                 # builds build-rel/bin/gateway
#   DURATION=20s CONNECTIONS=128 ROUNDS=5 bench/healthz_vs_nginx.sh
#   GATEWAY_THREADS=... is not a setting: the gateway uses one event-loop
#   thread per core, nginx one worker per core ("worker_processes auto").
#
# The default build carries AddressSanitizer, so the benchmark uses its own
# optimised tree without sanitizers in build-rel/.
set -euo pipefail
cd "$(dirname "$0")/.."

THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
ROUNDS=${ROUNDS:-3}
BUILD_DIR=${BUILD_DIR:-build-rel}
BUILD_JOBS=${BUILD_JOBS:-3}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  apt-get update -qq >/dev/null
  # Debian's package would start a system nginx where services may start;
  # the benchmark runs its own, so none is wanted.
  DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get install -y -qq "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBELLWICK_SANITIZE=none >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$BUILD_JOBS" --target gateway >/dev/null

work=$(mktemp -d /tmp/bellwick-bench-XXXXXX)
gw_pid=""
ngx_pid=""
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null || true
  [ -n "$ngx_pid" ] && kill "$ngx_pid" 2>/dev/null && wait "$ngx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits until 127.0.0.1:$1$2 answers 200 (at most 10 s).
wait_ready() {
  for _ in $(seq 1 200); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$1$2" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "server on port $1 did not become ready" >&2
  return 1
}

# CPU time (clock ticks, user + system) of a process and its children.
cpu_ticks() {
  local t=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}

# One wrk run against a URL served by process $2: "<requests/s> <CPU us per request>".
measure() {
  local c0 c1 n
  c0=$(cpu_ticks "$2")
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$1" >"$work/wrk.out"
  c1=$(cpu_ticks "$2")
  cat "$work/wrk.out" >&2
  n=$(awk '/ requests in / {print $1}' "$work/wrk.out")
  awk -v rps="$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")" -v n="$n" \
      -v ticks=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%s %.1f\n", rps, (n > 0 ? ticks * 1e6 / hz / n : 0) }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# --- gateway
gw_port=$(free_port)
mkdir -p "$work/gw"
BELLWICK_GATEWAY_TOKEN=$(openssl rand -hex 16) \
  "$BUILD_DIR/bin/gateway" -http-addr "127.0.0.1:$gw_port" -agent-db "$work/gw/gateway.db" \
  2>"$work/gateway.log" &
gw_pid=$!
wait_ready "$gw_port" /healthz

# --- nginx with a static file holding the same body
ngx_port=$(free_port)
mkdir -p "$work/ngx/html" "$work/ngx/tmp"
# nginx's workers run as an unprivileged user: they must be able to read the file.
chmod 755 "$work" "$work/ngx" "$work/ngx/html"
printf '{"ok":true}\n' >"$work/ngx/html/healthz"
cat >"$work/ngx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes auto;
pid $work/ngx/nginx.pid;
error_log $work/ngx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 120s;
  keepalive_requests 1000000;
  client_body_temp_path $work/ngx/tmp;
  proxy_temp_path $work/ngx/tmp;
  fastcgi_temp_path $work/ngx/tmp;
  uwsgi_temp_path $work/ngx/tmp;
  scgi_temp_path $work/ngx/tmp;
  types { application/json healthz; }
  default_type application/json;
  server {
    listen 127.0.0.1:$ngx_port;
    root $work/ngx/html;
    location = /healthz { }
  }
}
CONF
"$NGINX" -p "$work/ngx" -c "$work/ngx/nginx.conf" -e "$work/ngx/error.log" &
ngx_pid=$!
wait_ready "$ngx_port" /healthz
echo "cores: $(nproc); wrk -t$THREADS -c$CONNECTIONS -d$DURATION, $ROUNDS rounds (after a $WARMUP warm-up each)" >&2
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" "http://127.0.0.1:$gw_port/healthz" >/dev/null
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" "http://127.0.0.1:$ngx_port/healthz" >/dev/null
: >"$work/gw.txt"
: >"$work/ngx.txt"
for round in $(seq 1 "$ROUNDS"); do
  echo "--- round $round: gateway /healthz" >&2
  measure "http://127.0.0.1:$gw_port/healthz" "$gw_pid" | tee -a "$work/gw.txt" >&2
  echo "--- round $round: nginx static file" >&2
  measure "http://127.0.0.1:$ngx_port/healthz" "$ngx_pid" | tee -a "$work/ngx.txt" >&2
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

gw_rps=$(cut -d' ' -f1 "$work/gw.txt" | median)
ngx_rps=$(cut -d' ' -f1 "$work/ngx.txt" | median)
gw_cpu=$(cut -d' ' -f2 "$work/gw.txt" | median)
ngx_cpu=$(cut -d' ' -f2 "$work/ngx.txt" | median)
ratio=$(awk -v a="$gw_rps" -v b="$ngx_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
echo
echo "load average: $load_before before, $load_after after"
echo "gateway /healthz: $gw_rps requests/s (median of $ROUNDS; each: $(cut -d' ' -f1 "$work/gw.txt" | tr '\n' ' '))"
echo "nginx static:     $ngx_rps requests/s (median of $ROUNDS; each: $(cut -d' ' -f1 "$work/ngx.txt" | tr '\n' ' '))"
echo "CPU per request:  gateway $gw_cpu us, nginx $ngx_cpu us"
echo "ratio gateway/nginx: $ratio (target: at least 1.0)"
