/*
 * Checks the delay against fixed values, without sleeping.
 */
#include "kivnativeclient_core/common/backoff.h"

#include <gtest/gtest.h>

namespace kivnativeclient_core::common {
namespace {

TEST(BackoffTest, DoublesFromOneHundredMillisecondsUpToTenSeconds) {
  // Attempts 6 and 7 straddle the cap; 100 and UINT32_MAX exceed the width of a 64-bit shift.
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {0, 100},     {1, 200},      {6, 6400},           {7, 10'000},
      {31, 10'000}, {100, 10'000}, {UINT32_MAX, 10'000}};
  for (const auto& [attempt, ms] : cases) {
    EXPECT_EQ(backoff_delay(attempt), std::chrono::milliseconds(ms)) << attempt;
  }
}

}  // namespace
}  // namespace kivnativeclient_core::common
