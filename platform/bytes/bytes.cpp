/*
 * Builds byte slices from moved, copied or externally owned storage, each pairing a type-erased
 * shared owner with a pointer and length.
 */
#include "platform/bytes/bytes.h"

#include <algorithm>

namespace platform::bytes {

Bytes Bytes::from_vector(std::vector<std::uint8_t> data) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  const auto* begin = owner->data();
  const auto size = owner->size();
  return Bytes(std::move(owner), begin, size);
}

Bytes Bytes::from_string(std::string data) {
  auto owner = std::make_shared<const std::string>(std::move(data));
  // A short string may keep its characters inside the object, so the pointer must come from the
  // shared one, not from the argument.
  const auto* begin = reinterpret_cast<const std::uint8_t*>(owner->data());
  const auto size = owner->size();
  return Bytes(std::move(owner), begin, size);
}

Bytes Bytes::copy_of(std::span<const std::uint8_t> data) {
  return from_vector(std::vector<std::uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::copy_of(std::string_view data) { return from_string(std::string(data)); }

Bytes Bytes::from_owner(std::shared_ptr<const void> owner, std::span<const std::uint8_t> data) {
  return Bytes(std::move(owner), data.data(), data.size());
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
  offset = std::min(offset, size_);
  // With offset clamped first this cannot wrap: for size 10, (8, 5) yields 2 bytes and (12, 5)
  // none.
  length = std::min(length, size_ - offset);
  return Bytes(owner_, data_ + offset, length);
}

}  // namespace platform::bytes
