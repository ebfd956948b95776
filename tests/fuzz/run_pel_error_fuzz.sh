#!/usr/bin/env bash
# Builds the file-space error-answer fuzz target with clang (libFuzzer, ASan,
# UBSan) and runs it for a bounded time.
#   tests/fuzz/run_pel_error_fuzz.sh            smoke run, 20 seconds
#   tests/fuzz/run_pel_error_fuzz.sh 3600       a longer run, in seconds
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-20}
out=build-fuzz
mkdir -p "$out/pel_error_corpus"

# clang 14 cannot compile libstdc++ 12's <expected>; expected_shim.h stands in.
sources=(tests/fuzz/pel_error_fuzz.cpp
         orv_pel_sdk/error.cpp orv_pel_sdk/client/response.cpp
         orv_kiv_sdk/error.cpp platform/http/error.cpp platform/http/headers.cpp
         platform/json/{error,reader,decode,value,writer}.cpp
         platform/text/{utf8,trim,ascii,debug,os_error}.cpp)
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -include tests/fuzz/expected_shim.h -DFMT_HEADER_ONLY -I. \
  "${sources[@]}" -o "$out/pel_error_fuzz"

printf '%s' '{"Error":{"Code":"NoSuchFile","Message":"m","RequestId":"r"}}' > "$out/pel_error_corpus/seed_envelope"
printf '%s' '{"code":"C","message":"M"}' > "$out/pel_error_corpus/seed_bare"

"$out/pel_error_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 "$out/pel_error_corpus"
