#!/usr/bin/env bash
# Random-write streams and truncate through the core client against the
# public-cloud emulator on 8 threads (bench/random_write_bench.cpp): truncate
# of a 1 GiB object to half against a multipart copy of that half through the
# SDK, and random 64 KiB writes into a 256 MiB random-write stream against the
# same bytes in order through a write stream, ROUNDS rounds side by side; then
# 2,000 truncates of 4 MiB objects with the resident size before and after,
# and 10,000 truncates of new keys with the resident size after the first 1,000
# and after all. Prints the run and appends it to bench/results/random_write.txt.
# LINES (see bench/random_write_bench.cpp) runs only some of the lines.
# usage: bench/random_write_bench.sh [BUILD_DIR [ROUNDS [QUOTA_MIB [LINES]]]]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
rounds=${2:-5}
quota_mib=${3:-256}
lines=${4:-}
results="$repo/bench/results/random_write.txt"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j3 --target random_write_bench kiv-emulator > /dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$build/bench/random_write_bench" "$build/emulator/kiv-emulator" 1024 "$rounds" 256 "$quota_mib" \
  ${lines:+"$lines"} > "$out"
run=$(mktemp)
trap 'rm -f "$out" "$run"' EXIT
{
  echo
  echo "# bench/random_write_bench.sh, $(date -u '+%Y-%m-%d %H:%M UTC'), commit" \
    "$(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD || echo '+changes')," \
    "load average $load_before before and $(cut -d' ' -f1-3 /proc/loadavg) after, on" \
    "$(nproc) cores (the machine is shared)"
  cat "$out"
} > "$run"
cat "$run" >> "$results"
cat "$run"
