#!/usr/bin/env bash
# Builds the JSON reader fuzz target with clang (libFuzzer, ASan, UBSan) and
# runs it for a bounded time.
#   tests/fuzz/run_json_fuzz.sh            smoke run, 20 seconds
#   tests/fuzz/run_json_fuzz.sh 3600       a longer run, in seconds
# The binary and its corpus live in build-fuzz/ at the repository root.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-20}
out=build-fuzz
mkdir -p "$out/json_corpus"

# clang 14 cannot compile libstdc++ 12's <expected>; expected_shim.h stands in.
sources=(tests/fuzz/json_reader_fuzz.cpp
         platform/json/{error,reader,decode,value,writer}.cpp
         orv_kiv_sdk/constant.cpp platform/text/utf8.cpp
         orv_kiv_sdk/records/{error_response,list_objects,file_status,complete_multipart}.cpp
         orv_kiv_sdk/records/{delete_objects,tagging,buckets,create_multipart,list_versions,list_uploads}.cpp
         kiv_sdk/records/{list_objects,list_versions,error_response,credentials,multipart,tagging,file_status}.cpp
         dravik_sd/consul/data.cpp
         orv_pel_sdk/records/{null_map,token,file_listing,write_answers,file_answers,space}.cpp)
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -include tests/fuzz/expected_shim.h -DFMT_HEADER_ONLY -I. \
  "${sources[@]}" -o "$out/json_reader_fuzz"

# Seeds: small answers of each service.
printf '%s' '{"Name":"b","Contents":[{"Key":"k","Size":1,"Owner":{"ID":"o"},"StorageClass":"IA"}]}' \
  > "$out/json_corpus/seed_listing"
printf '%s' '{"success":0,"payload":{"objects":[["k",null,"e",3]],"commonPrefix":["p/"]}}' \
  > "$out/json_corpus/seed_internal"
printf '%s' '{"Space":{"Index":{"IndexEnabled":true},"Search":{"a":[1,2.5,"\u00e9"]}}}' \
  > "$out/json_corpus/seed_space"
printf '%s' '{"TagSet":{"Tags":[{"Key":"a","Value":"b"}]},"x":[{"y":null}]}' \
  > "$out/json_corpus/seed_tags"

"$out/json_reader_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 "$out/json_corpus"
