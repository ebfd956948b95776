// libFuzzer target: arbitrary bytes as public-cloud response headers (one
// "name:value" per line) through the object-metadata reader and the header
// readers. Any input must end in a value or an error: no crash, no hang.
//
// Build and run with run_response_headers_fuzz.sh (clang, libFuzzer, ASan, UBSan).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_kiv_sdk/internal/header_readers.h"
#include "orv_kiv_sdk/object/object_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    start = end + 1;
  }

  namespace internal = orv_kiv_sdk::internal;
  (void)orv_kiv_sdk::object::parse_object_headers(headers, orv_kiv_sdk::RequestInfo{}, {});
  for (const auto& [name, value] : headers) {
    (void)internal::get_header_decoded(headers, name);
    (void)internal::get_header_i64(headers, name, -1);
    (void)internal::get_header_u64(headers, name, 0);
    (void)internal::parse_http_date(value);
    (void)internal::parse_rfc3339_date(value);
    (void)internal::crc64_from_text(value);
  }
  (void)internal::trans_string(std::string(input));
  return 0;
}
