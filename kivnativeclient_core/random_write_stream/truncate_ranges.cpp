/*
 * Shortens a part's two range sets; with length 10 and part size 16, both are cut at 10 before
 * [10, 16) becomes zeros.
 */
#include "kivnativeclient_core/random_write_stream/truncate_ranges.h"

namespace kivnativeclient_core::random_write_stream {

void truncate_ranges(CoveredRanges& covered, CoveredRanges& zero_ranges, std::int64_t length,
                     std::int64_t part_size) {
  covered.cut_at(length);
  zero_ranges.cut_at(length);
  if (length < part_size) zero_ranges.insert(length, part_size);
}

}  // namespace kivnativeclient_core::random_write_stream
