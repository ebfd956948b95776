// The internal object store's response envelope: {"success": i32, "payload": X},
// or its array form [success, payload]. Shared by the enveloped answer readers.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/json/decode.h"

namespace kiv_sdk::records {

inline constexpr std::string_view kEnvelopeKeys[] = {"success", "payload"};

// Reads an envelope of the shape `spec`; `read_payload` reads the answer record.
template <class Payload, class F>
bool read_envelope(platform::json::Reader& r, const platform::json::RecordSpec& spec,
                   std::int32_t& success, Payload& payload, F&& read_payload) {
  return platform::json::read_record(r, spec, [&](platform::json::Reader& r, std::size_t i) {
    if (i == 0) return platform::json::read_i32(r, success);
    return read_payload(r, payload);
  });
}

}  // namespace kiv_sdk::records
