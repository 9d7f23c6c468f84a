#!/usr/bin/env bash
# /api/health under wrk with keep-alive at 1, 8 and 64 connections, against
# nginx serving the same bytes from a file in the same run; then the server's
# resident memory idle and with 64 open keep-alive connections.
# Prints a markdown section (bench/run.sh files it into bench/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
server=build-bench/bin/odonix-server
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT
port=18765
nport=18766
secs=${BENCH_SECONDS:-10}

ODONIX_PORT=$port ODONIX_DATA="$work/data" "$server" >"$work/server.log" 2>&1 &
spid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.05; done
curl -fs "http://127.0.0.1:$port/api/health" >"$work/health.json"

mkdir -p "$work/www"
cp "$work/health.json" "$work/www/health"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location = /api/health { root $work/www; default_type application/json; try_files /health =404; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.5

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
idle_kb=$(rss $spid)

run() {  # url conns -> "rps p99"
  local threads=$(( $2 < 2 ? 1 : 2 ))
  wrk -t"$threads" -c"$2" -d"${secs}s" --latency "$1" >"$work/wrk.txt" 2>&1
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
  p99=$(awk '$1=="99%" {print $2}' "$work/wrk.txt")
  echo "$rps $p99"
}

{
  echo "wrk, ${secs} s per row. Measured $(date -u +%Y-%m-%d) on $(nproc) cores; wrk, server and nginx share the machine."
  echo
  echo "| connections | odonix req/s | odonix p99 | nginx req/s | nginx p99 | ratio |"
  echo "|---|---|---|---|---|---|"
  for c in 1 8 64; do
    read -r ors op99 <<<"$(run "http://127.0.0.1:$port/api/health" "$c")"
    read -r nrs np99 <<<"$(run "http://127.0.0.1:$nport/api/health" "$c")"
    ratio=$(awk -v a="$ors" -v b="$nrs" 'BEGIN { printf "%.2f", a / b }')
    echo "| $c | $ors | $op99 | $nrs | $np99 | $ratio |"
  done
  echo
  # 64 keep-alive connections that each made one request and stay open
  python3 - "$port" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
socks = []
for _ in range(64):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.recv(4096)
    socks.append(s)
time.sleep(3)
PY
  sleep 2
  open_kb=$(rss $spid)
  wait
  echo "Resident memory of the server: idle ${idle_kb} KiB; with 64 open keep-alive connections ${open_kb} KiB."
}
