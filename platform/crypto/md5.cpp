/*
 * Computes MD5 in one call or piece by piece, both through DigestContext; text overloads pass
 * their characters on as raw bytes.
 */
#include "platform/crypto/md5.h"

namespace platform::crypto {

Md5Digest md5(std::span<const std::uint8_t> data) {
  Md5Digest out;
  DigestContext::once(md5_md(), data, out);
  return out;
}

Md5Digest md5(std::string_view data) { return md5(as_bytes(data)); }

void Md5::update(std::string_view data) { ctx_.update(as_bytes(data)); }

Md5Digest Md5::finish() {
  Md5Digest out;
  ctx_.finish(out);
  return out;
}

}  // namespace platform::crypto
