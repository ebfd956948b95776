#!/usr/bin/env bash
# Write streams from Java: 1 GiB through writeStream (8 MiB writes, 8 MiB parts,
# 4 part-upload tasks, CRC-64 on) against one curl -T PUT of the same bytes to
# the same emulator, side by side; then 4 KiB writes for calls per second, the
# same 1 GiB under a 64 MiB write quota staged in files and kept in memory, and
# 4 curl -T PUTs of 8 MiB objects in parallel (what the emulator serves to 4
# connections).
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
run_java() {
  java -Djava.library.path="$library_dir" -cp "$class_path" \
    org.apache.hadoop.fs.kivfs.object.kiv.jni.bench.WriteStreamBench \
    "http://localhost:$port" "$region" "$ak" "$sk" bench "$@"
}
head -c $((8 << 20)) /dev/urandom > "$work/part.bin"
# Three rounds of the three throughput runs side by side; the best of each counts.
for round in 1 2 3; do
  t0=$(now_ns)
  curl -sf -o /dev/null -X PUT -H "Host: bench.localhost:$port" -T "$work/obj.bin" \
    "http://127.0.0.1:$port/curl-obj"
  t1=$(now_ns)
  lanes=()
  for lane in 1 2 3 4; do
    (for n in $(seq $((mib / 32))); do
      curl -sf -o /dev/null -X PUT -H "Host: bench.localhost:$port" -T "$work/part.bin" \
        "http://127.0.0.1:$port/parallel-$lane-$n"
    done) &
    lanes+=($!)
  done
  wait "${lanes[@]}"
  t2=$(now_ns)
  echo "$((t1 - t0)) $((t2 - t1))" >> "$work/curl.times"
  run_java big-obj "$mib" $((8 << 20)) > "$work/big-$round.out"
done
rm -f "$work/obj.bin"
# The baselines' objects go, so the emulator holds less while the rest runs.
for key in curl-obj $(for lane in 1 2 3 4; do seq -f "parallel-$lane-%g" $((mib / 32)); done); do
  curl -sf -o /dev/null -X DELETE -H "Host: bench.localhost:$port" "http://127.0.0.1:$port/$key"
done
run_java small-obj 256 4096 > "$work/small.out"
quota=$((64 << 20))
mkdir -m 700 "$work/stage"
run_java staged-obj "$mib" $((8 << 20)) "$work/stage" "$quota" > "$work/staged.out"
run_java quota-obj "$mib" $((8 << 20)) - "$quota" > "$work/quota.out"

python3 - "$mib" "$work/curl.times" "$work" "$work/small.out" "$threads_note" \
  "$work/staged.out" "$quota" "$work/quota.out" > "$results" <<'PY'
import sys
mib = int(sys.argv[1])
times = [tuple(map(int, line.split())) for line in open(sys.argv[2]) if line.strip()]
curl_ns, parallel_ns = min(t[0] for t in times), min(t[1] for t in times)
def record(path):
    return dict(line.split() for line in open(path) if line.strip())
rounds = [record(f"{sys.argv[3]}/big-{r}.out") for r in (1, 2, 3)]
big = min(rounds, key=lambda run: float(run["wall_s"]))
in_quota = record(sys.argv[8])
small = record(sys.argv[4])
staged = record(sys.argv[6])
quota_mib = int(sys.argv[7]) >> 20
gib = mib / 1024
def growth(run):
    return (int(run["rss_peak_kib"]) - int(run["rss_before_kib"])) / 1024
curl_rate = mib / (curl_ns / 1e9)
jni_rate = mib / float(big["wall_s"])
parallel_rate = (mib // 32) * 4 * 8 / (parallel_ns / 1e9)
print(f"# {mib} MiB written, {sys.argv[5]}, best of 3 rounds side by side")
print(f"writeStream (8 MiB writes, 8 MiB parts, 4 tasks, CRC-64 on): {jni_rate:.0f} MiB/s;"
      f" curl -T one PUT: {curl_rate:.0f} MiB/s; ratio {jni_rate / curl_rate:.2f} (goal >= 2.0)")
round_ratios = [mib / float(run["wall_s"]) / (mib / (t[0] / 1e9)) for run, t in zip(rounds, times)]
print(f"ratio of each round to its own curl -T: "
      + ", ".join(f"{r:.2f}" for r in round_ratios))
print(f"4 curl -T of 8 MiB objects in parallel: {parallel_rate:.0f} MiB/s;"
      f" writeStream against them {jni_rate / parallel_rate:.2f}")
print(f"client CPU: {float(big['cpu_s']) / gib:.2f} s per GiB (JVM and native runtime)")
print(f"peak RSS growth over the JVM before the client: {growth(big):.0f} MiB, parts in memory,"
      " no quota")
print(f"parts in memory under a {quota_mib} MiB write quota: {mib / float(in_quota['wall_s']):.0f}"
      f" MiB/s, peak RSS growth {growth(in_quota):.0f} MiB (goal: {quota_mib + 64} MiB)")
print(f"staged in files under a {quota_mib} MiB write quota: {mib / float(staged['wall_s']):.0f}"
      f" MiB/s, peak RSS growth {growth(staged):.0f} MiB (goal: write quota + 64 MiB ="
      f" {quota_mib + 64} MiB)")
print(f"4 KiB writes: {float(small['calls_per_s']):.0f} calls/s,"
      f" {float(small['cpu_s']) / (256 / 1024):.2f} CPU s per GiB")
PY
cat "$results"
