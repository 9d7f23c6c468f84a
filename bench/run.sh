#!/usr/bin/env bash
# Runs every benchmark and rewrites bench/README.md from their results.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p bench/results
for s in bench/*_bench.sh; do bash "$s"; done
for b in build-bench/bin/*_bench; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  {
    echo "## $name (Google Benchmark)"
    echo
    echo '```'
    "$b" --benchmark_min_time=1 2>&1 | grep -v '^\*\*\*'
    echo '```'
    echo
  } >"bench/results/$name.md"
done
{
  echo "# Benchmarks"
  echo
  echo "Produced by \`make bench\` (never part of CI). Each section is rewritten by its benchmark."
  echo
  cat bench/notes.md 2>/dev/null || true
  for f in bench/results/*.md; do cat "$f"; done
} >bench/README.md
echo "bench/README.md written"
