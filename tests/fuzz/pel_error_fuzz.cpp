// libFuzzer target: arbitrary bytes as the body of a failed file-space answer.
// The status check reads it as an enveloped or bare error record and falls
// back to a bounded excerpt; any input must end in an error value, without a
// crash, a hang or a read outside the input.
//
// Build and run with run_pel_error_fuzz.sh (clang, libFuzzer, ASan and UBSan).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orv_pel_sdk/client/response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const platform::http::Headers headers{{"x-pel-request-id", std::string(body.substr(0, 8))}};
  auto error = orv_pel_sdk::client::error_for_status(500, headers, body);
  if (!error) __builtin_trap();
  (void)error->to_string();
  (void)orv_pel_sdk::client::body_snippet(body);
  return 0;
}
