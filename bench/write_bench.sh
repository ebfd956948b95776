#!/usr/bin/env bash
# Write streams from Java: 1 GiB through writeStream (8 MiB writes, 8 MiB parts,
# 4 part-upload tasks, CRC-64 on) against one curl -T PUT of the same bytes to
# the same emulator, side by side; then 4 KiB writes for calls per second.
# Prints and writes bench/results/write.txt: the throughput ratio (goal >= 2.0),
# peak RSS over the JVM's own, CPU seconds per GiB.
# usage: bench/write_bench.sh [BUILD_DIR] [MIB]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
mib=${2:-1024}
results="$repo/bench/results/write.txt"

source "$repo/bench/lib/emulator.sh"
build_java_bench "$repo" "$build"
bench_work

threads_flag=()
threads_note="one emulator thread (this emulator has no --threads)"
if "$emulator" --help 2>&1 | grep -q -- '--threads'; then
  threads_flag=(--threads 8)
  threads_note="emulator --threads 8"
fi
signed_emulator_keys
start_emulator "$emulator" --address 127.0.0.1 --domain localhost --region "$region" \
  --access-key "$ak:$sk" "${threads_flag[@]}"
curl -sf -X POST "http://127.0.0.1:$port/_emulator/buckets?name=bench&acl=public-read-write" \
  > /dev/null
head -c $((mib << 20)) /dev/urandom > "$work/obj.bin"

now_ns() { date +%s%N; }
t0=$(now_ns)
curl -sf -o /dev/null -X PUT -H "Host: bench.localhost:$port" -T "$work/obj.bin" \
  "http://127.0.0.1:$port/curl-obj"
t1=$(now_ns)
rm -f "$work/obj.bin"

run_java() {
  java -Djava.library.path="$library_dir" -cp "$class_path" \
    org.apache.hadoop.fs.kivfs.object.kiv.jni.bench.WriteStreamBench \
    "http://localhost:$port" "$region" "$ak" "$sk" bench "$1" "$2" "$3"
}
run_java big-obj "$mib" $((8 << 20)) > "$work/big.out"
run_java small-obj 256 4096 > "$work/small.out"

python3 - "$mib" "$((t1 - t0))" "$work/big.out" "$work/small.out" "$threads_note" \
  > "$results" <<'PY'
import sys
mib, curl_ns = int(sys.argv[1]), int(sys.argv[2])
big = dict(line.split() for line in open(sys.argv[3]) if line.strip())
small = dict(line.split() for line in open(sys.argv[4]) if line.strip())
gib = mib / 1024
curl_rate = mib / (curl_ns / 1e9)
jni_rate = mib / float(big["wall_s"])
rss_growth = (int(big["rss_peak_kib"]) - int(big["rss_before_kib"])) / 1024
print(f"# {mib} MiB written, {sys.argv[5]}")
print(f"writeStream (8 MiB writes, 8 MiB parts, 4 tasks, CRC-64 on): {jni_rate:.0f} MiB/s;"
      f" curl -T one PUT: {curl_rate:.0f} MiB/s; ratio {jni_rate / curl_rate:.2f} (goal >= 2.0)")
print(f"client CPU: {float(big['cpu_s']) / gib:.2f} s per GiB (JVM and native runtime)")
print(f"peak RSS growth over the JVM before the client: {rss_growth:.0f} MiB"
      " (goal: write quota + 64 MiB)")
print(f"4 KiB writes: {float(small['calls_per_s']):.0f} calls/s,"
      f" {float(small['cpu_s']) / (256 / 1024):.2f} CPU s per GiB")
PY
cat "$results"
