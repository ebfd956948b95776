// The public-cloud request record: what an operation input translates into
// before the send step signs it and hands it to the transport, plus the pieces
// every input shares (generic options, description, transfer settings).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/rate_limiter.h"
#include "platform/bytes/byte_stream.h"
#include "platform/bytes/bytes.h"
#include "platform/time/utc_time.h"

namespace orv_kiv_sdk {

// Header and query maps of a request being built. Inserting a present name
// replaces its value; names are kept exactly as written.
using RequestStringMap = std::map<std::string, std::string>;

using platform::time::UtcTime;

enum class HttpMethod : std::uint8_t { Get = 0, Put = 1, Post = 2, Delete = 3, Head = 4 };

// "GET", "PUT", "POST", "DELETE", "HEAD".
std::string_view method_text(HttpMethod method);

// The sending end of a transfer-event channel. Copies of the handle share the
// channel; the body readers that deliver the events come with the transport.
class TransferEventSender {
 public:
  virtual ~TransferEventSender() = default;
};
using TransferListener = std::shared_ptr<TransferEventSender>;

// Throttling, progress reporting and CRC-64 state of one request body.
struct TransferSettings {
  // CRC-64 of the object before an append or modification.
  std::optional<std::uint64_t> initial_crc64;
  // CRC-64 of the bytes sent, written by the send step after an upload.
  std::optional<std::uint64_t> client_crc64;
  std::shared_ptr<RateLimiter> rate_limiter;
  TransferListener transfer_listener;
};

// Ordered shared byte buffers and their total length. Copying the list shares
// the buffers' bytes.
struct ChunkList {
  std::vector<platform::bytes::Bytes> chunks;
  std::uint64_t total_length = 0;

  void push_back(platform::bytes::Bytes chunk) {
    total_length += chunk.size();
    chunks.push_back(std::move(chunk));
  }
};

// Body kinds. A request of the document kind carries a JSON document or no body
// at all; the chunks kind the caller's buffers; the stream kind the caller's
// stream, which can be sent once. The file kind is defined with the file reader.
using DocumentBody = platform::bytes::Bytes;
using StreamBody = std::unique_ptr<platform::bytes::ByteStream>;

template <class Body>
struct HttpRequest {
  std::optional<Body> body;
  std::optional<TransferSettings> transfer;
  std::string_view operation;  // a static text, as describe names it
  std::string bucket;          // trimmed
  std::string key;             // as the input holds it
  RequestStringMap header;
  std::optional<RequestStringMap> query;
  std::optional<RequestStringMap> meta;  // the user-metadata headers
  std::int64_t retry_count = 0;
  bool enable_crc = false;
  HttpMethod method = HttpMethod::Get;
};

using DocumentRequest = HttpRequest<DocumentBody>;
using ChunksRequest = HttpRequest<ChunkList>;
using StreamRequest = HttpRequest<StreamBody>;

// The part of a request that a translation builds before its body is known;
// the from-file translators open the file and add the body.
struct RequestParts {
  std::optional<TransferSettings> transfer;
  RequestStringMap header;
  std::optional<RequestStringMap> query;
  std::optional<RequestStringMap> meta;
  HttpMethod method = HttpMethod::Get;
};

// A CRC-64 that the caller computed over the whole body stands for the send
// step's digest: the answer is compared with it and the body is not read again.
inline void hand_client_crc64(std::optional<TransferSettings>& transfer,
                              std::optional<std::uint64_t> crc64) {
  if (!crc64) return;
  if (!transfer) transfer.emplace();
  transfer->client_crc64 = crc64;
}

template <class Body>
void apply_parts(HttpRequest<Body>& request, RequestParts parts) {
  request.transfer = std::move(parts.transfer);
  request.header = std::move(parts.header);
  request.query = std::move(parts.query);
  request.meta = std::move(parts.meta);
  request.method = parts.method;
}

// The options every input carries; the send step and the signer apply them.
struct GenericOptions {
  std::string request_host;  // sent as "Host" when non-empty
  std::optional<std::map<std::string, std::string>> request_header;
  std::optional<std::map<std::string, std::string>> request_query;
  std::optional<UtcTime> request_date;  // signing time instead of now
};

// What describe names: the operation, the bucket and key as the input holds them.
struct InputDescription {
  std::string_view operation;
  std::string_view bucket;
  std::string_view key;
};

// The UploadPart and PutObject inputs share their stream with the caller
// through this cell; translating the input takes the stream out.
struct StreamSlot {
  StreamBody stream;
};

}  // namespace orv_kiv_sdk
