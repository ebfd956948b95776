// Completing a part's local data before an upload: zeros where the part reads
// as zeros, old bytes read back from the remote object (guarded by its etag),
// and the creation of the part's local data (a pooled buffer or a private file).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "kivnativeclient_core/random_write_stream/part_error.h"
#include "kivnativeclient_core/random_write_stream/segment_plan.h"
#include "kivnativeclient_core/random_write_stream/types.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core {
class ReadStream;
}

namespace kivnativeclient_core::random_write_stream {

// Makes the local data cover [0, length) of the part. With `skip_if_busy` a
// busy stream is left alone. It yields, leaving the part as it was and having
// sent no request, when the write quota of the bytes to write is not to be had.
boost::asio::awaitable<PartResult<void>> prepare_part(PartRef part, std::shared_ptr<PartData> data,
                                                      std::int64_t length, bool skip_if_busy);

// New local data for the part (not stored): memory when the part fits a pool
// buffer and the buffer quota allows, else a 0600 file in a 0700 folder.
boost::asio::awaitable<KivResult<PartInnerData>> create_local_data(const PartWriteStream& part);
// Its memory form alone: none when the part is too large or the pool says no.
std::optional<PartInnerData> take_memory_local_data(const PartWriteStream& part);

// An open read stream over the remote source, guarded by its etag.
boost::asio::awaitable<KivResult<std::shared_ptr<ReadStream>>> open_remote_read_stream(
    const RemoteRead& remote, const WriteContext& wc, std::int64_t read_size);

// Logs and returns the refusal for a part whose old bytes lie in an uploaded
// part that may not be read back.
KivError uploaded_part_read_unsupported(const WriteContext& wc, std::int64_t part_number);

// The part's remote read; none when it has nothing remote or may not read it.
std::optional<RemoteRead> part_remote_read(const WriteContext& wc, const PartData& data,
                                           std::int64_t first_offset, std::int64_t length);
// Whether the part's unwritten bytes lie in an uploaded part that may not be read back.
bool is_blocked_uploaded_part(const WriteContext& wc, const PartData& data);

}  // namespace kivnativeclient_core::random_write_stream
