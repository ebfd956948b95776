// A running OpenSSL message digest, shared by the SHA-256 and MD5 wrappers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

struct evp_md_ctx_st;
struct evp_md_st;

namespace platform::crypto {

class DigestContext {
 public:
  explicit DigestContext(const evp_md_st* md);

  void update(std::span<const std::uint8_t> data);
  // Writes the digest of everything fed so far and starts over.
  void finish(std::span<std::uint8_t> out);

  // One pass over `data`, digest written to `out` (sized for the algorithm).
  static void once(const evp_md_st* md, std::span<const std::uint8_t> data,
                   std::span<std::uint8_t> out);

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  const evp_md_st* md_;
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// The bytes of a text, as the digests take them.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Algorithms fetched once per process and shared read-only.
const evp_md_st* sha256_md();
const evp_md_st* md5_md();

}  // namespace platform::crypto
