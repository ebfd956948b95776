// The byte range of a part copy: "bytes=start-end" (the prefix optional, the
// end inclusive) as a start offset and a length.
#pragma once

#include <cstdint>
#include <string_view>

#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core::uni_client_dravik_kiv {

struct CopyRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// A range whose length does not fit 64 bits (0 to 2^64 - 1) is refused.
KivResult<CopyRange> parse_copy_range(std::string_view range);

}  // namespace kivnativeclient_core::uni_client_dravik_kiv
