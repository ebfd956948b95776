#!/usr/bin/env bash
# JNI entry overhead: headObject through NativeKivClient against a curl HEAD of
# the same object on the same emulator, both on kept-alive connections. Prints
# and writes bench/results/jni.txt: per-call latency from one thread (ratio
# JNI/curl, goal at most 1.3) and calls per second from 16 Java threads on one
# client beside curl --parallel with 16 connections. With BASELINE_LIBRARY_DIR
# (a folder holding another build's libkivnativeclient.so) the Java side runs
# first with that library, then with this build's, against the same curl figures.
# The figures are appended to the file under a line with the date, commit and
# load. BACKEND: public (the default) or internal.
# usage: bench/jni_bench.sh [BACKEND] [BUILD_DIR] [CALLS] [BASELINE_LIBRARY_DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/lib/emulator.sh"
bench_backend_arg "$@"
shift "$backend_args"
build=${1:-$repo/build-bench}
calls=${2:-20000}
baseline_library_dir=${3:-}
threads=16
results="$repo/bench/results/jni.txt"

build_java_bench "$repo" "$build"
bench_work

# Several serving threads, so that 16 callers measure the client, not the
# emulator's signature check on one thread. Curl needs no signature; the JNI
# side signs.
start_bench_store --threads 8
url="$object_base/obj"
head -c 4096 /dev/urandom > "$work/obj.bin"
curl -sf -o /dev/null -X PUT "${curl_auth[@]}" -T "$work/obj.bin" "$url"

now_ns() { date +%s%N; }
# CPU time of the emulator in clock ticks, to tell server cost from client cost.
emu_ticks() { awk '{print $14 + $15}' "/proc/$emu_pid/stat"; }
tick_hz=$(getconf CLK_TCK)
# One curl process, CALLS HEAD requests on one kept-alive connection.
curl_config() {
  local n=$1
  for _ in $(seq "$n"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url"; done
}
curl_config 2000 > "$work/warm.cfg"
curl_config "$calls" > "$work/single.cfg"
curl_config $((calls * 4)) > "$work/parallel.cfg"
curl -s -I "${curl_auth[@]}" -K "$work/warm.cfg"
e0=$(emu_ticks)
t0=$(now_ns)
curl -s -I "${curl_auth[@]}" -w '%{time_total}\n' -K "$work/single.cfg" > "$work/curl_times"
t1=$(now_ns)
e1=$(emu_ticks)
curl_connects=$(curl -s -I "${curl_auth[@]}" -w '%{num_connects}\n' -K "$work/warm.cfg" \
  | awk '{s += $1} END {print s}')
t2=$(now_ns)
curl -s --no-progress-meter -I "${curl_auth[@]}" --parallel --parallel-max "$threads" -K "$work/parallel.cfg"
t3=$(now_ns)

# The Java side with the library in $1; writes its figures to $2 and the
# emulator's CPU per request to $2.emu.
run_jni() {
  local e2 e3
  e2=$(emu_ticks)
  java -Djava.library.path="$1" -Dbench.backend="$java_backend" -cp "$class_path" \
    org.apache.hadoop.fs.kivfs.object.kiv.jni.bench.JniHeadBench \
    "$java_endpoint" "$region" "$ak" "$sk" bench obj "$calls" "$threads" > "$2"
  e3=$(emu_ticks)
  # The Java run makes 2000 warm-up, CALLS sequential and 4 x CALLS parallel requests.
  echo $(( (e3 - e2) * 1000000 / tick_hz / (2000 + calls * 5) )) > "$2.emu"
}
labels=()
outputs=()
if [[ -n "$baseline_library_dir" ]]; then
  run_jni "$baseline_library_dir" "$work/baseline.out"
  labels+=("baseline")
  outputs+=("$work/baseline.out")
fi
run_jni "$library_dir" "$work/jni.out"
labels+=("jni")
outputs+=("$work/jni.out")
emu_curl_us=$(( (e1 - e0) * 1000000 / tick_hz / calls ))

python3 - "$calls" "$threads" "$((t1 - t0))" "$((t3 - t2))" "$work/curl_times" \
  "$curl_connects" "$emu_curl_us" "${labels[*]}" "${outputs[@]}" > "$work/figures" <<'PY'
import sys
calls, threads, single_ns, parallel_ns = (int(v) for v in sys.argv[1:5])
times = sorted(float(line) * 1e6 for line in open(sys.argv[5]) if line.strip())
connects = int(sys.argv[6])
emu_curl_us = int(sys.argv[7])
runs = list(zip(sys.argv[8].split(), sys.argv[9:]))
curl_mean = single_ns / 1e3 / calls
curl_p50 = times[len(times) // 2]
curl_rate = calls * 4 / (parallel_ns / 1e9)
print("# headObject through JNI against curl HEAD of the same 4 KiB object on one emulator")
print(f"# calls per side: {calls} sequential (after 2000 warm-up), {calls * 4} parallel")
print(f"# curl: one process, kept-alive connection ({connects} connects in 2000 calls),"
      " unsigned; JNI: signed requests (the emulator checks each signature)")
if len(runs) > 1:
    print("# the Java side ran once per library, in this order, against the same curl figures")
for label, path in runs:
    jni = dict(line.split() for line in open(path) if line.strip())
    emu_jni_us = int(open(path + ".emu").read())
    jni_mean = float(jni["jni_single_mean_us"])
    jni_p50 = float(jni["jni_single_p50_us"])
    jni_rate = float(jni["jni_parallel_calls_per_s"])
    prefix = f"[{label}] " if len(runs) > 1 else ""
    print(f"{prefix}single-thread per-call latency, mean: jni {jni_mean:.1f} us,"
          f" curl {curl_mean:.1f} us, ratio {jni_mean / curl_mean:.2f} (goal <= 1.3)")
    print(f"{prefix}single-thread per-call latency, p50:  jni {jni_p50:.1f} us,"
          f" curl {curl_p50:.1f} us, ratio {jni_p50 / curl_p50:.2f} (goal <= 1.5)")
    print(f"{prefix}jni p99: {float(jni['jni_single_p99_us']):.1f} us; client process CPU per"
          f" sequential call: {float(jni['jni_single_cpu_us']):.1f} us (goal <= 150)")
    print(f"{prefix}emulator CPU per request: {emu_curl_us} us for curl's, {emu_jni_us} us for"
          " the JNI side's (signature check)")
    print(f"{prefix}throughput: jni {jni_rate:.0f} calls/s from {threads} Java threads on one"
          f" client; curl --parallel-max {threads}: {curl_rate:.0f} calls/s;"
          f" ratio {jni_rate / curl_rate:.2f} (goal >= 1.2)")
PY
bench_record "$results" "$work/figures"
cat "$work/figures"
