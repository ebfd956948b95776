#!/usr/bin/env bash
# Write streams from Java: 1 GiB through writeStream (8 MiB writes, 8 MiB parts,
# 4 part-upload tasks, CRC-64 on) against one curl -T PUT of the same bytes to
# the same emulator, side by side; then 4 KiB writes for calls per second, the
# same 1 GiB under a 64 MiB write quota staged in files and kept in memory, and
# 4 curl -T PUTs of 8 MiB objects in parallel (what the emulator serves to 4
# connections).
# Prints and appends to bench/results/write.txt (under a line with the date,
# commit and load): per round the throughput ratio (goal >= 2.0) and the JVM's
# process CPU per GiB (user + system from /proc, from after the client is made)
# beside the CPU of the round's curl -T (user + system of the finished process)
# and their ratio (goal <= 1.4); then ranges of peak RSS over the JVM's own and
# CPU seconds per GiB. BACKEND: public (the default) or internal.
# usage: bench/write_bench.sh [BACKEND] [BUILD_DIR] [MIB]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/lib/emulator.sh"
bench_backend_arg "$@"
shift "$backend_args"
build=${1:-$repo/build-bench}
mib=${2:-1024}
results="$repo/bench/results/write.txt"

build_java_bench "$repo" "$build"
bench_work

threads_flag=()
threads_note="one emulator thread (this emulator has no --threads)"
if [[ $backend == internal ]] || "$emulator" --help 2>&1 | grep -q -- '--threads'; then
  threads_flag=(--threads 8)
  threads_note="emulator --threads 8"
fi
# A fresh emulator for every round: the memory its threads keep after the
# objects went would otherwise pile up over the rounds.
fresh_emulator() {
  if [[ -n "$emu_pid" ]]; then
    kill -TERM "$emu_pid" 2> /dev/null || true
    wait "$emu_pid" 2> /dev/null || true
  fi
  rm -f "$work/port"
  start_bench_store "${threads_flag[@]}"
}
head -c $((mib << 20)) /dev/urandom > "$work/obj.bin"

now_ns() { date +%s%N; }
# The user and system CPU seconds of a finished command, as bash's time keyword
# takes them from the kernel for the child; its output and errors are dropped.
cpu_of() {
  local TIMEFORMAT='%U %S'
  { time "$@" > /dev/null 2>&1; } 2>&1
}
clk_tck=$(getconf CLK_TCK)
run_java() {
  java -Djava.library.path="$library_dir" -Dbench.backend="$java_backend" \
    -Dbench.clk_tck="$clk_tck" -cp "$class_path" \
    org.apache.hadoop.fs.kivfs.object.kiv.jni.bench.WriteStreamBench \
    "$java_endpoint" "$region" "$ak" "$sk" bench "$@"
}
# The objects written go once measured, so the emulator holds little while the rest runs.
drop_objects() {
  for key in "$@"; do
    curl -sf -o /dev/null -X DELETE "${curl_auth[@]}" "$object_base/$key"
  done
}
head -c $((8 << 20)) /dev/urandom > "$work/part.bin"
quota=$((64 << 20))
mkdir -m 700 "$work/stage"
# Runs a staged stream while sampling the bytes in its folder; prints the most seen.
run_staged() {
  run_java "$@" > "$work/staged.run" &
  local java_pid=$! most=0 now
  while kill -0 "$java_pid" 2> /dev/null; do
    # Files come and go while find walks the folder: its complaints are no failure.
    now=$( (find "$work/stage" -type f -printf '%s\n' 2> /dev/null || true) |
      awk '{s += $1} END {print s + 0}')
    if ((now > most)); then most=$now; fi
    sleep 0.005
  done
  wait "$java_pid"
  cat "$work/staged.run"
  echo "stage_peak_bytes $most"
}
# Three rounds of the throughput runs side by side: the baselines, the stream
# on a plain client (parts in memory, no quota), the stream under a 64 MiB write
# quota with parts in memory and with parts in files; then 4 KiB writes.
for round in 1 2 3; do
  fresh_emulator
  t0=$(now_ns)
  cpu_of curl -sf -o /dev/null -X PUT "${curl_auth[@]}" -T "$work/obj.bin" \
    "$object_base/curl-obj" >> "$work/curl.cpu"
  t1=$(now_ns)
  lanes=()
  for lane in 1 2 3 4; do
    (for n in $(seq $((mib / 32))); do
      curl -sf -o /dev/null -X PUT "${curl_auth[@]}" -T "$work/part.bin" \
        "$object_base/parallel-$lane-$n"
    done) &
    lanes+=($!)
  done
  wait "${lanes[@]}"
  t2=$(now_ns)
  echo "$((t1 - t0)) $((t2 - t1))" >> "$work/curl.times"
  drop_objects curl-obj $(for lane in 1 2 3 4; do seq -f "parallel-$lane-%g" $((mib / 32)); done)
  run_java big-obj "$mib" $((8 << 20)) > "$work/big-$round.out"
  drop_objects big-obj
  run_java quota-obj "$mib" $((8 << 20)) - "$quota" > "$work/quota-$round.out"
  drop_objects quota-obj
  run_staged staged-obj "$mib" $((8 << 20)) "$work/stage" "$quota" > "$work/staged-$round.out"
  drop_objects staged-obj
  run_java small-obj 256 4096 > "$work/small-$round.out"
  drop_objects small-obj
