/*
 * Makes new segment lists from old ones, leaving the source unchanged, and keeps size_ equal to
 * the total length of the segments.
 */
#include "emulator/content.h"

namespace emulator {

using platform::bytes::Bytes;

Content Content::of(Bytes data) {
  Content c;
  if (!data.empty()) {
    c.size_ = data.size();
    c.segments_.push_back(std::move(data));
  }
  return c;
}

Content Content::appended(Bytes data) const {
  Content c = *this;
  if (!data.empty()) {
    c.size_ += data.size();
    c.segments_.push_back(std::move(data));
  }
  return c;
}

Content Content::appended(const Content& other) const {
  Content c = *this;
  for (const auto& s : other.segments_) c.segments_.push_back(s);
  c.size_ += other.size_;
  return c;
}

Content Content::slice(std::uint64_t offset, std::uint64_t length) const {
  Content c;
  if (offset >= size_) return c;
  // Compares by subtraction, as offset + length could overflow.
  if (length > size_ - offset) length = size_ - offset;
  std::uint64_t pos = 0;
  for (const auto& s : segments_) {
    if (length == 0) break;
    const std::uint64_t end = pos + s.size();
    if (end > offset) {
      // With two 4-byte segments, slice(2, 4) takes 2 bytes from 2 of the first, moves offset to
      // 4, then takes 2 bytes from 0 of the second.
      const std::uint64_t from = offset > pos ? offset - pos : 0;
      const std::uint64_t take = std::min<std::uint64_t>(s.size() - from, length);
      c.segments_.push_back(s.slice(from, take));
      c.size_ += take;
      length -= take;
      offset += take;
    }
    pos = end;
  }
  return c;
}

Content Content::overwritten(std::uint64_t offset, Bytes data) const {
  if (offset > size_) offset = size_;
  Content c = slice(0, offset).appended(data);
  const std::uint64_t after = offset + data.size();
  // Overwriting 2 bytes at 2 of 6 keeps the tail slice(4, 2); 5 bytes end at 7, so no tail is
  // left.
  if (after < size_) c = c.appended(slice(after, size_ - after));
  return c;
}

std::string Content::to_string() const {
  std::string out;
  out.reserve(size_);
  for (const auto& s : segments_) out.append(s.view());
  return out;
}

}  // namespace emulator
