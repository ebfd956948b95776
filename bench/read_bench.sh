#!/usr/bin/env bash
# Read streams from Java against curl on one emulator serving on 8 threads: a large object
# read in order through readStreamInto (8 MiB reads) beside one curl GET and beside 8 parallel
# ranged curl GETs of the same object; client CPU seconds per GiB with the CRC-64 check on;
# the time to read a 1 MiB object against curl; the bytes the emulator sent for 1 MiB reads at
# random offsets against the bytes returned. Writes bench/results/read.txt.
# usage: bench/read_bench.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
size_mib=${2:-1024}
results="$repo/bench/results/read.txt"

source "$repo/bench/lib/emulator.sh"
build_java_bench "$repo" "$build"
bench_work

signed_emulator_keys
start_emulator "$emulator" --address 127.0.0.1 --domain localhost --region "$region" \
  --access-key "$ak:$sk" --threads 8 --max-memory $(( (size_mib + 64) << 20 ))
host="bench.localhost:$port"
base="http://127.0.0.1:$port"
curl -sf -X POST "$base/_emulator/buckets?name=bench&acl=public-read-write" > /dev/null
head -c $((size_mib << 20)) /dev/urandom > "$work/big.bin"
head -c $((1 << 20)) /dev/urandom > "$work/small.bin"
curl -sf -o /dev/null -X PUT -H "Host: $host" -T "$work/big.bin" "$base/big"
curl -sf -o /dev/null -X PUT -H "Host: $host" -T "$work/small.bin" "$base/small"
rm -f "$work/big.bin"
size=$((size_mib << 20))

now_ns() { date +%s%N; }
sent() { awk '/^wchar/ {print $2}' "/proc/$emu_pid/io"; }
run_java() {
  java -Djava.library.path="$library_dir" -cp "$class_path" \
    org.apache.hadoop.fs.kivfs.object.kiv.jni.bench.ReadStreamBench \
    "http://localhost:$port" "$region" "$ak" "$sk" bench big small $((8 << 20)) 200 "$1"
}

t0=$(now_ns); curl -s -o /dev/null -H "Host: $host" "$base/big"; t1=$(now_ns)
part=$(( size / 8 ))
t2=$(now_ns)
pids=()
for i in $(seq 0 7); do
  curl -s -o /dev/null -H "Host: $host" -H "Range: bytes=$((i * part))-$(((i + 1) * part - 1))" \
    "$base/big" &
  pids+=($!)
done
wait "${pids[@]}"
t3=$(now_ns)
small_curl=$(for _ in $(seq 50); do curl -s -o /dev/null -H "Host: $host" -w '%{time_total}\n' \
  "$base/small"; done | awk '{s += $1} END {print s / NR}')

run_java sequential > "$work/seq.out"
run_java small > "$work/small.out"
s0=$(sent); run_java random > "$work/random.out"; s1=$(sent)

python3 - "$size" "$((t1 - t0))" "$((t3 - t2))" "$small_curl" "$work/seq.out" \
  "$work/small.out" "$work/random.out" "$((s1 - s0))" > "$results" <<'PY'
import sys
size, curl_ns, par_ns = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
small_curl = float(sys.argv[4])
def read(path):
    return dict(line.split() for line in open(path) if line.strip())
seq, small, rnd = read(sys.argv[5]), read(sys.argv[6]), read(sys.argv[7])
sent = int(sys.argv[8])
gib = size / (1 << 30)
jni_s = float(seq["sequential_s"])
print(f"# {size >> 20} MiB object, kiv-emulator --threads 8, readStreamInto with 8 MiB reads")
print(f"sequential: jni {size / jni_s / 1e6:.0f} MB/s; one curl GET {size / (curl_ns / 1e9) / 1e6:.0f} MB/s,"
      f" ratio {curl_ns / 1e9 / jni_s:.2f} (goal >= 2.0); 8 ranged curl GETs"
      f" {size / (par_ns / 1e9) / 1e6:.0f} MB/s, ratio {par_ns / 1e9 / jni_s:.2f} (goal >= 0.7)")
print(f"client CPU: {float(seq['sequential_cpu_s']) / gib:.2f} s per GiB with the CRC-64 check (goal <= 0.5)")
print(f"1 MiB object: jni {float(small['small_read_s']) * 1e3:.2f} ms, curl {small_curl * 1e3:.2f} ms,"
      f" ratio {float(small['small_read_s']) / small_curl:.2f} (goal <= 1.3)")
ret = int(rnd["random_returned_bytes"])
if sent > 0:
    print(f"random 1 MiB reads: emulator sent {sent} bytes for {ret} returned,"
          f" amplification {sent / ret:.2f} (goal <= 1.5)")
else:
    print(f"random 1 MiB reads: {ret} bytes returned; amplification not measured (this kernel"
          " does not count the emulator's socket sends in /proc/PID/io)")
PY
cat "$results"
