#!/usr/bin/env bash
# Listing a bucket of OBJECTS objects in FOLDERS folders through JNI beside a
# plain client (one kept-alive HTTP connection asking for the same pages of
# 1,000 and decoding each JSON page), both in one JVM against one emulator
# serving on 8 threads: listObjects paged by hand, the listing, version and
# walk streams without read-ahead, and one page with delimiter "/". Prints and
# appends to bench/results/listing.txt the time and client process CPU of each
# beside the plain client's (ratios). With BASELINE_LIBRARY_DIR (a folder
# holding another build's libkivnativeclient.so) the Java side runs first with
# that library, then with this build's.
# usage: bench/listing_bench.sh [BUILD_DIR] [OBJECTS] [FOLDERS] [ROUNDS] [BASELINE_LIBRARY_DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
objects=${2:-100000}
folders=${3:-1000}
rounds=${4:-5}
baseline_library_dir=${5:-}
results="$repo/bench/results/listing.txt"

source "$repo/bench/lib/emulator.sh"
build_java_bench "$repo" "$build"
bench_work

signed_emulator_keys
start_emulator "$emulator" --address 127.0.0.1 --domain localhost --region "$region" \
  --access-key "$ak:$sk" --threads 8
# Public read so that the plain client needs no signature; the JNI side signs.
curl -sf -X POST "http://127.0.0.1:$port/_emulator/buckets?name=bench&acl=public-read-write" \
  > /dev/null

labels=()
outputs=()
run_java() {
  java -Djava.library.path="$1" -cp "$class_path" \
    org.apache.hadoop.fs.kivfs.object.kiv.jni.bench.ListingBench \
    "http://localhost:$port" "$region" "$ak" "$sk" bench "$port" "$objects" "$folders" \
    "$rounds" > "$2"
}
if [[ -n "$baseline_library_dir" ]]; then
  run_java "$baseline_library_dir" "$work/baseline.out"
  labels+=("baseline")
  outputs+=("$work/baseline.out")
fi
run_java "$library_dir" "$work/jni.out"
labels+=("jni")
outputs+=("$work/jni.out")

{
  echo "## $(date -u '+%Y-%m-%d %H:%M:%S UTC') commit $(git -C "$repo" rev-parse --short HEAD)" \
    "load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  python3 - "$objects" "$folders" "${labels[*]}" "${outputs[@]}" <<'PY'
import sys
objects, folders = int(sys.argv[1]), int(sys.argv[2])
runs = list(zip(sys.argv[3].split(), sys.argv[4:]))
print(f"# {objects} objects in {folders} folders, pages of 1000; plain client: one kept-alive"
      " connection, each JSON page decoded, in the same JVM")
ways = [("list_objects", "plain", "listObjects paged by hand", 0.9, 1.5),
        ("list_stream", "plain", "list stream", None, 1.5),
        ("version_stream", "plain", "version stream", None, 1.5),
        ("walk_stream", "plain", "walk stream", None, 1.5),
        ("delimiter_page", "plain_delimiter", "one page, delimiter /", None, 1.5)]
for label, path in runs:
    f = {k: float(v) for k, v in (line.split() for line in open(path) if line.strip())}
    prefix = f"[{label}] " if len(runs) > 1 else ""
    print(f"{prefix}rounds {int(f['rounds'])}")
    for name, base, text, time_goal, cpu_goal in ways:
        wall, cpu = f[f"{name}_wall_ms"], f[f"{name}_cpu_ms"]
        bwall, bcpu = f[f"{base}_wall_ms"], f[f"{base}_cpu_ms"]
        items = f[f"{name}_items"] * f["rounds"]
        speed = bwall / wall
        goal = f" (goal >= {time_goal})" if time_goal else ""
        print(f"{prefix}{text}: {items / wall * 1000:.0f} items/s, plain {items / bwall * 1000:.0f};"
              f" speed {speed:.2f}x plain{goal}; CPU {cpu / items * 1e6:.0f} ns/item,"
              f" plain {bcpu / items * 1e6:.0f}; ratio {cpu / bcpu:.2f} (goal <= {cpu_goal})")
PY
} > "$work/results"
cat "$work/results" >> "$results"
cat "$work/results"
