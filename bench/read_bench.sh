#!/usr/bin/env bash
# Read streams from Java against curl on one emulator serving on 8 threads: a large object
# read in order through readStreamInto (8 MiB reads into one array) by a fresh client on its
# first object and then once more warm, beside one curl GET, 8 parallel ranged curl GETs and 4
# (as many connections as the stream keeps receiving by default) of the same object; the JVM's
# whole process CPU per GiB with the CRC-64 check on (user + system from /proc over the read,
# the JVM's own start excluded) beside one curl GET's, per round, and once more with the check
# off (what the check itself costs); the time of one 8 MiB ranged
# curl GET (a fetcher's range); the time to read a 1 MiB object against curl; the bytes the
# emulator was asked for (the ranges in its request journal) for 1 MiB reads at random
# offsets against the bytes returned; 64 streams reading their own slices at once, with the
# client's peak resident memory, from Java without a buffer quota and, since Java cannot give
# a client one, through the core client (bench/read_many_bench.cpp) under a 64 MiB quota
# (MANY_QUOTA_MIB). The CPU figures also split the client's seconds by thread (from /proc).
# Sequential runs and their curl baselines are repeated (REPEAT, default 3), printed per round
# and as ranges.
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
part4=$(( size / 4 ))
: > "$work/curl.txt"
: > "$work/seq.out"
: > "$work/seq7.out"
: > "$work/seq_nocrc.out"
# The CPU that one curl GET spends (user + system seconds, bash's own timing of
# the child): the baseline cost of moving the object over loopback at all.
: > "$work/curl_cpu.txt"
TIMEFORMAT='%U %S'
# ranged_curls N: N curl processes at once, each GETting its own Nth of the object.
ranged_curls() {
  local n=$1 piece=$(( size / $1 )) pids=() i
  for i in $(seq 0 $((n - 1))); do
    curl -s -o /dev/null "${curl_auth[@]}" -H "Range: bytes=$((i * piece))-$(((i + 1) * piece - 1))" \
      "$object_base/big" &
    pids+=($!)
  done
  wait "${pids[@]}"
}
for _ in $(seq "$repeat"); do
  t0=$(now_ns)
  { time curl -s -o /dev/null "${curl_auth[@]}" "$object_base/big"; } 2>> "$work/curl_cpu.txt"
  t1=$(now_ns)
  ranged_curls 8
  t2=$(now_ns)
  # As many connections as the stream keeps receiving at its default queue
  # limit (the current range and three queued).
  ranged_curls 4
  t3=$(now_ns)
  echo "$((t1 - t0)) $((t2 - t1)) $((t3 - t2))" >> "$work/curl.txt"
  run_java sequential >> "$work/seq.out"
  # The same read with 7 queued fetchers (8 requests in flight, as many as the
  # ranged curls), to show what the default queue limit of 3 holds back.
  JAVA_BENCH_OPTS=-Dbench.maxPrefetchTasks=7 run_java sequential >> "$work/seq7.out"
  # The same read with the CRC-64 check off, to show what the check costs.
  JAVA_BENCH_OPTS=-Dbench.noCrc=true run_java sequential >> "$work/seq_nocrc.out"
done
# One range of the stream's size (8 MiB) at a time, as one fetcher asks for it:
# the time to the first byte and to the last.
range_size=$((8 << 20))
range_curl=$(for i in $(seq 0 31); do
  first=$(( (i * range_size) % (size - range_size + 1) ))
  curl -s -o /dev/null "${curl_auth[@]}" -H "Range: bytes=$first-$((first + range_size - 1))" \
    -w '%{time_starttransfer} %{time_total}\n' "$object_base/big"
done | awk '{h += $1; t += $2} END {print h / NR, t / NR}')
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
  "$work/many_cpp.out" "$work/seq7.out" "$backend" "$range_curl" "$work/seq_nocrc.out" \
  > "$work/figures" <<'PY'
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
curl_cpu = [sum(float(x) for x in line.split()) for line in open(sys.argv[9]) if line.strip()]
seq7 = pairs(sys.argv[11])
emulator_name = "kiv-internal-emulator" if sys.argv[12] == "internal" else "kiv-emulator"
range_head, range_total = (float(x) for x in sys.argv[13].split())
seq_nocrc = pairs(sys.argv[14])
def mbs(seconds):
    return size / seconds / 1e6
print(f"# {size >> 20} MiB object, {emulator_name} --threads 8, readStreamInto with 8 MiB reads"
      f" into one array, timed from the open to the close, by a fresh client on its first object"
      f" (cold) and then once more (warm); {len(curl)} rounds, each beside its own curl runs"
      f" (ranges are min-max); process CPU is user + system seconds per GiB, the JVM's from"
      f" /proc/self/stat over the read alone, curl's for its whole process;"
      f" load average at the end {open('/proc/loadavg').read().split()[0]}")
