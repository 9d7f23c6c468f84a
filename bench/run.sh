#!/usr/bin/env bash
# Runs the benchmarks built into build-bench/bin and writes each one's figures
# into bench/README.md under its own heading (the section is replaced, the rest
# of the file is kept). Add a benchmark with one more `section` line.
# Arguments name the benchmarks to run (http db access patients appointments json crypto chart money approvals board plans pnl clienttables sync backup launcher wine compare client).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build-bench/bin
readme=bench/README.md
[ -f "$readme" ] || printf '# Benchmarks\n\nFigures written by `make bench` (bench/run.sh). Never part of CI.\n' > "$readme"

# section HEADING COMMAND...: runs COMMAND and puts its output under "## HEADING".
section() {
  local heading="## $1"; shift
  local out; out=$(mktemp)
  echo "bench: $heading"
  "$@" > "$out"
  cat "$out"
  awk -v heading="$heading" -v body="$out" '
    function emit() { print heading; print ""; while ((getline line < body) > 0) print line; print ""; done = 1 }
    $0 == heading { emit(); skip = 1; next }
    skip && /^## / { skip = 0 }
    !skip { print }
    END { if (!done) { print ""; emit() } }
  ' "$readme" > "$readme.new"
  # Collapse the blank lines a replaced section may leave behind.
  cat -s "$readme.new" > "$readme"
  rm -f "$readme.new" "$out"
}

# Only the named benchmarks when names are given (bench/run.sh http patients).
only=" $* "
want() { [ "$only" = "  " ] || [[ "$only" == *" $1 "* ]]; }

# A Google Benchmark program's table, as a code block.
gbench() {
  echo '```'
  "$@" 2>&1 | grep -v '^\*\*\*'
  echo '```'
}

want http && section "HTTP core: /api/health with keep-alive against nginx, and memory" bash bench/http_bench.sh
want db && section "Database connection per request: opened against pooled" gbench "$bin/db_bench" --benchmark_min_time=1
want access && section "Access: latest run of access_load" "$bin/access_load" 5 8
want patients && section "Patients: the whole list for a doctor against the sqlite3 shell" "$bin/patients_load" 5
want appointments && section "Appointments: booking with the conflict check, and the whole book against the sqlite3 shell" "$bin/appointments_load" 5
want json && section "JSON body reader: bounded against unbounded and the stock reader" gbench "$bin/json_bench" --benchmark_min_time=0.5
want crypto && section "Crypto: field encryption and the enc1 conversion" gbench "$bin/crypto-bench"
want chart && section "Chart, records and attachments: 15 MiB attachments against openssl, memory, opening a patient file" "$bin/chart_load" 5 200
want money && section "Money: treatments with paid and remaining, payments, against the sqlite3 shell; taking payments" "$bin/money_load" 5
want approvals && section "Approvals: writes through the interceptor against the slot left empty, and held writes" "$bin/approvals_load" 5
want board && section "Board: one day of 200 appointments in 12 rooms among 20,000 patients, against the sqlite3 shell" "$bin/board_load" 200
want plans && section "Plans: 100,000 installments of 20,000 patients, the lists and due_installments against the sqlite3 shell" "$bin/plans_load" 20
want pnl && section "Profit and loss: a month and the year to date over 100,000 payments, 30,000 expenses and 5,000 payroll rows, against the sqlite3 shell" "$bin/pnl_load" 20
want clienttables && section "Client rules: the test tables under Node and in the page" node bench/clienttables.mjs
want sync && section "Sync: pulling and applying 100,000 changed rows from a hub on loopback against the sqlite3 shell, and memory" "$bin/sync_load" 100000
want backup && section "Backup: export and restore of a large clinic against sqlite3 .backup and openssl, and memory" "$bin/backup_load" "${BACKUP_BENCH_MIB:-500}"
want launcher && section "Launcher: quick check and warm start" "$bin/odonix-launcher-bench" 30
want wine && section "Windows server under Wine against the Linux server" bash bench/wine_bench.sh
want compare && section "Two builds in one run: health, the patient list and a POST, and a clean build" bash bench/compare.sh
want client && section "Client start-up: first paint and the dashboard after sign-in, the reference client against the working tree, cold and warm" node bench/startup_client.mjs
echo "bench/README.md updated"
