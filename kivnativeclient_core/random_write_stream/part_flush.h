// The flush of one part: whether it needs no request, a copy on the service or
// an upload of its content, and the part status that records the outcome.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "kivnativeclient_core/random_write_stream/part_error.h"
#include "kivnativeclient_core/random_write_stream/types.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core::random_write_stream {

struct UploadedPartRecord {
  std::string upload_id;
  std::string etag;
  std::int64_t part_number = 0;
  std::int64_t length = 0;
};

// How a part goes up. The ordinary flush first completes the part's local data,
// which may need write quota. The flush that frees local data under quota
// pressure writes nothing locally: a part its local data does not cover goes
// up as a body streamed from local, remote and zero bytes, and so does every
// one-part object.
enum class PartFlushMode { Ordinary, ForceRecycle };

// Flushes [0, length) of the part under its state lock and marks the stream by
// the outcome: Invalid for HTTP 412, Failed for any other error, nothing for a
// yield. The caller keeps 0 <= length <= part_size.
boost::asio::awaitable<PartResult<void>> front_flush_part(PartRef part, std::int64_t length,
                                                          PartFlushMode mode);
// The recycling flush of one part.
boost::asio::awaitable<PartResult<void>> front_flush_for_force_recycle(PartRef part,
                                                                       std::int64_t length);
// The part step itself; the caller holds the part state lock for writing.
boost::asio::awaitable<PartResult<void>> do_front_flush(
    PartRef part, std::int64_t length, PartFlushMode mode = PartFlushMode::Ordinary);
// Whether the covered ranges hold [0, length) without a gap; true for length < 1.
boost::asio::awaitable<bool> is_fully_covered(std::shared_ptr<PartData> data, std::int64_t length);
// The part's Uploaded record, for the completion list.
boost::asio::awaitable<KivResult<UploadedPartRecord>> get_uploaded_part(PartRef part);
// Turns an Uploaded record of `upload_id` into a range of the completed object.
boost::asio::awaitable<void> mark_multipart_completed(PartRef part, std::string upload_id,
                                                      std::string key, std::string etag,
                                                      std::int64_t total_size);

// Failed with the error's text ("YieldForGC" for a yield), keeping `data`.
void mark_part_failed(std::optional<PartStatus>& slot, std::shared_ptr<PartData> data,
                      const PartError& error);
// Uploaded, now; the part's unwritten bytes then come from what was uploaded
// (the object for an empty upload id, the uploaded part when it may be read back).
boost::asio::awaitable<void> mark_uploaded(const PartWriteStream& part,
                                           std::optional<PartStatus>& slot,
                                           std::shared_ptr<PartData> data,
                                           Modification modification, std::string key,
                                           std::string upload_id, std::string etag,
                                           std::int64_t length);
// A yield puts `previous` back unchanged; any other error makes the part Failed.
PartError settle_status(std::optional<PartStatus>& slot, PartStatus previous, PartError error);

// The modification an upload records for a part in `status`: its own, or
// counter 1 and now for a part never modified.
Modification modification_of(const PartStatus& status);

}  // namespace kivnativeclient_core::random_write_stream
