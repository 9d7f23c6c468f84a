#!/usr/bin/env bash
# Runs the request fuzzer for a bounded time (FUZZ_SECONDS, default 300) on a
# copy of the seed corpus and prints how many inputs it survived.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs="${FUZZ_SECONDS:-300}"
work=$(mktemp -d)
cp tests/fuzz/corpus/* "$work/"
./build-fuzz/bin/fuzz-request -max_total_time="$secs" -max_len=8192 -print_final_stats=1 "$work" 2>&1 | tail -n 20
rm -rf "$work"
