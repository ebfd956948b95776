/*
 * Checks that converting durations and adding them to instants stops at the limits of the target
 * type instead of wrapping. The tests go up in layers: saturating_cast alone, then saturating_add
 * on instants, then deadline_after on the running monotonic clock. Expected values are derived
 * from the limits of the 64-bit count, with rows right at a limit and one step past it.
 */
#include "platform/time/saturating.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace platform::time {
namespace {

using namespace std::chrono;

constexpr std::int64_t kLongMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLongMin = std::numeric_limits<std::int64_t>::min();
// 9'223'372'036'854'775'807 ns, about 292 years, so kLastExactMs comes to 9'223'372'036'854 and
// leaves 775'807 ns over.
constexpr std::int64_t kNanosMax = nanoseconds::max().count();
// The last millisecond count whose nanoseconds still fit in 64 bits.
constexpr std::int64_t kLastExactMs = kNanosMax / 1'000'000;

TEST(SaturatingTest, MillisecondsToClockNanoseconds) {
  struct Case {
    std::string name;
    std::int64_t ms;
    std::int64_t ns;
  };
  const std::vector<Case> cases = {
      {"zero", 0, 0},
      {"one", 1, 1'000'000},
      {"a day", 86'400'000, 86'400'000'000'000},
      {"the last exact count", kLastExactMs, kLastExactMs * 1'000'000},
      {"one past it", kLastExactMs + 1, kNanosMax},
      {"2^62", std::int64_t{1} << 62, kNanosMax},
      {"Long.MAX", kLongMax, kNanosMax},
      {"minus one", -1, -1'000'000},
      {"Long.MIN", kLongMin, nanoseconds::min().count()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saturating_cast<nanoseconds>(milliseconds(c.ms)).count(), c.ns);
    // Holds the steady clock's own duration to the same result; with a coarser tick the clamped
    // rows would differ.
    EXPECT_EQ(saturating_cast<steady_clock::duration>(milliseconds(c.ms)),
              saturating_cast<nanoseconds>(milliseconds(c.ms)));
  }
}

TEST(SaturatingTest, OtherUnitsAndUnsignedCounts) {
  // Coarser units truncate toward zero, as duration_cast does.
  EXPECT_EQ(saturating_cast<milliseconds>(nanoseconds(-1'500'000)), milliseconds(-1));
  EXPECT_EQ(saturating_cast<milliseconds>(nanoseconds::max()), milliseconds(kLastExactMs));
  // 9'223'372'036 whole seconds still fit; one more is past the limit and clamps.
  EXPECT_EQ(saturating_cast<nanoseconds>(seconds(kNanosMax / 1'000'000'000)),
            nanoseconds(kNanosMax / 1'000'000'000 * 1'000'000'000));
  EXPECT_EQ(saturating_cast<nanoseconds>(seconds(kNanosMax / 1'000'000'000 + 1)),
            nanoseconds::max());
  EXPECT_EQ(saturating_cast<nanoseconds>(hours(kLongMax)), nanoseconds::max());
  // Unsigned settings beyond the signed range stay at the top, never wrap negative.
  using UnsignedMs = duration<std::uint64_t, std::milli>;
  EXPECT_EQ(saturating_cast<milliseconds>(UnsignedMs(std::numeric_limits<std::uint64_t>::max())),
            milliseconds::max());
  // 2^63 is one more than the signed maximum; a plain conversion to a signed count would give the
  // lowest value.
  EXPECT_EQ(saturating_cast<milliseconds>(UnsignedMs(std::uint64_t{1} << 63)), milliseconds::max());
  EXPECT_EQ(saturating_cast<milliseconds>(UnsignedMs(42)), milliseconds(42));
  // An unsigned target has zero as its lower limit, so -5 clamps to 0 and does not become
  // 4'294'967'291.
  EXPECT_EQ(saturating_cast<std::chrono::duration<std::uint32_t>>(seconds(-5)).count(), 0u);
}

TEST(SaturatingTest, InstantsStopAtTheClocksEnds) {
  using Instant = steady_clock::time_point;
  const Instant now = steady_clock::now();
  struct Case {
    std::string name;
    Instant from;
    nanoseconds by;  // after saturating_cast from `ms` when `ms` is set
    std::optional<std::int64_t> ms;
    Instant expected;
  };
  // With now at or after the clock's epoch, adding the clamped minimum stays in range, so the
  // "Long.MIN ms from later" row expects an exact sum and not Instant::min().
  const std::vector<Case> cases = {
      {"zero", now, {}, 0, now},
      {"one ms", now, {}, 1, now + milliseconds(1)},
      {"the last exact count", Instant{}, {}, kLastExactMs, Instant{} + milliseconds(kLastExactMs)},
      {"2^62 ms", now, {}, std::int64_t{1} << 62, Instant::max()},
      {"Long.MAX ms", now, {}, kLongMax, Instant::max()},
      {"Long.MIN ms", Instant{}, {}, kLongMin, Instant::min()},
      {"Long.MIN ms from later", now, {}, kLongMin, now + nanoseconds::min()},
      // The duration fits, the sum does not.
      {"the longest nanoseconds", now, nanoseconds::max(), std::nullopt, Instant::max()},
      {"past the last instant", Instant::max(), nanoseconds(1), std::nullopt, Instant::max()},
      {"before the first instant", Instant::min(), nanoseconds(-1), std::nullopt, Instant::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A set ms goes in as milliseconds and so passes through the cast's clamp before the addition;
    // by is already in nanoseconds and tests the clamp on the sum alone.
    const Instant got =
        c.ms ? saturating_add(c.from, milliseconds(*c.ms)) : saturating_add(c.from, c.by);
    EXPECT_EQ(got, c.expected);
  }
  // The wall clock saturates the same way.
  EXPECT_EQ(saturating_add(system_clock::now(), seconds(kLongMax)),
            system_clock::time_point::max());
}

// Runs against the live clock, so the starting instant is taken first and serves as a lower bound.
TEST(SaturatingTest, AHugeDeadlineLiesInTheFuture) {
  const auto before = monotonic_now();
  for (const std::int64_t ms : {kLastExactMs + 1, std::int64_t{1} << 62, kLongMax}) {
    EXPECT_EQ(deadline_after(milliseconds(ms)), MonotonicTime::max()) << ms;
  }
  EXPECT_GE(deadline_after(milliseconds(0)), before);
  // The longest exact count is about 292 years, so a bound of 200 years holds with a wide margin,
  // whether or not the sum is clamped.
  EXPECT_GT(deadline_after(milliseconds(kLastExactMs)), before + hours(24 * 365 * 200));
}

}  // namespace
}  // namespace platform::time
