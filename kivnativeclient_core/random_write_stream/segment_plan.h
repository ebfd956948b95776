// How the bytes of a part are completed before an upload: which stretches come
// from its local data, which from its remote source and which are zeros.
#pragma once

#include "kivnativeclient_core/random_write_stream/covered_ranges.h"
#include "kivnativeclient_core/random_write_stream/types.h"

#include <cstdint>
#include <optional>
#include <string>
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

// Which remote bytes a part may read and where they sit in their source.
struct RemoteRead {
  std::string key;
  std::string etag;
  // Present only when the source is an uploaded part.
  std::optional<std::string> upload_id;
  std::int64_t part_number = 0;
  std::int64_t source_size = 0;
  // Position in the source of the part's byte 0.
  std::int64_t offset = 0;
  // Leading bytes of the part the source can supply; at least 1.
  std::int64_t length = 0;
};

// None when the source holds nothing for a part at `object_offset` of `length` bytes.
std::optional<RemoteRead> remote_segment_source(const RemoteDataSource& source,
                                                std::int64_t object_offset, std::int64_t length);

}  // namespace kivnativeclient_core::random_write_stream
