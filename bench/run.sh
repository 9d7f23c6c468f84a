#!/usr/bin/env bash
# Runs every benchmark program of the bench build (build-bench/bin/*-bench).
# Extra arguments go to each program (e.g. --benchmark_filter=EncDec).
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
progs=(build-bench/bin/*-bench)
[ ${#progs[@]} -gt 0 ] || { echo "no benchmark programs in build-bench/bin" >&2; exit 1; }
for p in "${progs[@]}"; do
  echo "== $(basename "$p")"
  "$p" "$@"
done
