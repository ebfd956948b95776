// What the stream operations read of their context through the write context.
#pragma once

#include <cstdint>
#include <memory>

#include "kivnativeclient_core/random_write_stream/leftover_files.h"
#include "kivnativeclient_core/random_write_stream/types.h"

namespace kivnativeclient_core::random_write_stream {

// Yields for want of write quota that flush, close and the invalidation at
// the context's close sit out before they end in "write quota exhausted".
inline std::uint64_t max_quota_retries(const WriteContext& /*wc*/) { return 600; }

// Where part files whose removal failed wait for a retry; none: no retry.
inline std::shared_ptr<LeftoverFiles> leftover_files(const WriteContext& /*wc*/) { return nullptr; }

}  // namespace kivnativeclient_core::random_write_stream
