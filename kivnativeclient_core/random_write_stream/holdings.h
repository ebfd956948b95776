// What the parts of a stream hold locally, so that the memory and disk a
// closed stream keeps can be checked and reported.
#pragma once

#include <cstdint>

#include "kivnativeclient_core/random_write_stream/types.h"

namespace kivnativeclient_core::random_write_stream {

struct LocalHoldings {
  // Parts with local data.
  std::uint64_t parts = 0;
  // Storage of their pooled buffers.
  std::uint64_t memory_bytes = 0;
  // Write quota held for their files.
  std::uint64_t file_bytes = 0;
  bool operator==(const LocalHoldings&) const = default;
};

// Never waits: a part whose locks are taken at the moment is left out.
LocalHoldings local_holdings(RandomWriteStream& stream);

}  // namespace kivnativeclient_core::random_write_stream
