#!/usr/bin/env bash
# The same load against two builds of the server in one run: a base commit
# (default 51f9845, argument 1 or COMPARE_BASE), unpacked with `git archive`
# and built outside the clone, and this tree as it is (uncommitted changes
# included). Each server gets its own data folder holding the same clinic;
# wrk then measures GET /api/health, GET /api/patients and POST /api/patients
# against both, the two builds taking turns in every round. Last, unless
# COMPARE_BUILD_TIME=0, a clean build of each tree (server, Launcher and
# tests, as `make build` builds them) is timed, one after the other.
# Prints a markdown section (bench/run.sh files it into bench/README.md).
#
# COMPARE_DIR     where sources and builds go (default ~/.cache/odonix-compare)
# COMPARE_SECONDS seconds per wrk row (default 5)
# COMPARE_ROUNDS  rounds per measure, each build once per round (default 5)
# COMPARE_PATIENTS patients in each clinic (default 2000)
# COMPARE_JOBS    build jobs (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."
base_ref=${1:-${COMPARE_BASE:-51f9845}}
base=$(git rev-parse --verify --quiet "$base_ref^{commit}") || { echo "no commit $base_ref" >&2; exit 1; }
dir=${COMPARE_DIR:-$HOME/.cache/odonix-compare}
secs=${COMPARE_SECONDS:-5}
rounds=${COMPARE_ROUNDS:-5}
patients=${COMPARE_PATIENTS:-2000}
jobs=${COMPARE_JOBS:-8}
short=${base:0:7}
head=$(git rev-parse --short HEAD)
git diff --quiet HEAD -- . 2>/dev/null || head="$head with uncommitted changes"
mkdir -p "$dir"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

log() { echo "compare: $*" >&2; }

# ---------------------------------------------------------------- sources and server builds

src_before="$dir/src-$base"
if [ ! -f "$src_before/CMakeLists.txt" ]; then
  log "unpacking $short into $src_before"
  rm -rf "$src_before" && mkdir -p "$src_before"
  git archive "$base" | tar -x -C "$src_before"
fi

# This tree as it is now (tracked and new files, what git ignores left out),
# copied once, so edits made while the benchmark runs change neither side.
src_after="$dir/src-tree"
rm -rf "$src_after" && mkdir -p "$src_after"
git ls-files -z --cached --others --exclude-standard | (while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) |
  tar -c --null -T - | tar -x -C "$src_after"

# build SRC DIR: the server alone, Release, as the load benchmarks build it.
build_server() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DODONIX_TESTS=OFF >/dev/null
  cmake --build "$2" -j"$jobs" --target odonix-server >/dev/null
}
log "building the server of $short and of this tree"
build_server "$src_before" "$dir/server-$base"
build_server "$src_after" "$dir/server-tree"
declare -A bin=([before]="$dir/server-$base/bin/odonix-server" [after]="$dir/server-tree/bin/odonix-server")

# ---------------------------------------------------------------- two clinics

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    curl -s -o /dev/null "http://127.0.0.1:$p/" || { echo "$p"; return; }
  done
}

# json_field NAME: the text member NAME of the JSON on stdin.
json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

declare -A port token spid
for b in before after; do
  port[$b]=$(free_port)
  mkdir -p "$work/$b"
  ODONIX_PORT=${port[$b]} ODONIX_DATA="$work/$b/data" ODONIX_KEY_DIR="$work/$b/keys" "${bin[$b]}" \
    >"$work/$b/server.log" 2>&1 &
  spid[$b]=$!
  pids+=($!)
  url="http://127.0.0.1:${port[$b]}"
  for _ in $(seq 200); do curl -fs "$url/api/health" >/dev/null && break; sleep 0.05; done
  curl -fs "$url/api/health" >/dev/null || { cat "$work/$b/server.log" >&2; exit 1; }
  curl -fs -X POST "$url/api/auth/setup" -d '{"full_name": "Dr Bench", "username": "owner", "password": "bench-pass-1"}' \
    >/dev/null
  token[$b]=$(curl -fs -X POST "$url/api/auth/login" -d '{"username": "owner", "password": "bench-pass-1"}' |
    json_field token)
  # One patient with every medical field through the API (so the fields are
  # encrypted with this server's key), then copies of that row by SQL.
  curl -fs -X POST "$url/api/patients" -H "Authorization: Bearer ${token[$b]}" -d '{"name": "مريضة رقم 0",
    "phone": "01000000000", "age": "34", "gender": "f", "history": "سكر وضغط منذ سنوات",
    "allergies": "بنسلين", "chronic": "ضغط دم مرتفع", "medications": "ميتفورمين ٥٠٠ مجم",
    "dental_history": "حشو عصب سابق في الضرس", "notes": "تفضل المواعيد الصباحية"}' >/dev/null
  sqlite3 "$work/$b/data/clinic.db" >/dev/null <<SQL
