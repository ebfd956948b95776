#!/usr/bin/env bash
# Builds libFuzzer targets with clang (libFuzzer, ASan, UBSan) and runs each for
# a bounded time.
#   tests/fuzz/fuzz.sh                      every target, 20 seconds each
#   tests/fuzz/fuzz.sh 5                    every target, 5 seconds each
#   tests/fuzz/fuzz.sh 3600 json_reader     one target, an hour
# Binaries, objects and corpora live in build-fuzz/ at the repository root.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-20}
shift || true
out=build-fuzz

# The sources of each target, beside its own <target>_fuzz.cpp.
declare -A sources
sources[json_reader]="
  platform/json/error.cpp platform/json/reader.cpp platform/json/decode.cpp
  platform/json/value.cpp platform/json/writer.cpp
  orv_kiv_sdk/constant.cpp platform/text/utf8.cpp
  $(printf 'orv_kiv_sdk/records/%s.cpp ' error_response list_objects file_status complete_multipart \
      delete_objects tagging buckets create_multipart list_versions list_uploads)
  $(printf 'kiv_sdk/records/%s.cpp ' list_objects list_versions error_response credentials multipart \
      tagging file_status)
  dravik_sd/consul/data.cpp
  $(printf 'orv_pel_sdk/records/%s.cpp ' null_map token file_listing write_answers file_answers space)"
sources[response_headers]="
  orv_kiv_sdk/object/object_headers.cpp
  orv_kiv_sdk/internal/header_readers.cpp orv_kiv_sdk/internal/response_values.cpp
  orv_kiv_sdk/internal/http_request.cpp
  orv_kiv_sdk/error.cpp orv_kiv_sdk/constant.cpp orv_kiv_sdk/records/error_response.cpp
  platform/json/error.cpp platform/json/reader.cpp platform/json/decode.cpp
  platform/json/value.cpp platform/json/writer.cpp
  platform/text/utf8.cpp platform/text/trim.cpp platform/text/ascii.cpp
  platform/url/percent.cpp
  $(printf 'platform/time/%s.cpp ' rfc2822 rfc3339 parse_error date_scanner utc_time format)"

sources[pel_error]="
  orv_pel_sdk/error.cpp orv_pel_sdk/client/response.cpp
  orv_kiv_sdk/error.cpp platform/http/error.cpp platform/http/headers.cpp
  $(printf 'platform/json/%s.cpp ' error reader decode value writer)
  $(printf 'platform/text/%s.cpp ' utf8 trim ascii debug os_error)"

seed() {
  local target=$1 corpus=$out/$1_corpus
  mkdir -p "$corpus"
  case $target in
    json_reader)
      printf '%s' '{"Name":"b","Contents":[{"Key":"k","Size":1,"Owner":{"ID":"o"},"StorageClass":"IA"}]}' \
        > "$corpus/seed_listing"
      printf '%s' '{"success":0,"payload":{"objects":[["k",null,"e",3]],"commonPrefix":["p/"]}}' \
        > "$corpus/seed_internal"
      printf '%s' '{"Space":{"Index":{"IndexEnabled":true},"Search":{"a":[1,2.5,"\u00e9"]}}}' \
        > "$corpus/seed_space"
      printf '%s' '{"TagSet":{"Tags":[{"Key":"a","Value":"b"}]},"x":[{"y":null}]}' \
        > "$corpus/seed_tags"
      ;;
    response_headers)
      printf '%s' $'Last-Modified:Sun, 06 Nov 1994 08:49:37 GMT\nx-kiv-last-modified-ns:12\nContent-Length: 12 \nx-kiv-restore:ongoing-request="false", expiry-date="Sun, 06 Nov 1994 08:49:37 GMT"\nContent-Disposition:a%20b' \
        > "$corpus/seed_head"
      printf '%s' $'x-kiv-restore:ongoing-request="true"\nx-kiv-restore-request-date:Tue, 01 Jul 2003 10:52:37 +0200\nx-kiv-restore-expiry-days:+3' \
        > "$corpus/seed_restore"
      # Nanosecond counts whose sum with the date leaves the time type's range.
      printf '%s' $'Last-Modified:Sun, 06 Nov 1994 08:49:37 GMT\nx-kiv-last-modified-ns:9000000000000000000' \
        > "$corpus/seed_ns_beyond_range"
      printf '%s' $'Last-Modified:Sun, 06 Nov 1994 08:49:37 GMT\nx-kiv-last-modified-ns:18446744073709551615' \
        > "$corpus/seed_ns_largest"
      ;;
    pel_error)
      printf '%s' '{"Error":{"Code":"NoSuchFile","Message":"m","RequestId":"r"}}' > "$corpus/seed_envelope"
      printf '%s' '{"code":"C","message":"M"}' > "$corpus/seed_bare"
      ;;
  esac
}

# clang 14 cannot compile libstdc++ 12's <expected>; expected_shim.h stands in.
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
       -include tests/fuzz/expected_shim.h -DFMT_HEADER_ONLY -I.)

# Every object is compiled each time; ccache, when present, makes repeats cheap
# and still sees header changes.
compiler=(clang++)
if command -v ccache >/dev/null; then compiler=(ccache clang++); fi

build() {
  local target=$1 objects=() src obj running=0 failed=0
  mkdir -p "$out/obj"
  for src in "tests/fuzz/${target}_fuzz.cpp" ${sources[$target]}; do
    obj=$out/obj/${src//\//_}.o
    objects+=("$obj")
    "${compiler[@]}" "${flags[@]}" -c "$src" -o "$obj" &
    running=$((running + 1))
    if ((running >= ${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)})); then
      wait -n || failed=1
      running=$((running - 1))
    fi
  done
  while ((running > 0)); do
    wait -n || failed=1
    running=$((running - 1))
  done
  ((failed == 0)) || { echo "fuzz: $target does not build" >&2; return 1; }
  clang++ -fsanitize=fuzzer,address,undefined "${objects[@]}" -o "$out/${target}_fuzz"
}

targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${!sources[@]}"); fi
for target in "${targets[@]}"; do
  [[ -n ${sources[$target]:-} ]] || { echo "fuzz: unknown target $target" >&2; exit 2; }
  echo "fuzz: building $target"
  build "$target"
  seed "$target"
  echo "fuzz: running $target for ${seconds}s"
  "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 "$out/${target}_corpus"
done
