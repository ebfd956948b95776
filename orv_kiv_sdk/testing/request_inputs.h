// What the request-building tests share: the client error text of a build,
// a body stream with nothing in it and the Content-MD5 form of a body.
#pragma once

#include <openssl/evp.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes/byte_stream.h"

namespace orv_kiv_sdk::test_support {

// The client error's message of a failed build; empty when it succeeded.
std::string message_of(const auto& result) {
  return result ? std::string() : result.error().client()->message;
}

class EmptyStream : public platform::bytes::ByteStream {
 public:
  boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>> next()
      override {
    co_return std::optional<platform::bytes::Bytes>();
  }
};

// Base64 of the MD5 digest, computed with OpenSSL directly.
inline std::string md5_base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace orv_kiv_sdk::test_support