for i, c in enumerate(curl):
    def run(figures, mode):
        s = figures[f"sequential_{mode}_s"][i]
        cpu = figures[f"sequential_{mode}_cpu_s"][i] / gib
        return (f"{mode} {mbs(s):.0f} MB/s, {c[1] / s:.2f} of 8 ranged curl GETs, CPU {cpu:.2f} s"
                f" per GiB, {cpu / (curl_cpu[i] / gib):.2f} of one curl GET's")
    print(f"round {i + 1}: one curl GET {mbs(c[0]):.0f} MB/s, CPU {curl_cpu[i] / gib:.2f} s per GiB;"
          f" 8 ranged curl GETs {mbs(c[1]):.0f} MB/s; 4 ranged curl GETs {mbs(c[2]):.0f} MB/s;"
          f" jni {run(seq, 'cold')}; {run(seq, 'warm')};"
          f" with 7 queued fetchers {run(seq7, 'cold')}; {run(seq7, 'warm')}")
for mode in ("cold", "warm"):
    jni_s = seq[f"sequential_{mode}_s"]
    cpu = [x / gib for x in seq[f"sequential_{mode}_cpu_s"]]
    print(f"sequential {mode}: jni {span([mbs(s) for s in jni_s], '{:.0f}')} MB/s;"
          f" one curl GET {span([mbs(c[0]) for c in curl], '{:.0f}')} MB/s,"
          f" ratio {span([c[0] / j for c, j in zip(curl, jni_s)])} (goal >= 2.0); 8 ranged curl GETs"
          f" {span([mbs(c[1]) for c in curl], '{:.0f}')} MB/s,"
          f" ratio {span([c[1] / j for c, j in zip(curl, jni_s)])} (goal >= 0.9); 4 ranged curl GETs"
          f" {span([mbs(c[2]) for c in curl], '{:.0f}')} MB/s,"
          f" ratio {span([c[2] / j for c, j in zip(curl, jni_s)])}")
    print(f"client CPU {mode}: {span(cpu)} s per GiB with the CRC-64 check, one curl GET's"
          f" {span([c / gib for c in curl_cpu])}, ratio"
          f" {span([j / (c / gib) for j, c in zip(cpu, curl_cpu)])} (goal <= 1.4): reading thread"
          f" {span([c / gib for c in seq[f'sequential_{mode}_cpu_caller_s']])},"
          f" workers {span([c / gib for c in seq[f'sequential_{mode}_cpu_workers_s']])}"
          f" (on {span(seq[f'sequential_{mode}_busy_workers'], '{:.0f}')} threads),"
          f" JVM threads {span([c / gib for c in seq[f'sequential_{mode}_cpu_jvm_s']])};"
          f" the reading thread is busy"
          f" {span([c / s for c, s in zip(seq[f'sequential_{mode}_cpu_caller_s'], jni_s)])} of the"
          f" read and waits for the ranges on the wire the rest")
for mode in ("cold", "warm"):
    with_crc = [x / gib for x in seq[f"sequential_{mode}_cpu_s"]]
    without = [x / gib for x in seq_nocrc[f"sequential_{mode}_cpu_s"]]
    print(f"client CPU {mode} with the CRC-64 check off: {span(without)} s per GiB, ratio"
          f" {span([j / (c / gib) for j, c in zip(without, curl_cpu)])} to one curl GET's;"
          f" workers {span([c / gib for c in seq_nocrc[f'sequential_{mode}_cpu_workers_s']])};"
          f" the check costs {span([a - b for a, b in zip(with_crc, without)])} s per GiB"
          f" (jni {span([mbs(s) for s in seq_nocrc[f'sequential_{mode}_s']], '{:.0f}')} MB/s)")
for mode in ("cold", "warm"):
    seq7_s = seq7[f"sequential_{mode}_s"]
    print(f"sequential {mode} with 7 queued fetchers (maxPrefetchTasks 7, default 3):"
          f" jni {span([mbs(s) for s in seq7_s], '{:.0f}')} MB/s,"
          f" ratio {span([c[0] / j for c, j in zip(curl, seq7_s)])} to one curl GET,"
          f" {span([c[1] / j for c, j in zip(curl, seq7_s)])} to 8 ranged curl GETs; CPU"
          f" {span([x / gib for x in seq7[f'sequential_{mode}_cpu_s']])} s per GiB"
          f" (workers on {span(seq7[f'sequential_{mode}_busy_workers'], '{:.0f}')} threads)")
print(f"one 8 MiB ranged curl GET (a fetcher's range) at a time: first byte after"
      f" {range_head * 1e3:.2f} ms, last after {range_total * 1e3:.2f} ms"
      f" ({(8 << 20) / range_total / 1e6:.0f} MB/s)")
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
