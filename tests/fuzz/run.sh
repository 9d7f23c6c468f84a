#!/usr/bin/env bash
# Runs each fuzz target for a bounded time (FUZZ_SECONDS each, default 300)
# on a copy of its seed corpus and prints how many inputs it survived.
#   fuzz-request: arbitrary bytes through the request path
#   fuzz-shapes:  recipes for very long, deep and wide requests and bodies
set -euo pipefail
cd "$(dirname "$0")/../.."
secs="${FUZZ_SECONDS:-300}"
for target in request shapes; do
  work=$(mktemp -d)
  if [ "$target" = request ]; then cp tests/fuzz/corpus/* "$work/"; fi
  echo "== fuzz-$target, $secs s"
  # -rss_limit_mb: a shape that makes the server hold memory far beyond its input is a find
  ./build-fuzz/bin/fuzz-$target -max_total_time="$secs" -max_len=8192 -rss_limit_mb=1024 \
    -print_final_stats=1 "$work" 2>&1 | tail -n 20
  rm -rf "$work"
done
