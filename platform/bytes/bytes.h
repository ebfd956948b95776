// Bytes: an immutable, reference-counted byte slice. Copies and slices share
// the owner, so a buffer filled once (a Java array, a pooled part buffer, a
// response chunk) travels through request bodies and caches without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::bytes {

class Bytes {
 public:
  Bytes() = default;

  // Takes ownership of the vector's storage without copying.
  static Bytes from_vector(std::vector<std::uint8_t> data);
  static Bytes from_string(std::string data);
  static Bytes copy_of(std::span<const std::uint8_t> data);
  static Bytes copy_of(std::string_view data);
  // Views `data`, kept alive by `owner`.
  static Bytes from_owner(std::shared_ptr<const void> owner, std::span<const std::uint8_t> data);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // [offset, offset + length) clamped to the slice; shares the owner.
  Bytes slice(std::size_t offset, std::size_t length) const;
  Bytes slice_from(std::size_t offset) const { return slice(offset, size_); }

  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }
  std::string to_string() const { return std::string(view()); }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform::bytes
