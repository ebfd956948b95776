// How the bytes of a part are completed before an upload: which stretches come
// from its local data, which from its remote source and which are zeros.
#pragma once

#include "kivnativeclient_core/random_write_stream/covered_ranges.h"

#include <cstdint>
#include <vector>

namespace kivnativeclient_core::random_write_stream {

enum class SegmentKind { Local, FromRemote, Zero };

struct PartSegment {
  SegmentKind kind;
  std::int64_t start;
  std::int64_t end;
  friend bool operator==(const PartSegment&, const PartSegment&) = default;
};

struct SegmentPlan {
  std::vector<PartSegment> segments;
  bool needs_remote = false;
};

// Splits [0, length) into ordered, disjoint segments. Where a covered and a
// zero range overlap, the one starting lower decides (the covered one at equal
// starts); gaps read from the remote source up to remote_length, zeros beyond.
SegmentPlan plan_segments(const CoveredRanges& covered, const CoveredRanges& zero_ranges,
                          std::int64_t length, std::int64_t remote_length);

}  // namespace kivnativeclient_core::random_write_stream
