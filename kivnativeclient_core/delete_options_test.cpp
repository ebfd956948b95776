/*
 * Checks the option rules with a table of range cases and with code sets compared per backend.
 * Each table row holds three inputs followed by the three values expected after normalize.
 */
#include "kivnativeclient_core/delete_options.h"

#include <gtest/gtest.h>

#include <limits>

namespace kivnativeclient_core {
namespace {

struct RangeCase {
  std::int64_t batch_size;
  std::int64_t list_max_keys;
  std::int64_t retry_count;
  std::int64_t want_batch_size;
  std::int64_t want_list_max_keys;
  std::int64_t want_retry_count;
};

TEST(DeleteOptionsRules, CallerValuesAreBroughtIntoRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The rows sit on and just past the limits: a page of 1000 is kept while 1001 falls back to
  // 1000, and a batch of 5000 is capped while 0 and -3 become 100.
  const RangeCase cases[] = {
      {50, 500, 2, 50, 500, 2},       {1, 1, 0, 1, 1, 0},
      {1000, 1000, 9, 1000, 1000, 9}, {5000, 1001, kMax, 1000, 1000, kMax - 1},
      {0, 0, -5, 100, 1000, -5},      {-3, -1, kMax - 1, 100, 1000, kMax - 1},
  };
  for (const auto& c : cases) {
    DeleteOptions given;
    given.delete_all_batch_size = c.batch_size;
    given.delete_list_max_keys = c.list_max_keys;
    given.native_retry_count = c.retry_count;
    // A negative interval and a made-up code show that normalize passes both fields through
    // without checking them.
    given.retry_interval_millis = -7;
    given.set_retryable_codes({"X"});
    const DeleteOptions got = delete_options::normalize(given);
    EXPECT_EQ(got.delete_all_batch_size, c.want_batch_size) << c.batch_size;
    EXPECT_EQ(got.delete_list_max_keys, c.want_list_max_keys) << c.list_max_keys;
    EXPECT_EQ(got.native_retry_count, c.want_retry_count) << c.retry_count;
    EXPECT_EQ(got.retry_interval_millis, -7);
    EXPECT_EQ(got.native_retryable_codes, std::set<std::string>{"X"});
  }
}

TEST(DeleteOptionsRules, InternalBackendComparesStatusTexts) {
  const DeleteOptions defaults = DeleteOptions::default_value();
  // "SlowDown" has no translation, so it survives beside the status texts.
  EXPECT_EQ(delete_options::retryable_codes_for_backend(defaults, BackendType::DravikKiv),
            (std::set<std::string>{"429", "500", "503", "SlowDown"}));
  for (auto backend : {BackendType::OrvaneKiv, BackendType::OrvanePel}) {
    EXPECT_EQ(delete_options::retryable_codes_for_backend(defaults, backend),
              defaults.native_retryable_codes);
  }
  DeleteOptions custom;
  // "ExceedBucketQPSLimit" becomes "429", while "503", already a status text, and the unknown
  // "Other" pass through.
  custom.set_retryable_codes({"ExceedBucketQPSLimit", "Other", "503"});
  EXPECT_EQ(delete_options::retryable_codes_for_backend(custom, BackendType::DravikKiv),
            (std::set<std::string>{"429", "503", "Other"}));
}

}  // namespace
}  // namespace kivnativeclient_core