.timeout 10000
WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < $patients - 1)
INSERT INTO patients (name, phone, age, gender, file_no, history, allergies, chronic, medications,
                      dental_history, notes, created_at, updated_at)
SELECT 'مريضة رقم ' || k, '0100' || printf('%07d', k), age, gender, 'B-' || k, history, allergies, chronic,
       medications, dental_history, notes, created_at, updated_at
FROM n, (SELECT * FROM patients ORDER BY id LIMIT 1);
SQL
done

# ---------------------------------------------------------------- load

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"name": "مراجع جديد", "phone": "0111", "allergies": "لا يوجد"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# CPU time the server has used, in clock ticks (user + system).
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# load BUILD MEASURE -> "req/s p50 p99 cpu" (latencies in ms, the server's CPU
# time per request in microseconds: steadier than req/s on a loaded machine)
load() {
  local url="http://127.0.0.1:${port[$1]}" out="$work/wrk.txt" t0
  t0=$(ticks "${spid[$1]}")
  case $2 in
    health) wrk -t2 -c8 -d"${secs}s" --latency "$url/api/health" >"$out" 2>&1 ;;
    list) wrk -t2 -c4 -d"${secs}s" --latency -H "Authorization: Bearer ${token[$1]}" "$url/api/patients" >"$out" 2>&1 ;;
    post) wrk -t2 -c4 -d"${secs}s" --latency -H "Authorization: Bearer ${token[$1]}" -s "$work/post.lua" \
      "$url/api/patients" >"$out" 2>&1 ;;
  esac
  if grep -q 'Non-2xx' "$out"; then
    log "$1 $2: replies other than 2xx"
    cat "$out" >&2
    exit 1
  fi
  awk -v ticks=$(($(ticks "${spid[$1]}") - t0)) -v hz="$hz" '
       function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
       / requests in / { n = $1 } /Requests\/sec/ { rps = $2 } $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
       END { printf "%.0f %.2f %.2f %.1f\n", rps, p50, p99, ticks / hz * 1e6 / n }' "$out"
}

