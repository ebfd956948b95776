/*
 * Checks the settings code from raw property maps to parsed values, error texts, names and
 * directives. Each test builds its own input, so neither a JVM nor a given test order is needed.
 * Property names are spelled out as literals, so a changed level, number or flag name shows up as
 * a failure.
 */
#include "kivnativeclient_jni/native_logging/log_settings.h"

#include <gtest/gtest.h>

namespace kivnativeclient_jni::native_logging {
namespace {

TEST(LogSettingsTest, DefaultsWhenNothingIsSetOrValuesAreBlank) {
  // The second map holds properties that are present but blank; they must give the same defaults
  // as an empty map.
  for (const PropertyValues& values :
       {PropertyValues{}, PropertyValues{{"kiv.log.directory", "  "}, {"kiv.log.level", ""}}}) {
    auto settings = read_settings(values);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->level, LogLevel::Warn);
    EXPECT_FALSE(settings->directory);
    EXPECT_EQ(settings->file_prefix, "kivnativeclient");
    EXPECT_EQ(settings->max_file_size, 31457280u);
    EXPECT_TRUE(settings->rotate_daily);
    EXPECT_EQ(settings->max_file_number, 30u);
  }
}

TEST(LogSettingsTest, LevelNames) {
  // "all" and "fAtAl" cover the aliases in mixed case, and " debug " covers trimming. "loud" is
  // unknown and must end at the same level as "warn".
  const std::pair<const char*, LogLevel> cases[] = {
      {"TRACE", LogLevel::Trace}, {"all", LogLevel::Trace},   {" debug ", LogLevel::Debug},
      {"Info", LogLevel::Info},   {"warn", LogLevel::Warn},   {"loud", LogLevel::Warn},
      {"fAtAl", LogLevel::Error}, {"ERROR", LogLevel::Error}, {"off", LogLevel::Off},
  };
  for (const auto& [value, level] : cases) {
    EXPECT_EQ(parse_log_level({{"kiv.log.level", value}}), level) << value;
  }
}

TEST(LogSettingsTest, NumbersFlagsAndTheirErrors) {
  // " +10 " is trimmed to "+10" and then loses its sign, giving 10. Zero is accepted for the file
  // number, though not for the size.
  auto ok = read_settings({{"kiv.log.max.file.size", " +10 "},
                           {"kiv.log.max.file.number", "0"},
                           {"kiv.log.rotate.daily", "FALSE"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->max_file_size, 10u);
  EXPECT_EQ(ok->max_file_number, 0u);
  EXPECT_FALSE(ok->rotate_daily);
  // Each map holds a single bad entry because read_settings returns only the first error. "-0"
  // fails for its sign although its value would be allowed.
  const std::pair<PropertyValues, const char*> bad[] = {
      {{{"kiv.log.max.file.size", "0"}}, "invalid kiv.log.max.file.size: expected an integer > 0"},
      {{{"kiv.log.max.file.size", "18446744073709551616"}},
       "invalid kiv.log.max.file.size: expected an integer > 0"},
      {{{"kiv.log.max.file.number", "-0"}},
       "invalid kiv.log.max.file.number: expected an integer >= 0"},
      {{{"kiv.log.max.file.number", "+"}},
       "invalid kiv.log.max.file.number: expected an integer >= 0"},
      {{{"kiv.log.rotate.daily", "yes"}}, "invalid kiv.log.rotate.daily: expected true or false"},
  };
  for (const auto& [values, message] : bad) {
    auto settings = read_settings(values);
    // This has to be an ASSERT: calling error() on a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(settings) << message;
    EXPECT_EQ(settings.error(), message);
  }
}

TEST(LogSettingsTest, PrefixesAndDirectives) {
  EXPECT_TRUE(is_valid_log_prefix("app.log-1_x"));
  for (const char* bad : {".", "..", "a b", "a/b", "é", ""}) EXPECT_FALSE(is_valid_log_prefix(bad));
  EXPECT_EQ(common_log_name("app"), "app.common");
  EXPECT_EQ(audit_log_name("app"), "app.audit");
  EXPECT_EQ(common_directives(LogLevel::Info, "app.audit"),
            "info,common=info,kivnativeclient_core=info,orv_kiv_sdk=info,kiv_sdk=info,"
            "dravik_kiv=info,orv_pel_sdk=info,audit=off,app.audit=off");
  EXPECT_EQ(audit_directives(LogLevel::Info, "app.common"), "info,audit=info,app.common=off");
}

}  // namespace
}  // namespace kivnativeclient_jni::native_logging
