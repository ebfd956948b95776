#!/usr/bin/env bash
# One put of a large object from Java: a write stream whose one part is the
# whole object (MIB MiB, 8 MiB writes, CRC-64 on) under a write quota of
# three parts, staged in a file (the close is one put from that file) and kept in
# memory (one put from the buffer), against one curl -T PUT of the same bytes
# to the same emulator; three rounds side by side.
# Prints and appends to bench/results/put_file.txt (under a line with the date,
# commit and load): per round the close's wall time (the put) and the JVM's
# process CPU over it (user + system from /proc, in seconds per GiB) for the
# file and the buffer, their ratios, and curl -T's time and CPU.
# BACKEND: internal (the default) or public.
# usage: bench/put_file_bench.sh [BACKEND] [BUILD_DIR] [MIB]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/lib/emulator.sh"
if [[ "${1:-}" == public || "${1:-}" == internal ]]; then
  bench_backend "$1"
  shift
else
  bench_backend internal
fi
build=${1:-$repo/build-bench}
mib=${2:-1024}
results="$repo/bench/results/put_file.txt"

build_java_bench "$repo" "$build"
bench_work

fresh_emulator() {
  if [[ -n "$emu_pid" ]]; then
    kill -TERM "$emu_pid" 2> /dev/null || true
    wait "$emu_pid" 2> /dev/null || true
  fi
  rm -f "$work/port"
  start_bench_store --threads 8
}
head -c $((mib << 20)) /dev/urandom > "$work/obj.bin"
cpu_of() {
  local TIMEFORMAT='%U %S'
  { time "$@" > /dev/null 2>&1; } 2>&1
}
clk_tck=$(getconf CLK_TCK)
part=$((mib << 20))
# A write quota must hold three parts.
quota=$((3 * (mib << 20)))
mkdir -m 700 "$work/stage"
run_java() {
  java -Djava.library.path="$library_dir" -Dbench.backend="$java_backend" \
    -Dbench.clk_tck="$clk_tck" -cp "$class_path" \
    org.apache.hadoop.fs.kivfs.object.kiv.jni.bench.WriteStreamBench \
    "$java_endpoint" "$region" "$ak" "$sk" bench "$@"
}
drop_object() { curl -sf -o /dev/null -X DELETE "${curl_auth[@]}" "$object_base/$1"; }
for round in 1 2 3; do
  fresh_emulator
  t0=$(date +%s%N)
  cpu_of curl -sf -o /dev/null -X PUT "${curl_auth[@]}" -T "$work/obj.bin" \
    "$object_base/curl-obj" >> "$work/curl.cpu"
  echo $(($(date +%s%N) - t0)) >> "$work/curl.times"
  drop_object curl-obj
  run_java file-obj "$mib" $((8 << 20)) "$work/stage" "$quota" "$part" > "$work/file-$round.out"
  drop_object file-obj
  run_java buffer-obj "$mib" $((8 << 20)) - "$quota" "$part" > "$work/buffer-$round.out"
  drop_object buffer-obj
done
rm -f "$work/obj.bin"

python3 - "$mib" "$work" > "$work/figures" <<'PY'
import sys
mib, work = int(sys.argv[1]), sys.argv[2]
gib = mib / 1024
def record(path):
    return dict(line.split() for line in open(path) if line.strip())
curl_s = [int(line) / 1e9 for line in open(f"{work}/curl.times") if line.strip()]
curl_cpu = [sum(map(float, line.split())) for line in open(f"{work}/curl.cpu") if line.strip()]
print(f"# one put of {mib} MiB from Java (a write stream of one {mib} MiB part, CRC-64 on,"
      " emulator --threads 8); the put is the close; CPU is the JVM's over the close")
for n in (1, 2, 3):
    f, b = record(f"{work}/file-{n}.out"), record(f"{work}/buffer-{n}.out")
    fw, bw = float(f["close_wall_s"]), float(b["close_wall_s"])
    fc, bc = float(f["close_cpu_s"]) / gib, float(b["close_cpu_s"]) / gib
    c, cc = curl_s[n - 1], curl_cpu[n - 1] / gib
    print(f"round {n}: from file {mib / fw:.0f} MiB/s, {fc:.2f} CPU s/GiB; from memory"
          f" {mib / bw:.0f} MiB/s, {bc:.2f} CPU s/GiB; file/memory throughput {bw / fw:.2f},"
          f" CPU {fc / bc if bc else float('inf'):.2f}; curl -T {mib / c:.0f} MiB/s,"
          f" {cc:.2f} CPU s/GiB")
PY
bench_record "$results" "$work/figures"
cat "$work/figures"
