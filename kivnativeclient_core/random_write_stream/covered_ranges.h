// Sets of half-open byte ranges of a random-write part: the bytes its local
// data holds, the bytes that read as zeros, the bytes a local file was written.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace kivnativeclient_core::random_write_stream {

// Ordered by start; ranges made by insert never overlap nor touch. An empty
// range survives only when nothing touched it, and covers nothing.
class CoveredRanges {
 public:
  using Range = std::pair<std::int64_t, std::int64_t>;

  CoveredRanges() = default;

  // Adds [start, end) and merges every range that overlaps or touches it.
  void insert(std::int64_t start, std::int64_t end);
  // Removes [start, end) from every range; nothing for start >= end.
  void remove(std::int64_t start, std::int64_t end);
  // Whether some byte of [start, start + len) lies in no range; false for len <= 0.
  [[nodiscard]] bool has_uncovered(std::int64_t start, std::int64_t len) const;
  // Whether this set and `other` together cover [start, start + len); true for len <= 0.
  [[nodiscard]] bool union_covers(const CoveredRanges& other, std::int64_t start,
                                  std::int64_t len) const;
  // The largest end of any range, 0 when there is none.
  [[nodiscard]] std::int64_t max_end() const;

  void clear() { ranges_.clear(); }
  [[nodiscard]] bool empty() const { return ranges_.empty(); }
  [[nodiscard]] const std::deque<Range>& ranges() const { return ranges_; }
  // Keeps only what lies below `limit`, cutting the range that crosses it.
  void cut_at(std::int64_t limit);

  friend bool operator==(const CoveredRanges&, const CoveredRanges&) = default;

 private:
  std::deque<Range> ranges_;
};

}  // namespace kivnativeclient_core::random_write_stream
