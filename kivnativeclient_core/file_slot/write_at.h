// The write into the local storage of one random-write part: memory grows and
// takes the bytes; a file first takes write quota for the bytes it does not
// hold yet, then writes them at their position through its slot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>

#include "kivnativeclient_core/random_write_stream/types.h"

namespace kivnativeclient_core::file_slot {

enum class LocalWrite {
  Written,
  // No write quota was granted: nothing was written, so that local data can be
  // recycled first.
  NotWritten,
};

// The caller holds the part's data lock. Offsets are positions within the part.
boost::asio::awaitable<KivResult<LocalWrite>> write_at(random_write_stream::PartInnerData& storage,
                                                       const random_write_stream::WriteContext& wc,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::int64_t offset);

// The write itself, for bytes whose write quota the caller took already (a
// file's bytes of the write that `written` does not hold yet, added by the
// caller to the file's reserved count): never gives way.
boost::asio::awaitable<KivResult<void>> write_reserved_at(
    random_write_stream::PartInnerData& storage, const random_write_stream::WriteContext& wc,
    std::span<const std::uint8_t> bytes, std::int64_t offset);

// Bytes of [offset, offset + length) that no range of `covered` holds.
std::int64_t uncovered_bytes(const random_write_stream::CoveredRanges& covered, std::int64_t offset,
                             std::int64_t length);

// Takes `amount` bytes of the stream's write quota, waiting at most the
// stream's quota wait time for releases; gives up at once while the stream is
// busy (its operation lets go and retries, so local data can be recycled).
boost::asio::awaitable<bool> reserve_write_quota(const random_write_stream::WriteContext& wc,
                                                 std::uint64_t amount);

}  // namespace kivnativeclient_core::file_slot
