// Uploading one part: as the whole object or as one part of the stream's
// multipart upload, from its local data or as a body streamed from local,
// remote and zero bytes. Nothing here changes the part's or stream's status.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "kivnativeclient_core/random_write_stream/types.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core::random_write_stream {

// Key snapshot, etag and CRC-64 of an object written as a whole.
using UploadedObjectInfo = random_write_stream_context::WrittenObject;

struct UploadedPartInfo {
  std::string key;
  std::string etag;
};

// Fails unless the largest covered or zero end reaches `expected_size`; the
// caller holds the part data lock.
KivResult<void> check_local_coverage(const PartData& data, std::int64_t expected_size,
                                     const WriteContext& wc);

// The first `length` bytes of the local data as the whole object; length 0
// writes an empty object without looking at the local data.
boost::asio::awaitable<KivResult<UploadedObjectInfo>> put_object(PartRef part,
                                                                 std::shared_ptr<PartData> data,
                                                                 std::int64_t length,
                                                                 std::string if_match,
                                                                 bool forbid_overwrite);
// The first `length` bytes of the local data as part `part_number`; none when
// `skip_when_busy` finds the stream busy.
boost::asio::awaitable<KivResult<std::optional<UploadedPartInfo>>> upload_part(
    PartRef part, std::shared_ptr<PartData> data, std::string upload_id, std::int64_t part_number,
    std::int64_t length, bool skip_when_busy);
// The same two with a body streamed from the part's local, remote and zero bytes.
boost::asio::awaitable<KivResult<UploadedObjectInfo>> put_object_stream(
    PartRef part, std::shared_ptr<PartData> data, std::int64_t length, std::string if_match,
    bool forbid_overwrite);
boost::asio::awaitable<KivResult<UploadedPartInfo>> upload_part_stream(
    PartRef part, std::shared_ptr<PartData> data, std::string upload_id, std::int64_t part_number,
    std::int64_t length);

}  // namespace kivnativeclient_core::random_write_stream
