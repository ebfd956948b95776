// Completion of a multipart upload with bounded retries of transport failures
// and HTTP 408, and recognition of an upload that an earlier attempt already
// completed (the service forgot it: NoSuchUpload), by the object's size and
// its idempotent id. Shared by the writer and by pending-upload commits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivnativeclient_core/uni_client.h"

namespace kivnativeclient_core {
class KivClient;
}

namespace kivnativeclient_core::write_stream {

struct CompletionRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::vector<UniUploadedPart> parts;
  bool forbid_overwrite = false;
  std::optional<std::string> if_match;
  // For the head request of the recovery.
  std::optional<Sse> sse;
  std::int64_t total_size = 0;
  std::string idempotent_id;
  // Attempts 0 ..= max_retry_count.
  std::int64_t max_retry_count = 0;
};

struct CompletedUpload {
  std::string etag;
  std::optional<std::uint32_t> crc32c;
  // 0 when the service reported none.
  std::uint64_t crc64 = 0;
};

enum class CompletionFailure { Retryable, Recovery, Final };
CompletionFailure classify_completion_error(const KivError& error);

// `tag` starts the recovery's log line ("[write_stream]", "[pending_upload]");
// `attempted` counts each attempt with its start time (may be empty).
boost::asio::awaitable<KivResult<CompletedUpload>> complete_with_recovery(
    std::shared_ptr<KivClient> client, CompletionRequest request, std::string_view tag,
    std::function<void(std::int64_t)> attempted);

}  // namespace kivnativeclient_core::write_stream
