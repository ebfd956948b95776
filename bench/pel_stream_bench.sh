#!/usr/bin/env bash
# Read and write streams of the core client built for the file-space backend
# against curl moving the same object from the same kiv-pel-emulator serving on
# 8 threads: one curl GET and one curl upload beside the core client's write
# stream and read stream (bench/pel_stream_bench.cpp), repeated (REPEAT,
# default 3); every ratio is against the curl of its own round, the write
# stream's CPU per GiB too against the curl upload's (user + system of the
# finished process). Appends to bench/results/pel_stream.txt.
# usage: bench/pel_stream_bench.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
size_mib=${2:-1024}
results="$repo/bench/results/pel_stream.txt"
cmake --build "$build" -j3 --target kiv-pel-emulator pel_stream_bench > /dev/null

source "$repo/bench/lib/emulator.sh"
bench_work
ak=bench-access-key
sk=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
export PEL_BENCH_SECRET=$sk
start_emulator "$build/emulator/pel/kiv-pel-emulator" --address 127.0.0.1 --threads 8 \
  --access-key "$ak" --secret-key-env PEL_BENCH_SECRET --no-auth
base="http://127.0.0.1:$port/v1/instances/ins/spaces/bench/files"
size=$((size_mib << 20))
head -c "$size" /dev/urandom > "$work/big.bin"
curl -sf -o /dev/null -X POST -T "$work/big.bin" "$base/curl-big"

now_ns() { date +%s%N; }
# The user plus system CPU seconds of a finished command, as bash's time keyword
# takes them from the kernel for the child; its output and errors are dropped.
cpu_of() {
  local TIMEFORMAT='%U %S' times
  times=$( { time "$@" > /dev/null 2>&1; } 2>&1)
  awk '{print $1 + $2}' <<< "$times"
}
repeat=${REPEAT:-3}
: > "$work/rounds.txt"
for _ in $(seq "$repeat"); do
  t0=$(now_ns)
  curl -sf -o /dev/null "$base/curl-big"
  t1=$(now_ns)
  curl_up_cpu=$(cpu_of curl -sf -o /dev/null -X POST -T "$work/big.bin" "$base/curl-up")
  t2=$(now_ns)
  out=$("$build/bench/pel_stream_bench" "http://127.0.0.1:$port" "$ak" "$sk" "ins#bench" core-big "$size")
  get() { awk -v k="$1" '$1 == k {print $2}' <<< "$out"; }
  echo "$((t1 - t0)) $((t2 - t1)) $(get write_seconds) $(get write_cpu_seconds) $(get read_seconds)" \
    "$(get read_cpu_seconds)" "$curl_up_cpu" >> "$work/rounds.txt"
done

{
  echo "# bench/pel_stream_bench.sh, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$repo" rev-parse --short HEAD)," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores (the machine is shared)"
  awk -v mib="$size_mib" '
    function span(a, n,   i, lo, hi) { lo = hi = a[1]; for (i = 2; i <= n; i++) { if (a[i] < lo) lo = a[i]; if (a[i] > hi) hi = a[i] }
                                       return sprintf("%.2f-%.2f", lo, hi) }
    { n++; cg = mib / ($1 / 1e9); cu = mib / ($2 / 1e9); w = mib / $3; r = mib / $5
      read_rate[n] = r; read_ratio[n] = r / cg; write_rate[n] = w; write_ratio[n] = w / cu
      curl_get[n] = cg; curl_up[n] = cu; read_cpu[n] = $6 * 1024 / mib; write_cpu[n] = $4 * 1024 / mib
      curl_up_cpu[n] = $7 * 1024 / mib; write_cpu_ratio[n] = $7 > 0 ? $4 / $7 : 0
      rounds[n] = sprintf("round %d: write stream CPU %.2f s per GiB, curl upload %.2f s, ratio %.2f (goal <= 1.4)", n, write_cpu[n], curl_up_cpu[n], write_cpu_ratio[n]) }
    END {
      printf "%d MiB object, kiv-pel-emulator --threads 8, 8 MiB reads and writes, 8 MiB parts, 4 upload tasks, CRC-64 on; %d rounds, ranges min-max\n", mib, n
      printf "read stream %s MiB/s; one curl GET %s MiB/s; ratio %s (goal >= 2.0); client CPU %s s per GiB\n", span(read_rate, n), span(curl_get, n), span(read_ratio, n), span(read_cpu, n)
      printf "write stream %s MiB/s; one curl upload %s MiB/s; ratio %s (goal >= 2.0); client CPU %s s per GiB\n", span(write_rate, n), span(curl_up, n), span(write_ratio, n), span(write_cpu, n)
      for (i = 1; i <= n; i++) print rounds[i]
    }' "$work/rounds.txt"
} >> "$results"
tail -$((3 + repeat)) "$results"
