// PendingUpload: a multipart upload that a finished write stream left open,
// with what committing it (completing it, or putting an empty object) or
// aborting it needs later. Commit and abort work from the record alone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivnativeclient_core/options.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core {
class KivClient;
}

namespace kivnativeclient_core::write_stream {

struct PendingUpload {
  std::optional<std::uint64_t> crc64;
  WriteOptions write;
  std::string bucket;
  std::string key;
  std::vector<std::pair<std::int64_t, std::string>> uploaded_parts;
  std::string idempotent_id;
  std::optional<ObjectMeta> meta;
  // Empty: nothing was uploaded, and committing puts an empty object.
  std::string upload_id;
  std::int64_t size = 0;

  bool operator==(const PendingUpload&) const = default;
};

// Blocking (from a thread outside the client's runtime).
KivResult<void> commit_pending_upload(KivClient& client, const PendingUpload& pending);
KivResult<void> abort_pending_upload(KivClient& client, const PendingUpload& pending);

boost::asio::awaitable<KivResult<void>> commit_pending_upload_async(
    std::shared_ptr<KivClient> client, PendingUpload pending);
boost::asio::awaitable<KivResult<void>> abort_pending_upload_async(
    std::shared_ptr<KivClient> client, PendingUpload pending);

}  // namespace kivnativeclient_core::write_stream
