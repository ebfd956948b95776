// MD5 digests, for the Content-MD5 of request bodies.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/crypto/digest_context.h"

namespace platform::crypto {

using Md5Digest = std::array<std::uint8_t, 16>;

Md5Digest md5(std::span<const std::uint8_t> data);
Md5Digest md5(std::string_view data);

// Streaming form: update() in order, finish() gives the digest and starts over.
class Md5 {
 public:
  Md5() : ctx_(md5_md()) {}

  void update(std::span<const std::uint8_t> data) { ctx_.update(data); }
  void update(std::string_view data);
  Md5Digest finish();

 private:
  DigestContext ctx_;
};

}  // namespace platform::crypto
