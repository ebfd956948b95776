#!/usr/bin/env bash
# Read streams from Java against curl on one emulator serving on 8 threads: a large object
# read in order through readStreamInto (8 MiB reads) beside one curl GET and beside 8 parallel
# ranged curl GETs of the same object; client CPU seconds per GiB with the CRC-64 check on;
# the time to read a 1 MiB object against curl; the bytes the emulator was asked for (the ranges
# in its request journal) for 1 MiB reads at random offsets against the bytes returned; 64
# streams reading their own slices at once, with the client's peak resident memory, from Java
# without a buffer quota and, since Java cannot give a client one, through the core client
# (bench/read_many_bench.cpp) under a 64 MiB quota (MANY_QUOTA_MIB). The CPU
# figures split the client's seconds by thread (from /proc) and set one curl GET's CPU beside
# them as the cost of moving the bytes over loopback at all. Sequential
# runs and their curl baselines are repeated (REPEAT, default 3) and reported as ranges.
# Appends to bench/results/read.txt under a line with the date, commit and load.
# BENCH_LIBRARY_DIR and BENCH_READ_MANY name another build's library folder and
# read_many_bench, to measure it side by side with the same scripts. BACKEND: public (the
# default) or internal; read_many_bench drives a public-cloud client and runs for that one only.
# usage: bench/read_bench.sh [BACKEND] [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/lib/emulator.sh"
bench_backend_arg "$@"
shift "$backend_args"
build=${1:-$repo/build-bench}
size_mib=${2:-1024}
results="$repo/bench/results/read.txt"

build_java_bench "$repo" "$build"
cmake --build "$build" -j3 --target read_many_bench > /dev/null
library_dir=${BENCH_LIBRARY_DIR:-$library_dir}
read_many=${BENCH_READ_MANY:-$build/bench/read_many_bench}
bench_work

start_bench_store --threads 8 --max-memory $(( (size_mib + 64) << 20 ))
head -c $((size_mib << 20)) /dev/urandom > "$work/big.bin"
head -c $((1 << 20)) /dev/urandom > "$work/small.bin"
curl -sf -o /dev/null -X PUT "${curl_auth[@]}" -T "$work/big.bin" "$object_base/big"
curl -sf -o /dev/null -X PUT "${curl_auth[@]}" -T "$work/small.bin" "$object_base/small"
rm -f "$work/big.bin"
size=$((size_mib << 20))

now_ns() { date +%s%N; }
run_java() {
  java -Djava.library.path="$library_dir" -Dbench.backend="$java_backend" -cp "$class_path" \
    ${JAVA_BENCH_OPTS:-} org.apache.hadoop.fs.kivfs.object.kiv.jni.bench.ReadStreamBench \
    "$java_endpoint" "$region" "$ak" "$sk" bench big small $((8 << 20)) 200 "$1"
}

repeat=${REPEAT:-3}
part=$(( size / 8 ))
: > "$work/curl.txt"
: > "$work/seq.out"
# The CPU that one curl GET spends (user + system seconds, bash's own timing of
# the child): the baseline cost of moving the object over loopback at all.
: > "$work/curl_cpu.txt"
TIMEFORMAT='%U %S'
for _ in $(seq "$repeat"); do
  t0=$(now_ns)
  { time curl -s -o /dev/null "${curl_auth[@]}" "$object_base/big"; } 2>> "$work/curl_cpu.txt"
  t1=$(now_ns)
  t2=$(now_ns)
  pids=()
  for i in $(seq 0 7); do
    curl -s -o /dev/null "${curl_auth[@]}" -H "Range: bytes=$((i * part))-$(((i + 1) * part - 1))" \
      "$object_base/big" &
    pids+=($!)
  done
  wait "${pids[@]}"
  t3=$(now_ns)
  echo "$((t1 - t0)) $((t3 - t2))" >> "$work/curl.txt"
  run_java sequential >> "$work/seq.out"
  # The same read with 7 queued fetchers (8 requests in flight, as many as the
  # ranged curls), to show what the default queue limit of 3 holds back.
  JAVA_BENCH_OPTS=-Dbench.maxPrefetchTasks=7 run_java sequential >> "$work/seq7.out"
done
small_curl=$(for _ in $(seq 50); do curl -s -o /dev/null "${curl_auth[@]}" -w '%{time_total}\n' \
  "$object_base/small"; done | awk '{s += $1} END {print s / NR}')

run_java small > "$work/small.out"
# The store's journal (the internal emulator keeps one per service).
journal="$base/_emulator/journal"
[[ $backend == internal ]] && journal="$journal?service=store"
curl -sf -X DELETE "$journal" > /dev/null
run_java random > "$work/random.out"
curl -sf "$journal" > "$work/journal.json"
run_java many > "$work/many.out"
many_quota_mib=${MANY_QUOTA_MIB:-64}
: > "$work/many_cpp.out"
if [[ $backend == public ]]; then
  "$read_many" "http://localhost:$port" "$region" "$ak" "$sk" bench big "$size" 64 \
    "$many_quota_mib" > "$work/many_cpp.out"
fi

python3 - "$size" "$work/curl.txt" "$small_curl" "$work/seq.out" "$work/small.out" \
  "$work/random.out" "$work/journal.json" "$work/many.out" "$work/curl_cpu.txt" \
  "$work/many_cpp.out" "$work/seq7.out" "$backend" > "$work/figures" <<'PY'
import json, sys
size = int(sys.argv[1])
curl = [tuple(int(x) / 1e9 for x in line.split()) for line in open(sys.argv[2]) if line.strip()]
small_curl = float(sys.argv[3])
def pairs(path):
    out = {}
    for line in open(path):
        if line.strip():
            name, value = line.split()
            out.setdefault(name, []).append(float(value))
    return out
