#!/usr/bin/env bash
# Requests per second on the gateway's "/healthz" with keep-alive, against
# nginx serving a small static file on the same machine in the same run.
# Both listen on 127.0.0.1; the load generator is wrk (wrk -t2 -c64 -d10s).
# Prints both rates and their ratio (gateway / nginx). Reports, never fails on
# a figure.
#
#   bench/healthz_vs_nginx.sh                 # builds build-release/bin/gateway
#   DURATION=20s CONNECTIONS=128 bench/healthz_vs_nginx.sh
#   GATEWAY_THREADS=... is not a setting: the gateway uses one event-loop
#   thread per core, nginx one worker per core ("worker_processes auto").
#
# The default build carries AddressSanitizer, so the benchmark uses its own
# optimised tree without sanitizers in build-release/.
set -euo pipefail
cd "$(dirname "$0")/.."

THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
BUILD_DIR=${BUILD_DIR:-build-release}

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
cmake --build "$BUILD_DIR" --target gateway >/dev/null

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

# Requests/sec reported by wrk for one URL.
measure() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" "$1" >/dev/null
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$1" >"$work/wrk.out"
  cat "$work/wrk.out" >&2
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}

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

echo "cores: $(nproc); wrk -t$THREADS -c$CONNECTIONS -d$DURATION (after a $WARMUP warm-up)" >&2
echo "--- gateway /healthz" >&2
gw_rps=$(measure "http://127.0.0.1:$gw_port/healthz")
echo "--- nginx static file" >&2
ngx_rps=$(measure "http://127.0.0.1:$ngx_port/healthz")

ratio=$(awk -v a="$gw_rps" -v b="$ngx_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
echo
echo "gateway /healthz: $gw_rps requests/s"
echo "nginx static:     $ngx_rps requests/s"
echo "ratio gateway/nginx: $ratio (target: at least 1.0)"
