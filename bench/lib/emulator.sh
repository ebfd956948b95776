# Sourced by the benchmark scripts: a work folder removed on exit, an emulator
# started in the background on a free loopback port and stopped on exit (with
# nginx, when http_baseline.sh started one), and the build of what the Java
# benchmarks run.

# bench_work: makes the work folder $work and sets the clean-up on exit.
bench_work() {
  work=$(mktemp -d)
  emu_pid=""
  nginx_pid_file=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  [[ -n "$emu_pid" ]] && kill -TERM "$emu_pid" 2> /dev/null || true
  [[ -n "$nginx_pid_file" && -f "$nginx_pid_file" ]] && kill "$(cat "$nginx_pid_file")" 2> /dev/null || true
  rm -rf "$work"
}

# start_emulator BINARY [ARGS...]: runs BINARY --port 0 --print-port ARGS with
# its log in $work/emu.log and waits for the port it prints; sets emu_pid and port.
start_emulator() {
  local binary=$1
  shift
  "$binary" --port 0 --print-port "$@" > "$work/port" 2> "$work/emu.log" &
  emu_pid=$!
  for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
  port=$(head -1 "$work/port")
}

# build_java_bench REPO BUILD: configures BUILD and builds the library, the
# public-cloud emulator and the Java benchmarks; sets emulator, library_dir and
# class_path.
build_java_bench() {
  local repo=$1 build=$2
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "$build" -j3 --target kivnativeclient kiv-emulator kivnativeclient_java \
    kivnativeclient_bench > /dev/null
  emulator="$build/emulator/kiv-emulator"
  library_dir=$(dirname "$(find "$build" -name libkivnativeclient.so -print -quit)")
  class_path="$build/java/kivnativeclient.jar:$build/java/kivnativeclient-bench.jar"
}

# signed_emulator_keys: the region and a fresh access key pair for a signed
# client; sets region, ak and sk.
signed_emulator_keys() {
  region=bench-region
  ak=bench-access-key
  sk=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
}
