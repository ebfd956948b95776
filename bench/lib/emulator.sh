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
# emulators and the Java benchmarks; sets emulator, internal_emulator,
# library_dir and class_path.
build_java_bench() {
  local repo=$1 build=$2
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "$build" -j3 --target kivnativeclient kiv-emulator kiv-internal-emulator \
    kivnativeclient_java kivnativeclient_bench > /dev/null
  emulator="$build/emulator/kiv-emulator"
  internal_emulator="$build/emulator/internal/kiv-internal-emulator"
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

# bench_backend NAME: the backend a script measures, "public" (the public-cloud
# store, the default) or "internal"; sets backend and java_backend (the
# client's backend type).
bench_backend() {
  case "${1:-public}" in
    public) backend=public java_backend=orvane-kiv ;;
    internal) backend=internal java_backend=dravik-kiv ;;
    *) echo "unknown backend '$1' (public or internal)" >&2; exit 2 ;;
  esac
}

# bench_backend_arg "$@": takes the backend from a leading "public" or
# "internal" argument (else public) and sets backend_args to the number of
# arguments it used, for the script to shift.
bench_backend_arg() {
  backend_args=0
  if [[ "${1:-}" == public || "${1:-}" == internal ]]; then
    backend_args=1
    bench_backend "$1"
  else
    bench_backend public
  fi
}

# start_bench_store [EMULATOR ARGS...]: starts the backend's emulator on
# 127.0.0.1 with a signed key pair and the bucket "bench", readable and
# writable by curl without a signature; sets region, ak, sk, port, base (the
# control API), object_base (the bucket's URL, an object's is
# "$object_base/KEY"), curl_auth (curl's arguments for the bucket) and
# java_endpoint.
start_bench_store() {
  [[ -n "${ak:-}" ]] || signed_emulator_keys
  base=""
  if [[ $backend == public ]]; then
    start_emulator "$emulator" --address 127.0.0.1 --domain localhost --region "$region" \
      --access-key "$ak:$sk" "$@"
    base="http://127.0.0.1:$port"
    curl -sf -X POST "$base/_emulator/buckets?name=bench&acl=public-read-write" > /dev/null
    curl_auth=(-H "Host: bench.localhost:$port")
    object_base=$base
    java_endpoint="http://localhost:$port"
  else
    # The internal store takes the access key alone as an unsigned request.
    start_emulator "$internal_emulator" --address 127.0.0.1 --domain localhost \
      --region "$region" --access-key "$ak:$sk" --bucket bench "$@"
    base="http://127.0.0.1:$port"
    curl_auth=(-H "X-Kiv-Access: $ak")
    object_base="$base/bench"
    java_endpoint=$base
  fi
}

# bench_record RESULTS FIGURES: appends FIGURES to RESULTS under a line with the
# date, the commit, the backend and the load average.
bench_record() {
  local results=$1 figures=$2 commit
  commit=$(git -C "$(dirname "$results")" rev-parse --short HEAD 2> /dev/null || echo unknown)
  {
    echo "## $(date -u +%Y-%m-%dT%H:%M:%SZ) commit $commit backend ${backend:-public}" \
      "load $(cut -d' ' -f1-3 /proc/loadavg)"
    cat "$figures"
    echo
  } >> "$results"
}
