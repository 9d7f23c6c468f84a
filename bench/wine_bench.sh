#!/usr/bin/env bash
# The Windows server (build-win, run under Wine) against the Linux server, in
# the same run: /api/health and an authenticated read of one patient (with a
# medical field to decrypt), under wrk with keep-alive at 1 and 8 connections.
# Wine is not Windows: the ratio only tells whether something is grossly slow
# (a thread or process start per request, a blocking call). Prints a markdown
# section (bench/run.sh files it into bench/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${BENCH_LINUX_SERVER:-build-bench/bin/odonix-server}
win=build-win/bin/odonix-server.exe
[ -f "$win" ] || make windows >/dev/null
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  "$(dirname "$wine")/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
lport=18775
wport=18776
secs=${BENCH_SECONDS:-10}

ODONIX_PORT=$lport ODONIX_DATA="$work/linux-data" "$linux" >"$work/linux.log" 2>&1 &
ODONIX_PORT=$wport ODONIX_DATA="Z:${work//\//\\}\\win-data" "$wine" "$win" >"$work/win.log" 2>&1 &
for port in $lport $wport; do
  for _ in $(seq 600); do curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.2; done
done

# An owner, a session and one patient on each server: "port token id".
prepare() {
  local port=$1 base="http://127.0.0.1:$1" token id
  curl -fs -H 'Content-Type: application/json' "$base/api/auth/setup" \
    -d '{"full_name": "Owner", "username": "owner", "password": "secret-1"}' >/dev/null
  token=$(curl -fs -H 'Content-Type: application/json' "$base/api/auth/login" \
    -d '{"username": "owner", "password": "secret-1"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  id=$(curl -fs -H 'Content-Type: application/json' -H "Authorization: Bearer $token" "$base/api/patients" \
    -d '{"name": "سارة أحمد", "phone": "01001234567", "allergies": "بنسلين", "notes": "متابعة"}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  echo "$port $token $id"
}
read -r _ ltoken lid <<<"$(prepare $lport)"
read -r _ wtoken wid <<<"$(prepare $wport)"

run() {  # url conns [token] -> "rps p99"
  local threads=$(( $2 < 2 ? 1 : 2 )) auth=()
  [ -n "${3:-}" ] && auth=(-H "Authorization: Bearer $3")
  wrk -t"$threads" -c"$2" -d"${secs}s" --latency "${auth[@]}" "$1" >"$work/wrk.txt" 2>&1
  echo "$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt") $(awk '$1=="99%" {print $2}' "$work/wrk.txt")"
}

echo "wrk, ${secs} s per row. Measured $(date -u +%Y-%m-%d) on $(nproc) cores; both servers and wrk share the machine."
echo "Wine $("$wine" --version 2>/dev/null || true); Windows server: $win (make windows, Release); Linux server: $linux."
echo
echo "| request | connections | Linux req/s | Linux p99 | Windows under Wine req/s | Wine p99 | Wine / Linux |"
echo "|---|---|---|---|---|---|---|"
for c in 1 8; do
  read -r lr lp <<<"$(run "http://127.0.0.1:$lport/api/health" "$c")"
  read -r wr wp <<<"$(run "http://127.0.0.1:$wport/api/health" "$c")"
  echo "| /api/health | $c | $lr | $lp | $wr | $wp | $(awk -v a="$wr" -v b="$lr" 'BEGIN { printf "%.2f", a / b }') |"
done
for c in 1 8; do
  read -r lr lp <<<"$(run "http://127.0.0.1:$lport/api/patients/$lid" "$c" "$ltoken")"
  read -r wr wp <<<"$(run "http://127.0.0.1:$wport/api/patients/$wid" "$c" "$wtoken")"
  echo "| GET /api/patients/<id> (signed in) | $c | $lr | $lp | $wr | $wp | $(awk -v a="$wr" -v b="$lr" 'BEGIN { printf "%.2f", a / b }') |"
done
