#!/usr/bin/env bash
# Throughput of kiv-internal-emulator --threads 8 against nginx serving the
# same bytes, in one run: a 1 GiB GET over one loopback connection with curl
# (ratio emulator/nginx), and the HEAD rate on 8 connections with wrk.
# usage: bench/internal_emulator_bench.sh BUILD_DIR [SIZE_MIB]
set -euo pipefail
source "$(dirname "$0")/http_baseline.sh"
source "$(dirname "$0")/lib/emulator.sh"
build=${1:?build folder}
size_mib=${2:-1024}
emulator="$build/emulator/internal/kiv-internal-emulator"
bench_work

chmod 755 "$work"  # nginx workers read the file as another user
head -c $((size_mib << 20)) /dev/urandom > "$work/obj.bin"
chmod 644 "$work/obj.bin"

# Object data lives in memory here: room for the object and a little more.
start_emulator "$emulator" --threads 8 --bucket bench --access-key AK:SK \
  --max-object-size $(((size_mib + 1) << 20)) --max-memory $(((size_mib + 64) << 20))
# The unsigned access-key form keeps curl and wrk free of signing.
auth="X-Kiv-Access: AK"
curl -sf -o /dev/null -X PUT -H "$auth" -T "$work/obj.bin" "http://127.0.0.1:$port/bench/obj"

start_nginx "$work"

emu=$(best_get_rate "http://127.0.0.1:$port/bench/obj" "$auth")
ngx=$(best_get_rate "http://127.0.0.1:$nginx_port/obj.bin")
python3 -c "e=$emu; n=$ngx; print(f'GET {${size_mib}} MiB: internal emulator {e/2**20:.0f} MiB/s, nginx {n/2**20:.0f} MiB/s, ratio {e/n:.2f}')"

head_rate "http://127.0.0.1:$port/bench/obj" X-Kiv-Access AK
