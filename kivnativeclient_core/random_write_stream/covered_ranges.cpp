/*
 * Keeps a sorted list of half-open byte ranges and answers coverage questions by walking it from
 * the left. Changes build a new list in order and move it into place, so no sorting is needed, and
 * the gap scan relies on that order.
 */
#include "kivnativeclient_core/random_write_stream/covered_ranges.h"

#include <algorithm>

namespace kivnativeclient_core::random_write_stream {

void CoveredRanges::insert(std::int64_t start, std::int64_t end) {
  std::deque<Range> merged;
  std::size_t i = 0;
  while (i < ranges_.size() && ranges_[i].second < start) merged.push_back(ranges_[i++]);
  // The `<=` also joins ranges that merely touch: adding [10, 20) to [0, 10) and [20, 30) gives
  // [0, 30).
  while (i < ranges_.size() && ranges_[i].first <= end) {
    start = std::min(start, ranges_[i].first);
    end = std::max(end, ranges_[i].second);
    ++i;
  }
  merged.emplace_back(start, end);
  while (i < ranges_.size()) merged.push_back(ranges_[i++]);
  ranges_ = std::move(merged);
}

void CoveredRanges::remove(std::int64_t start, std::int64_t end) {
  if (start >= end) return;
  std::deque<Range> kept;
  for (const auto& [s, e] : ranges_) {
    if (e <= start || s >= end) {
      kept.emplace_back(s, e);
      continue;
    }
    // Both ends may survive: removing [10, 20) from [0, 30) leaves [0, 10) and [20, 30).
    if (s < start) kept.emplace_back(s, start);
    if (e > end) kept.emplace_back(end, e);
  }
  ranges_ = std::move(kept);
}

bool CoveredRanges::has_uncovered(std::int64_t start, std::int64_t len) const {
  if (len <= 0) return false;
  const std::int64_t end = start + len;
  // First byte not yet known to be covered; a range that starts beyond it proves a gap.
  std::int64_t cursor = start;
  for (const auto& [s, e] : ranges_) {
    if (e <= cursor) continue;
    if (s > cursor) return true;
    if (e >= end) return false;
    cursor = e;
  }
  return true;
}

bool CoveredRanges::union_covers(const CoveredRanges& other, std::int64_t start,
                                 std::int64_t len) const {
  if (len <= 0) return true;
  // Merging into a scratch set lets ranges of one side bridge gaps of the other.
  CoveredRanges both;
  for (const auto& [s, e] : ranges_) both.insert(s, e);
  for (const auto& [s, e] : other.ranges_) both.insert(s, e);
  return !both.has_uncovered(start, len);
}

std::int64_t CoveredRanges::max_end() const {
  std::int64_t end = 0;
  for (const auto& range : ranges_) end = std::max(end, range.second);
  return end;
}

void CoveredRanges::cut_at(std::int64_t limit) {
  std::deque<Range> kept;
  for (const auto& [s, e] : ranges_) {
    if (s < limit) kept.emplace_back(s, std::min(e, limit));
  }
  ranges_ = std::move(kept);
}

}  // namespace kivnativeclient_core::random_write_stream
