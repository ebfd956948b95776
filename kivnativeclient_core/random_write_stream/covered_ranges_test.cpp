/*
 * Checks the range set and the segment plan built from it with tables of small cases. Each range
 * row builds a set through insert, applies one operation and compares the resulting list or
 * answer. The plan rows feed covered and zero ranges, a part length and a remote size to
 * plan_segments and compare the result as text.
 */
#include "kivnativeclient_core/random_write_stream/covered_ranges.h"
#include "kivnativeclient_core/random_write_stream/segment_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivnativeclient_core::random_write_stream {
namespace {

using Ranges = std::vector<CoveredRanges::Range>;

// Built through insert, so the tests of the other operations also rest on its merging.
CoveredRanges make(const Ranges& ranges) {
  CoveredRanges set;
  for (const auto& [s, e] : ranges) set.insert(s, e);
  return set;
}

Ranges list(const CoveredRanges& set) { return {set.ranges().begin(), set.ranges().end()}; }

TEST(CoveredRangesTest, InsertMergesOverlappingAndTouchingRanges) {
  struct Case {
    Ranges before;
    CoveredRanges::Range added;
    Ranges after;
  };
  // Touching is enough to merge, as [10, 20) closes the gap between its neighbours, but one
  // missing byte keeps ranges apart: [0, 9) and [10, 20) remain two. An empty range added to an
  // empty set stays in the list.
  const std::vector<Case> cases = {
      {{}, {3, 9}, {{3, 9}}},
      {{}, {5, 5}, {{5, 5}}},
      {{{0, 10}, {20, 30}}, {10, 20}, {{0, 30}}},
      {{{10, 20}}, {12, 15}, {{10, 20}}},
      {{{10, 20}, {30, 40}, {200, 300}}, {0, 100}, {{0, 100}, {200, 300}}},
      {{{0, 5}, {50, 60}}, {20, 30}, {{0, 5}, {20, 30}, {50, 60}}},
      {{{0, 5}, {50, 60}}, {55, 70}, {{0, 5}, {50, 70}}},
      {{{10, 20}}, {0, 9}, {{0, 9}, {10, 20}}},
  };
  for (const auto& c : cases) {
    auto set = make(c.before);
    set.insert(c.added.first, c.added.second);
    EXPECT_EQ(list(set), c.after) << "insert [" << c.added.first << ", " << c.added.second << ")";
  }
}

TEST(CoveredRangesTest, EmptyRangeCoversNothing) {
  // [5, 5) is stored but holds no byte. The scan from 5 skips it, because its end does not pass
  // the cursor, and then reports a gap.
  auto set = make({{5, 5}});
  EXPECT_TRUE(set.has_uncovered(5, 1));
  EXPECT_FALSE(set.union_covers(CoveredRanges{}, 4, 2));
}

TEST(CoveredRangesTest, HasUncoveredAndUnionCovers) {
  struct Case {
    Ranges mine;
    Ranges other;
    std::int64_t start;
    std::int64_t len;
    bool mine_has_gap;
    bool union_covers;
  };
  // A length of 0 has no gap and counts as covered, even by empty sets. [0, 49) and [50, 100)
  // together miss byte 49, while [5, 25) bridges the hole between [0, 10) and [20, 30).
  const std::vector<Case> cases = {
      {{{0, 100}}, {}, 0, 100, false, true},
      {{{0, 100}}, {}, 0, 101, true, false},
      {{{0, 100}}, {}, 50, 0, false, true},
      {{{0, 100}}, {}, -1, 2, true, false},
      {{{0, 50}}, {{50, 100}}, 0, 100, true, true},
      {{{0, 49}}, {{50, 100}}, 0, 100, true, false},
      {{{0, 10}, {20, 30}}, {{5, 25}}, 0, 30, true, true},
      {{}, {}, 7, 0, false, true},
      {{}, {}, 0, 1, true, false},
      {{{10, 20}}, {}, 12, 5, false, true},
  };
  for (const auto& c : cases) {
    const auto mine = make(c.mine);
    const auto other = make(c.other);
    EXPECT_EQ(mine.has_uncovered(c.start, c.len), c.mine_has_gap) << c.start << "+" << c.len;
    EXPECT_EQ(mine.union_covers(other, c.start, c.len), c.union_covers) << c.start << "+" << c.len;
  }
}

TEST(CoveredRangesTest, RemoveCutsAndDrops) {
  struct Case {
    Ranges before;
    CoveredRanges::Range removed;
    Ranges after;
  };
  // Empty and reversed ranges must remove nothing. Without the early return in remove, [7, 7)
  // would split [0, 10) into two touching ranges, and [9, 3) would leave the overlapping pieces
  // [0, 9) and [3, 10).
  const std::vector<Case> cases = {
      {{{0, 10}, {12, 20}}, {5, 15}, {{0, 5}, {15, 20}}},
      {{{10, 20}}, {0, 100}, {}},
      {{{0, 10}}, {7, 7}, {{0, 10}}},
      {{{0, 10}}, {9, 3}, {{0, 10}}},
      {{{0, 30}}, {10, 20}, {{0, 10}, {20, 30}}},
      {{{0, 10}, {20, 30}}, {10, 20}, {{0, 10}, {20, 30}}},
  };
  for (const auto& c : cases) {
    auto set = make(c.before);
    set.remove(c.removed.first, c.removed.second);
    EXPECT_EQ(list(set), c.after) << "remove [" << c.removed.first << ", " << c.removed.second
                                  << ")";
  }
}

// Renders the segments in plan order, for example L[0,10)Z[10,100), so one string comparison
// checks kinds, bounds and order together.
std::string describe(const SegmentPlan& plan) {
  std::string out;
  for (const auto& seg : plan.segments) {
    const char* kind = seg.kind == SegmentKind::Local        ? "L"
                       : seg.kind == SegmentKind::FromRemote ? "R"
                                                             : "Z";
    out +=
        std::string(kind) + "[" + std::to_string(seg.start) + "," + std::to_string(seg.end) + ")";
  }
  return out;
}

TEST(SegmentPlanTest, SplitsPartIntoLocalRemoteAndZeroSegments) {
  struct Case {
    Ranges covered;
    Ranges zeros;
    std::int64_t length;
    std::int64_t remote;
    std::string plan;
    bool needs_remote;
  };
  // Bytes in neither set come from the remote below its size and are zeros above it; a negative
  // size acts like 0. Where a covered and a zero range overlap, the one that starts first wins up
  // to its end, and local data wins an equal start: [0, 10) stays local inside zeros [0, 100),
  // [50, 60) does not.
  const std::vector<Case> cases = {
      {{}, {}, 100, 0, "Z[0,100)", false},
      {{}, {}, 100, 40, "R[0,40)Z[40,100)", true},
      {{}, {}, 100, 200, "R[0,100)", true},
      {{}, {}, 100, -5, "Z[0,100)", false},
      {{{10, 20}}, {}, 30, 15, "R[0,10)L[10,20)Z[20,30)", true},
      {{{0, 30}}, {}, 30, 0, "L[0,30)", false},
      {{{0, 30}}, {}, 0, 0, "", false},
      {{{50, 60}}, {{0, 100}}, 100, 0, "Z[0,100)", false},
      {{{0, 10}}, {{0, 100}}, 100, 0, "L[0,10)Z[10,100)", false},
      // A gap that straddles the end of the remote source.
      {{{0, 10}, {60, 70}}, {}, 80, 30, "L[0,10)R[10,30)Z[30,60)L[60,70)Z[70,80)", true},
      // Ranges beyond the part's length are cut at it.
      {{{90, 150}}, {}, 100, 100, "R[0,90)L[90,100)", true},
      {{{120, 150}}, {}, 100, 0, "Z[0,100)", false},
      // A covered range inside a zero range ends where the zero range ends.
      {{{20, 40}}, {{10, 30}}, 50, 50, "R[0,10)Z[10,30)L[30,40)R[40,50)", true},
  };
  for (const auto& c : cases) {
    const auto plan = plan_segments(make(c.covered), make(c.zeros), c.length, c.remote);
    EXPECT_EQ(describe(plan), c.plan) << "length " << c.length << " remote " << c.remote;
    // In these rows the flag is true exactly when the plan contains an R segment; a remote size
    // above 0 is not enough if local data or zeros cover that part.
    EXPECT_EQ(plan.needs_remote, c.needs_remote) << c.plan;
  }
}

}  // namespace
}  // namespace kivnativeclient_core::random_write_stream