seq, small, rnd, many, many_cpp = (pairs(p) for p in (sys.argv[4], sys.argv[5], sys.argv[6],
                                                      sys.argv[8], sys.argv[10]))
journal = json.load(open(sys.argv[7]))
gib = size / (1 << 30)
def span(values, fmt="{:.2f}"):
    lo, hi = min(values), max(values)
    return fmt.format(lo) if fmt.format(lo) == fmt.format(hi) else f"{fmt.format(lo)}-{fmt.format(hi)}"
jni_s = seq["sequential_s"]
one = [c[0] / j for c, j in zip(curl, jni_s)]
eight = [c[1] / j for c, j in zip(curl, jni_s)]
emulator_name = "kiv-internal-emulator" if sys.argv[12] == "internal" else "kiv-emulator"
print(f"# {size >> 20} MiB object, {emulator_name} --threads 8, readStreamInto with 8 MiB reads;"
      f" {len(jni_s)} runs, each beside its own curl runs (ranges are min-max);"
      f" load average at the end {open('/proc/loadavg').read().split()[0]}")
print(f"sequential: jni {span([size / s / 1e6 for s in jni_s], '{:.0f}')} MB/s;"
      f" one curl GET {span([size / c[0] / 1e6 for c in curl], '{:.0f}')} MB/s,"
      f" ratio {span(one)} (goal >= 2.0); 8 ranged curl GETs"
      f" {span([size / c[1] / 1e6 for c in curl], '{:.0f}')} MB/s, ratio {span(eight)} (goal >= 0.7)")
seq7_s = pairs(sys.argv[11])["sequential_s"]
print(f"sequential with 7 queued fetchers (maxPrefetchTasks 7, default 3):"
      f" jni {span([size / s / 1e6 for s in seq7_s], '{:.0f}')} MB/s,"
      f" ratio {span([c[0] / j for c, j in zip(curl, seq7_s)])} to one curl GET,"
      f" {span([c[1] / j for c, j in zip(curl, seq7_s)])} to 8 ranged curl GETs")
curl_cpu = [sum(float(x) for x in line.split()) for line in open(sys.argv[9]) if line.strip()]
print(f"client CPU: {span([c / gib for c in seq['sequential_cpu_s']])} s per GiB with the CRC-64"
      f" check (goal <= 0.5): reading thread {span([c / gib for c in seq['sequential_cpu_caller_s']])},"
      f" workers {span([c / gib for c in seq['sequential_cpu_workers_s']])}"
      f" (on {span(seq['sequential_busy_workers'], '{:.0f}')} threads),"
      f" JVM threads {span([c / gib for c in seq['sequential_cpu_jvm_s']])};"
      f" one curl GET spends {span([c / gib for c in curl_cpu])} s per GiB")
small_s = small["small_read_s"][0]
print(f"1 MiB object: jni {small_s * 1e3:.2f} ms (open {small['small_open_s'][0] * 1e3:.2f},"
      f" first read {small['small_first_read_s'][0] * 1e3:.2f}, close"
      f" {small['small_close_s'][0] * 1e3:.2f}), curl {small_curl * 1e3:.2f} ms,"
      f" ratio {small_s / small_curl:.2f} (goal <= 1.3)")
def asked(entry):
    if entry["Method"] != "GET" or entry["Key"] != "big":
        return 0
    for name, value in entry["Headers"]:
        if name.lower() == "range" and value.startswith("bytes="):
            first, _, last = value[len("bytes="):].partition("-")
            return min(int(last), size - 1) - int(first) + 1
    return size
ret = int(rnd["random_returned_bytes"][0])
sent = sum(asked(e) for e in journal)
gets = sum(1 for e in journal if e["Method"] == "GET" and e["Key"] == "big")
print(f"random 1 MiB reads: {gets} GETs asked the emulator for {sent} bytes for {ret} returned,"
      f" amplification {sent / ret:.2f} (goal <= 1.5)")
streams = int(many["many_streams"][0])
print(f"{streams} streams at once, each its own {size // streams >> 20} MiB slice in 1 MiB reads:"
      f" {many['many_bytes'][0] / many['many_s'][0] / 1e6:.0f} MB/s in all; client peak RSS"
      f" {many['many_peak_rss_kib'][0] / 1024:.0f} MiB (before the streams"
      f" {many['many_rss_before_kib'][0] / 1024:.0f} MiB; no buffer quota set)")
if not many_cpp:
    sys.exit(0)
quota = many_cpp["many_cpp_quota_mib"][0]
grown = (many_cpp["many_cpp_peak_rss_kib"][0] - many_cpp["many_cpp_rss_before_kib"][0]) / 1024
print(f"{int(many_cpp['many_cpp_streams'][0])} streams at once through the core client under a"
      f" {quota:.0f} MiB buffer quota (Java cannot set one), same slices and reads:"
      f" {many_cpp['many_cpp_bytes'][0] / many_cpp['many_cpp_s'][0] / 1e6:.0f} MB/s in all;"
      f" peak RSS {grown:.0f} MiB above the"
      f" {many_cpp['many_cpp_rss_before_kib'][0] / 1024:.0f} MiB before the streams (the body"
      f" buffers of their connections included), {many_cpp['many_cpp_peak_reserved_kib'][0] / 1024:.0f} MiB reserved"
      f" at most (goal: at most the quota + 64 MiB = {quota + 64:.0f} MiB)")
PY
bench_record "$results" "$work/figures"
cat "$work/figures"
