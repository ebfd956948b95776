// The request that an input's translation builds and the send path signs and
// sends: operation, method, bucket, key, headers, query and body.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes/byte_stream.h"

namespace platform::async {
class Runtime;
}

namespace kiv_sdk {

class RateLimiter;

// How a from-file translation opens its file: on whose blocking pool (none: in
// place, for a client driven on a plain io_context), and whether it is read by
// blocking reads or through the asynchronous file reader.
struct FileOpening {
  platform::async::Runtime* runtime = nullptr;
  bool blocking = false;  // the client configuration's use_blocking_file_io
};

// Upload and download bookkeeping of one request, shared by its body reader
// and its response reader.
struct TransferRecord {
  std::optional<std::uint64_t> initial_crc64;  // CRC-64 of the bytes before this body
  std::optional<std::uint64_t> crc64;          // of the body as sent, after a send
  // The CRC-64 of the whole body as the caller computed it: the send step
  // takes it for `crc64` instead of digesting the body again.
  std::optional<std::uint64_t> handed_crc64;
  std::shared_ptr<RateLimiter> rate_limiter;
  bool length_known = false;  // the declared Content-Length is enforced
  // A whole-object download whose body is checked against the answer's CRC-64.
  bool check_download_crc64 = false;
};

using StringMap = std::map<std::string, std::string>;

// The shared cell of a caller's upload stream: copies of an input share one
// cell, and the first request build takes the stream out of it.
using BodyCell = std::shared_ptr<std::unique_ptr<platform::bytes::ByteStream>>;
inline BodyCell empty_body_cell() {
  return std::make_shared<std::unique_ptr<platform::bytes::ByteStream>>();
}

enum class Method { Get, Put, Post, Delete, Head };

std::string_view method_name(Method method);

struct TranslatedRequest {
  std::string_view operation;  // a static text
  Method method = Method::Get;
  std::string bucket;
  std::string key;
  StringMap headers;
  StringMap query;  // values unencoded
  // A copy source in the request's bucket; the send step turns it into the
  // signed "x-kiv-copy-source" header.
  std::optional<std::string> copy_source_key;
  std::optional<std::string> copy_source_version_id;
  std::unique_ptr<platform::bytes::ByteStream> body;
  std::shared_ptr<TransferRecord> transfer;
  bool token_authenticated = false;  // the identity-token header replaces signatures
};

// Hands the caller's CRC-64 of the request's whole body to the send step.
inline void hand_body_crc64(TranslatedRequest& request, std::optional<std::uint64_t> crc64) {
  if (!crc64 || !request.body) return;
  if (!request.transfer) request.transfer = std::make_shared<TransferRecord>();
  request.transfer->handed_crc64 = crc64;
}

}  // namespace kiv_sdk
