/*
 * Checks what a filter text admits: routing between a common and an audit file, the longest match,
 * later duplicates, bare levels and rejected texts. Each passing text is parsed once, ASSERT_TRUE
 * stops the test if that failed, and enabled is then asked about single level and target pairs.
 */
#include "orv_kiv_sdk/common/log_filter.h"

#include <gtest/gtest.h>

namespace orv_kiv_sdk::common {
namespace {

using platform::log::Level;

// One record with the answer expected from each filter; false in both means the record reaches
// neither file.
struct FilterCase {
  Level level;
  std::string_view target;
  bool common;
  bool audit;
};

// The two filters the Java set-up builds at level info with the prefix "app".
TEST(LogFilterTest, RoutesRecordsOfTheJavaSetUp) {
  auto common = LogFilter::parse(
      "app.common=info,common=info,kivnativeclient_core=info,orv_kiv_sdk=info,kiv_sdk=info,"
      "dravik_kiv=info,orv_pel_sdk=info,audit=off,app.audit=off");
  auto audit = LogFilter::parse("app.audit=info,audit=info,app.common=off");
  ASSERT_TRUE(common);
  ASSERT_TRUE(audit);
  const FilterCase cases[] = {
      {Level::Info, "app.common", true, false},
      {Level::Debug, "app.common", false, false},
      {Level::Error, "kivnativeclient_core::read_stream", true, false},
      {Level::Warn, "orv_kiv_sdk::auth", true, false},
      {Level::Info, "app.audit", false, true},
      {Level::Info, "audit", false, true},
      {Level::Info, "common", true, false},
      {Level::Error, "kivnativeclient_jni::native_logging", false, false},
      {Level::Error, "unrelated", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common->enabled(c.level, c.target), c.common) << c.target;
    EXPECT_EQ(audit->enabled(c.level, c.target), c.audit) << c.target;
  }
}

TEST(LogFilterTest, LongestTargetWinsAndLaterDuplicateOverrides) {
  // Spaces around a directive and the empty pieces after the last commas are ignored. a::b::d
  // takes a::b=trace, while a::z falls back to a=error, which refuses Warn.
  auto filter = LogFilter::parse("a=error, a::b=trace ,a::b::c=off,x=info,x=debug,,");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::Trace, "a::b::d"));
  EXPECT_FALSE(filter->enabled(Level::Error, "a::b::c"));
  EXPECT_FALSE(filter->enabled(Level::Warn, "a::z"));
  EXPECT_TRUE(filter->enabled(Level::Debug, "x"));
}

TEST(LogFilterTest, BareLevelAppliesEverywhere) {
  // The bare level decides wherever no longer target matches, in either letter case; noisy=off is
  // longer and wins for noisy::x.
  auto filter = LogFilter::parse("WARN,noisy=off");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::Warn, "anything"));
  EXPECT_FALSE(filter->enabled(Level::Info, "anything"));
  EXPECT_FALSE(filter->enabled(Level::Error, "noisy::x"));
}

TEST(LogFilterTest, BadDirectivesFail) {
  // An unknown level, a missing level and a missing target.
  for (std::string_view text : {"a=loud", "a=", "=info"}) {
    EXPECT_FALSE(LogFilter::parse(text)) << text;
  }
  EXPECT_EQ(LogFilter::parse("a=loud").error(), "invalid level 'loud' in directive 'a=loud'");
}

}  // namespace
}  // namespace orv_kiv_sdk::common
