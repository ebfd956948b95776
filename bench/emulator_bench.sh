#!/usr/bin/env bash
# Throughput of the emulator against nginx serving the same bytes, in one run:
# a 1 GiB GET over one loopback connection with curl (ratio emulator/nginx),
# and the HEAD rate of an empty object on 8 connections with wrk when it is
# installed.
# usage: bench/emulator_bench.sh BUILD_DIR [SIZE_MIB]
set -euo pipefail
source "$(dirname "$0")/http_baseline.sh"
source "$(dirname "$0")/lib/emulator.sh"
build=${1:?build folder}
size_mib=${2:-1024}
emulator="$build/emulator/kiv-emulator"
bench_work

chmod 755 "$work"  # nginx workers read the file as another user
head -c $((size_mib << 20)) /dev/urandom > "$work/obj.bin"
chmod 644 "$work/obj.bin"

start_emulator "$emulator" --data-dir "$work/data"
host="bench.localhost:$port"
curl -sf -X POST "http://127.0.0.1:$port/_emulator/buckets?name=bench&acl=public-read-write" > /dev/null
curl -sf -o /dev/null -X PUT -H "Host: $host" -T "$work/obj.bin" "http://127.0.0.1:$port/obj"
# HEAD is measured on an empty object: for a large one wrk waits for the body
# that Content-Length announces and completes no request.
curl -sf -o /dev/null -X PUT -H "Host: $host" --data-binary "" "http://127.0.0.1:$port/empty"

start_nginx "$work"

emu=$(best_get_rate "http://127.0.0.1:$port/obj" "Host: $host")
ngx=$(best_get_rate "http://127.0.0.1:$nginx_port/obj.bin")
python3 -c "e=$emu; n=$ngx; print(f'GET {${size_mib}} MiB: emulator {e/2**20:.0f} MiB/s, nginx {n/2**20:.0f} MiB/s, ratio {e/n:.2f}')"

head_rate "http://127.0.0.1:$port/empty" Host "$host"