# A CPU time in microseconds as it is shown: us below a millisecond, else ms.
us() { awk -v v="$1" 'BEGIN { if (v < 1000) printf "%.1f us", v; else printf "%.2f ms", v / 1000 }'; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A rps p50 p99 cpur
# The list rounds come before the POST rounds, so both clinics are listed at
# the same size; every round swaps which build goes first.
for m in health list post; do
  for r in $(seq "$rounds"); do
    order="before after"
    [ $((r % 2)) -eq 0 ] && order="after before"
    for b in $order; do
      read -r x y z u <<<"$(load "$b" "$m")"
      # What a POST round added goes again, so every round starts from the same clinic.
      [ "$m" = post ] && sqlite3 "$work/$b/data/clinic.db" ".timeout 10000" "DELETE FROM patients WHERE id > $patients"
      log "$m round $r $b: $x req/s, p50 $y ms, p99 $z ms, $u us of server CPU per request"
      rps[$b$m]+="$x "
      cpur[$b$m]+="$u "
      p50[$b$m]+="$y "
      p99[$b$m]+="$z "
    done
  done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done

# ---------------------------------------------------------------- clean builds

# Everything `make build` builds, then the server program alone; for each,
# before then after, from an empty build folder.
declare -A wall cpu units
if [ "${COMPARE_BUILD_TIME:-1}" != 0 ]; then
  for target in all odonix-server; do
    for b in before after; do
      src=$src_before
      [ $b = after ] && src=$src_after
      out="$dir/clean-$b"
      rm -rf "$out"
      cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
      units[$b$target]=$(ninja -C "$out" -t commands "$target" | grep -c -- ' -c ')
      log "clean build of $target, $b"
      /usr/bin/time -f "%e %U %S" -o "$work/time.txt" cmake --build "$out" -j"$jobs" --target "$target" >/dev/null
      read -r w u s <"$work/time.txt"
      wall[$b$target]=$w
      cpu[$b$target]=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.0f", u + s }')
      rm -rf "$out"
    done
  done
  build_load_end=$(cut -d' ' -f1-3 /proc/loadavg)
fi

# ---------------------------------------------------------------- report

cpu_model=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)
echo "\`make bench BENCH=compare\`, $(date -u +%Y-%m-%dT%H:%MZ): before is $short, after is this tree ($head)."
echo "$(nproc) cores ($cpu_model), Debian $(cat /etc/debian_version); load average (1, 5, 15 min)"
echo "$load_start at the start of the load and $load_end at its end: the machine was shared with"
echo "other work. Release servers on loopback, each with its own data folder holding $patients patients"
echo "(every medical field encrypted); wrk, ${secs} s per row, $rounds rounds per build, the builds taking"
echo "turns; medians of the rounds. CPU is the server's own CPU time per request (user + system), the"
echo "steadier figure when other work competes for the cores (the list spreads its rows over"
echo "several threads, so its CPU figure swings with the machine's load). The POST rounds come"
echo "last, and the patients a POST round added are removed after it, so every round of every"
echo "build starts from the same clinic."
echo
echo "| measure | conn. | before req/s | after req/s | after / before | before CPU | after CPU | after / before | before p50 / p99 | after p50 / p99 |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for m in health list post; do
  case $m in
    health) what="GET /api/health"; conns=8 ;;
    list) what="GET /api/patients ($patients rows, owner)"; conns=4 ;;
    post) what="POST /api/patients (owner)"; conns=4 ;;
  esac
  rb=$(tr ' ' '\n' <<<"${rps[before$m]}" | grep . | median)
  ra=$(tr ' ' '\n' <<<"${rps[after$m]}" | grep . | median)
  lb="$(tr ' ' '\n' <<<"${p50[before$m]}" | grep . | median) / $(tr ' ' '\n' <<<"${p99[before$m]}" | grep . | median) ms"
  la="$(tr ' ' '\n' <<<"${p50[after$m]}" | grep . | median) / $(tr ' ' '\n' <<<"${p99[after$m]}" | grep . | median) ms"
  cb=$(tr ' ' '\n' <<<"${cpur[before$m]}" | grep . | median)
  ca=$(tr ' ' '\n' <<<"${cpur[after$m]}" | grep . | median)
  ratio=$(awk -v a="$ra" -v b="$rb" 'BEGIN { printf "%.2f", a / b }')
  cratio=$(awk -v a="$ca" -v b="$cb" 'BEGIN { printf "%.2f", a / b }')
  echo "| $what | $conns | $rb | $ra | $ratio | $(us "$cb") | $(us "$ca") | $cratio | $lb | $la |"
done
echo
echo "Round by round, req/s and (in brackets) the server's CPU per request in us:"
echo
for m in health list post; do
  echo "- $m: before ${rps[before$m]% } (${cpur[before$m]% }); after ${rps[after$m]% } (${cpur[after$m]% })"
done
if [ "${COMPARE_BUILD_TIME:-1}" != 0 ]; then
  echo
  echo "Clean builds (\`RelWithDebInfo\`, $jobs jobs, from an empty folder), each target before then after; load"
  echo "average $build_load_end at the end. CPU is that of every compiler and linker the build ran."
  echo
  echo "| target | files compiled, before / after | wall, before / after | CPU, before / after | CPU after / before |"
  echo "|---|---|---|---|---|"
  for target in all odonix-server; do
    what="everything \`make build\` builds (server, Launcher, tests)"
    [ $target = odonix-server ] && what="the server alone"
    r=$(awk -v a="${cpu[after$target]}" -v b="${cpu[before$target]}" 'BEGIN { printf "%.2f", a / b }')
    echo "| $what | ${units[before$target]} / ${units[after$target]} | ${wall[before$target]} / ${wall[after$target]} s |" \
      "${cpu[before$target]} / ${cpu[after$target]} s | $r |"
  done
fi
