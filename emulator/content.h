// Object data as an immutable list of shared byte segments, so appends,
// copies and range reads share bytes instead of copying them.
#pragma once

#include "platform/bytes/bytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emulator {

class Content {
 public:
  Content() = default;
  static Content of(platform::bytes::Bytes data);

  std::uint64_t size() const { return size_; }
  const std::vector<platform::bytes::Bytes>& segments() const { return segments_; }

  // This content followed by `data`; the segments are shared.
  Content appended(platform::bytes::Bytes data) const;
  Content appended(const Content& other) const;
  // [offset, offset + length) clamped to the content; shares the segments.
  Content slice(std::uint64_t offset, std::uint64_t length) const;
  // `data` written at `offset` (at most size()), extending the content when it
  // runs past the end.
  Content overwritten(std::uint64_t offset, platform::bytes::Bytes data) const;
  // A copy of the bytes in one buffer; for small contents and tests.
  std::string to_string() const;

 private:
  std::vector<platform::bytes::Bytes> segments_;
  std::uint64_t size_ = 0;
};

}  // namespace emulator
