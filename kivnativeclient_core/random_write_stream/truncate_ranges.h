// Cutting a part's range sets at a new length: what lies past it is dropped
// and, inside the part, reads as zeros from then on.
#pragma once

#include <cstdint>

#include "kivnativeclient_core/random_write_stream/covered_ranges.h"

namespace kivnativeclient_core::random_write_stream {

// Both sets keep only what lies below `length`; [length, part_size) joins the
// zero ranges when length < part_size.
void truncate_ranges(CoveredRanges& covered, CoveredRanges& zero_ranges, std::int64_t length,
                     std::int64_t part_size);

}  // namespace kivnativeclient_core::random_write_stream
