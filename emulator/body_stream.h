// Answer bodies streamed from stored content without copying, optionally
// cut short or slowed down per MiB for fault scripts.
#pragma once

#include "emulator/content.h"
#include "platform/bytes/byte_stream.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace emulator {

struct BodyShape {
  std::optional<std::uint64_t> cut_after;  // end the body after this many bytes
  std::chrono::milliseconds delay_per_mib{0};
};

std::unique_ptr<platform::bytes::ByteStream> make_content_stream(Content content,
                                                                 BodyShape shape = {});

}  // namespace emulator
