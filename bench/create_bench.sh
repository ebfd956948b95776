#!/usr/bin/env bash
# Client creation: createV2 then destroy through NativeKivClient, CLIENTS times
# each for an http and an https endpoint (creation opens no connection, so no
# server is needed). Prints and writes bench/results/create.txt: first and
# median creation time per endpoint kind.
# usage: bench/create_bench.sh [BUILD_DIR] [CLIENTS]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
clients=${2:-2000}
results="$repo/bench/results/create.txt"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j3 --target kivnativeclient kivnativeclient_java kivnativeclient_bench \
  > /dev/null

library_dir=$(dirname "$(find "$build" -name libkivnativeclient.so -print -quit)")
class_path="$build/java/kivnativeclient.jar:$build/java/kivnativeclient-bench.jar"
run() {
  java -Djava.library.path="$library_dir" -cp "$class_path" \
    org.apache.hadoop.fs.kivfs.object.kiv.jni.bench.JniCreateBench "$1" bench-region "$clients"
}
plain=$(run "http://localhost:9")
tls=$(run "https://localhost:9")
value() { awk -v k="$1" '$1 == k {print $2}' <<< "$2"; }
{
  echo "# createV2 + destroy, $clients clients per endpoint kind, one JVM each"
  echo "http:  first $(value create_first_ms "$plain") ms, median $(value create_p50_ms "$plain") ms, p90 $(value create_p90_ms "$plain") ms (goal: median <= 10 ms)"
  echo "https: first $(value create_first_ms "$tls") ms, median $(value create_p50_ms "$tls") ms, p90 $(value create_p90_ms "$tls") ms (goal: median <= 30 ms)"
} > "$results"
cat "$results"
