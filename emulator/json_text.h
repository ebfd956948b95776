// Writing texts that may not be valid UTF-8 (keys decoded from a path) into
// JSON answers: such a text goes out percent-encoded instead of breaking the
// document.
#pragma once

#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "platform/url/percent.h"

#include <string_view>

namespace emulator {

inline void json_text(platform::json::Writer& w, std::string_view text) {
  // Checked first: the writer leaves a partial string behind when it refuses one.
  if (platform::text::is_valid_utf8(text))
    (void)w.string(text);
  else
    (void)w.string(platform::url::percent_encode(text, platform::url::kUnreservedAndSlash));
}

}  // namespace emulator
