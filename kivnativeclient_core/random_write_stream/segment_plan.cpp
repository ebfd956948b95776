/*
 * Decides where the bytes of a part come from before an upload. One function merges covered and
 * zero ranges into a sorted list and sweeps a cursor over it, handing each stretch between entries
 * to a gap rule that picks remote bytes or zeros. The other turns a remote source into the
 * position and length of a read, or none when it has nothing to give.
 */
#include "kivnativeclient_core/random_write_stream/segment_plan.h"

#include <algorithm>

namespace kivnativeclient_core::random_write_stream {
namespace {

struct Entry {
  std::int64_t start;
  std::int64_t end;
  SegmentKind kind;
};

}  // namespace

// With covered [2,4), no zero ranges, length 8 and remote_length 6 the plan is remote [0,2), local
// [2,4), remote [4,6), zero [6,8). A length of 0 or less gives an empty plan.
SegmentPlan plan_segments(const CoveredRanges& covered, const CoveredRanges& zero_ranges,
                          std::int64_t length, std::int64_t remote_length) {
  const std::int64_t total = length;
  const std::int64_t remote = std::max<std::int64_t>(remote_length, 0);
  const std::int64_t remote_end = std::min(total, remote);

  std::vector<Entry> entries;
  entries.reserve(covered.ranges().size() + zero_ranges.ranges().size());
  for (const auto& [s, e] : covered.ranges()) entries.push_back({s, e, SegmentKind::Local});
  for (const auto& [s, e] : zero_ranges.ranges()) entries.push_back({s, e, SegmentKind::Zero});
  // The sort must be stable: covered entries were pushed first, so at equal starts local bytes
  // stay ahead of zeros.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.start < b.start; });

  SegmentPlan plan;
  auto emit = [&plan](SegmentKind kind, std::int64_t s, std::int64_t e) {
    if (kind == SegmentKind::FromRemote) plan.needs_remote = true;
    plan.segments.push_back({kind, s, e});
  };
  // A stretch [from, to) that neither set accounts for.
  auto fill_gap = [&](std::int64_t from, std::int64_t to) {
    if (remote > from) {
      emit(SegmentKind::FromRemote, from, std::min(remote_end, to));
      if (remote < to) emit(SegmentKind::Zero, std::min(remote_end, to), to);
    } else {
      emit(SegmentKind::Zero, from, to);
    }
  };

  std::int64_t cursor = 0;
  for (const Entry& entry : entries) {
    // Ranges of the two sets may overlap; an entry ending at or before the cursor is already
    // decided, and a longer one is cut to begin there.
    if (entry.end <= cursor) continue;
    if (entry.start >= total) break;
    if (entry.start > cursor) fill_gap(cursor, entry.start);
    const std::int64_t begin = std::max(cursor, entry.start);
    const std::int64_t stop = std::min(entry.end, total);
    // Keeps an empty entry from adding a segment of zero length.
    if (begin < stop) emit(entry.kind, begin, stop);
    if (entry.end >= total) return plan;
    cursor = stop;
  }
  if (cursor < total) fill_gap(cursor, total);
  return plan;
}

std::optional<RemoteRead> remote_segment_source(const RemoteDataSource& source,
                                                std::int64_t object_offset, std::int64_t length) {
  if (length <= 0) return std::nullopt;
  if (const auto* object = std::get_if<RemoteObjectSource>(&source)) {
    // An object of 20 bytes and a part of 8 at offset 16 leave 4 bytes to read.
    const std::int64_t available = object->size - object_offset;
    if (available <= 0) return std::nullopt;
    return RemoteRead{.key = object->key,
                      .etag = object->etag,
                      .source_size = object->size,
                      .offset = object_offset,
                      .length = std::min(available, length)};
  }
  // An uploaded part holds the bytes from the part's own byte 0, so object_offset plays no role.
  if (const auto* part = std::get_if<UploadedPartSource>(&source)) {
    if (part->size <= 0) return std::nullopt;
    return RemoteRead{.key = part->key,
                      .etag = part->etag,
                      .upload_id = part->upload_id,
                      .part_number = part->part_number,
                      .source_size = part->size,
                      .offset = 0,
                      .length = std::min(part->size, length)};
  }
  return std::nullopt;
}

}  // namespace kivnativeclient_core::random_write_stream
