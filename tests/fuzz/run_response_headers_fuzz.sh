#!/usr/bin/env bash
# Builds the public-cloud response-header fuzz target with clang (libFuzzer,
# ASan, UBSan) and runs it for a bounded time.
#   tests/fuzz/run_response_headers_fuzz.sh         smoke run, 20 seconds
#   tests/fuzz/run_response_headers_fuzz.sh 3600    a longer run, in seconds
# The binary and its corpus live in build-fuzz/ at the repository root.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-20}
out=build-fuzz
mkdir -p "$out/response_headers_corpus"

# clang 14 cannot compile libstdc++ 12's <expected>; expected_shim.h stands in.
sources=(tests/fuzz/response_headers_fuzz.cpp
         orv_kiv_sdk/object/object_headers.cpp
         orv_kiv_sdk/internal/{header_readers,response_values,http_request}.cpp
         orv_kiv_sdk/{error,constant}.cpp orv_kiv_sdk/records/error_response.cpp
         platform/json/{error,reader,decode,value,writer}.cpp
         platform/text/{utf8,trim,ascii}.cpp
         platform/time/{rfc2822,rfc3339,parse_error,date_scanner,utc_time,format}.cpp)
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -include tests/fuzz/expected_shim.h -DFMT_HEADER_ONLY -I. \
  "${sources[@]}" -o "$out/response_headers_fuzz"

printf '%s' $'Last-Modified:Sun, 06 Nov 1994 08:49:37 GMT\nx-kiv-last-modified-ns:12\nContent-Length: 12 \nx-kiv-restore:ongoing-request="false", expiry-date="Sun, 06 Nov 1994 08:49:37 GMT"\nContent-Disposition:a%20b' \
  > "$out/response_headers_corpus/seed_head"
printf '%s' $'x-kiv-restore:ongoing-request="true"\nx-kiv-restore-request-date:Tue, 01 Jul 2003 10:52:37 +0200\nx-kiv-restore-expiry-days:+3' \
  > "$out/response_headers_corpus/seed_restore"

"$out/response_headers_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 "$out/response_headers_corpus"