done
rm -f "$work/obj.bin"

python3 - "$mib" "$work/curl.times" "$work" "$threads_note" "$quota" "$work/curl.cpu" \
  > "$work/figures" <<'PY'
import sys
mib = int(sys.argv[1])
times = [tuple(map(int, line.split())) for line in open(sys.argv[2]) if line.strip()]
work, threads_note, quota_mib = sys.argv[3], sys.argv[4], int(sys.argv[5]) >> 20
curl_cpu = [sum(map(float, line.split())) for line in open(sys.argv[6]) if line.strip()]
gib = mib / 1024
def record(path):
    return dict(line.split() for line in open(path) if line.strip())
def runs(name):
    return [record(f"{work}/{name}-{r}.out") for r in (1, 2, 3)]
def span(values, digits=0):
    low, high = min(values), max(values)
    return f"{low:.{digits}f}" if f"{low:.{digits}f}" == f"{high:.{digits}f}" \
        else f"{low:.{digits}f}-{high:.{digits}f}"
def rate(run, size=mib):
    return size / float(run["wall_s"])
def growth(run):
    return (int(run["rss_peak_kib"]) - int(run["rss_before_kib"])) / 1024
def cpu(run, size=mib):
    return float(run["cpu_s"]) / (size / 1024)
curl = [mib / (t[0] / 1e9) for t in times]
parallel = [(mib // 32) * 4 * 8 / (t[1] / 1e9) for t in times]
big, in_quota, staged, small = runs("big"), runs("quota"), runs("staged"), runs("small")
def ratios(stream):
    return [rate(run) / c for run, c in zip(stream, curl)]
print(f"# {mib} MiB written, {threads_note}; 3 rounds side by side, each figure as the range"
      " over the rounds, each ratio against the curl -T of its own round")
print(f"curl -T one PUT: {span(curl)} MiB/s; 4 curl -T of 8 MiB objects in parallel:"
      f" {span(parallel)} MiB/s")
for n, (run, c, c_cpu) in enumerate(zip(big, curl, curl_cpu), 1):
    print(f"round {n}: writeStream {rate(run):.0f} MiB/s, curl -T {c:.0f} MiB/s, ratio"
          f" {rate(run) / c:.2f} (goal >= 2.0); CPU per GiB: client {cpu(run):.2f} s (user"
          f" {float(run['cpu_user_s']) / gib:.2f} + system {float(run['cpu_sys_s']) / gib:.2f},"
          f" {int(run['minor_faults']) / gib:.0f} minor faults), curl -T {c_cpu / gib:.2f} s,"
          f" ratio {cpu(run) / (c_cpu / gib) if c_cpu else float('inf'):.2f} (goal <= 1.4)")
print(f"writeStream (8 MiB writes, 8 MiB parts, 4 tasks, CRC-64 on), plain client, parts in"
      f" memory, no quota: {span([rate(r) for r in big])} MiB/s; ratio {span(ratios(big), 2)}"
      f" (goal >= 2.0); against 4 parallel curls"
      f" {span([rate(r) / p for r, p in zip(big, parallel)], 2)}")
print(f"  client CPU {span([cpu(r) for r in big], 2)} s per GiB (JVM and native runtime);"
      f" peak RSS growth over the JVM before the client {span([growth(r) for r in big])} MiB")
print(f"same under a {quota_mib} MiB write quota, parts in memory: "
      f"{span([rate(r) for r in in_quota])} MiB/s; ratio {span(ratios(in_quota), 2)};"
      f" client CPU {span([cpu(r) for r in in_quota], 2)} s per GiB; peak RSS growth"
      f" {span([growth(r) for r in in_quota])} MiB (goal: quota + 64 MiB = {quota_mib + 64} MiB)")
print(f"same under a {quota_mib} MiB write quota, parts in files: "
      f"{span([rate(r) for r in staged])} MiB/s; ratio {span(ratios(staged), 2)};"
      f" client CPU {span([cpu(r) for r in staged], 2)} s per GiB; peak RSS growth"
      f" {span([growth(r) for r in staged])} MiB (goal: {quota_mib + 64} MiB); most bytes seen in"
      f" the temp folder {span([int(r['stage_peak_bytes']) / 1048576 for r in staged])} MiB"
      f" (goal: at most {quota_mib} MiB)")
print(f"4 KiB writes, plain client: {span([float(r['loop_calls_per_s']) for r in small])} calls/s"
      f" over the write calls, {span([float(r['calls_per_s']) for r in small])} calls/s with the"
      f" close; {span([cpu(r, 256) for r in small], 2)} CPU s per GiB")
PY
bench_record "$results" "$work/figures"
cat "$work/figures"
