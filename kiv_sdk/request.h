// The request that an input's translation builds and the send path signs and
// sends: operation, method, bucket, key, headers, query and body.
#pragma once

#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes/byte_stream.h"

namespace kiv_sdk {

class RateLimiter;

// Upload and download bookkeeping of one request, shared by its body reader
// and its response reader.
struct TransferRecord {
  std::optional<std::uint64_t> initial_crc64;  // CRC-64 of the bytes before this body
  std::optional<std::uint64_t> crc64;          // of the body as sent, after a send
  std::shared_ptr<RateLimiter> rate_limiter;
  bool length_known = false;  // the declared Content-Length is enforced
};

using StringMap = std::map<std::string, std::string>;

enum class Method { Get, Put, Post, Delete, Head };

std::string_view method_name(Method method);

struct TranslatedRequest {
  std::string_view operation;  // a static text
  Method method = Method::Get;
  std::string bucket;
  std::string key;
  StringMap headers;
  StringMap query;  // values unencoded
  std::unique_ptr<platform::bytes::ByteStream> body;
  std::shared_ptr<TransferRecord> transfer;
  bool token_authenticated = false;  // the identity-token header replaces signatures
};

}  // namespace kiv_sdk
