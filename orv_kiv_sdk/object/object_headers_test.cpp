/*
 * Feeds lists of header names and values to the object header parser and checks the
 * HeadObjectOutput or the error that comes back. The tests go through parse(), which adds a fixed
 * request id and one metadata entry, so a case has to spell out only its headers. Expected times
 * are built with utc(), and message_of() reduces a result to its error text. The cases cover
 * defaults, one header per field, exact matching, time overflow, malformed input and the forms of
 * the restore header.
 */
#include "orv_kiv_sdk/object/object_headers.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace orv_kiv_sdk::object {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Adds the clock fields to the midnight that sys_days gives for the date, with no zone applied. An
// expected value for a header with an offset must therefore already be converted to UTC.
UtcTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return UtcTime(std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hh) +
                 std::chrono::minutes(mm) + std::chrono::seconds(ss));
}

// Takes the template overload, so the lookup runs through internal::first_header_value over the
// pairs. The request id and metadata do not come from the headers, which lets a test check that
// they pass through.
KivResult<HeadObjectOutput> parse(const Headers& headers) {
  return parse_object_headers(headers, RequestInfo{.request_id = "rid"}, {{"k", "v"}});
}

// Success gives an empty string, so an expected message of "" means that the parse must succeed. A
// failure has to hold a client error, because its message is read directly.
std::string message_of(const KivResult<HeadObjectOutput>& result) {
  return result ? std::string() : result.error().client()->message;
}

// The two sizes default to -1, which keeps a missing header apart from a real size of 0. The hash
// and the tagging count default to 0, so for them a missing header and a sent 0 look the same.
TEST(ParseObjectHeadersTest, NoHeadersGiveTheDefaults) {
  const auto out = parse({});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->etag.empty());
  EXPECT_FALSE(out->last_modified.has_value());
  EXPECT_FALSE(out->last_modified_ns.has_value());
  EXPECT_EQ(out->hash_crc64ecma, 0u);
  EXPECT_EQ(out->content_length, -1);
  EXPECT_EQ(out->tagging_count, 0);
  EXPECT_EQ(out->symlink_target_size, -1);
  EXPECT_FALSE(out->delete_marker);
  EXPECT_FALSE(out->is_directory);
  EXPECT_FALSE(out->storage_class.has_value());
  EXPECT_FALSE(out->replication_status.has_value());
  EXPECT_FALSE(out->restore_info.has_value());
  EXPECT_EQ(out->request_info.request_id, "rid");
  EXPECT_EQ(out->meta.at("k"), "v");
}

TEST(ParseObjectHeadersTest, EveryFieldFromItsHeader) {
  // Several values are chosen for their form: a leading plus sign, blanks around a number, percent
  // escapes, a date with a zone offset and a negative count.
  const Headers headers = {
      {"etag", "\"abc\""},
      {"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"x-kiv-last-modified-ns", "1123456789"},
      {"x-kiv-delete-marker", "true"},
      {"x-kiv-server-side-encryption-customer-algorithm", "AES256"},
      {"x-kiv-version-id", "v1"},
      {"x-kiv-object-type", "Appendable"},
      {"x-kiv-hash-crc64ecma", "+18446744073709551615"},
      {"content-length", " 12 "},
      {"content-disposition", "attachment%3B%20filename%3Da.txt"},
      {"content-type", "text/plain"},
      {"expires", "Tue, 01 Jul 2003 10:52:37 +0200"},
      {"x-kiv-server-side-encryption", "kms"},
      {"x-kiv-storage-class", "INTELLIGENT_TIERING"},
      {"x-kiv-replication-status", "REPLICA"},
      {"x-kiv-tagging-count", "-2"},
      {"x-kiv-symlink-target-size", "7"},
      {"x-kiv-expiration", "expiry-date=\"x\""},
      {"x-kiv-directory", "true"},
      {"cache-control", "caf\xC3\xA9"},
  };
  const auto out = parse(headers);
  ASSERT_TRUE(out.has_value()) << message_of(out);
  // The quotes are part of the value and are kept.
  EXPECT_EQ(out->etag, "\"abc\"");
  EXPECT_EQ(out->last_modified, utc(1994, 11, 6, 8, 49, 37));
  // 1123456789 ns is 1 s and 123456789 ns, so the sum carries from second 37 into second 38.
  EXPECT_EQ(out->last_modified_ns,
            utc(1994, 11, 6, 8, 49, 38) + std::chrono::nanoseconds(123456789));
  EXPECT_TRUE(out->delete_marker);
  EXPECT_EQ(out->ssec_algorithm, "AES256");
  EXPECT_EQ(out->version_id, "v1");
  EXPECT_EQ(out->object_type, "Appendable");
  // The largest 64-bit value, so the hash must be read as unsigned; a signed parse would overflow.
  EXPECT_EQ(out->hash_crc64ecma, UINT64_MAX);
  EXPECT_EQ(out->content_length, 12);
  // The escapes are decoded: %3B to a semicolon, %20 to a space and %3D to an equals sign.
  EXPECT_EQ(out->content_disposition, "attachment; filename=a.txt");
  EXPECT_EQ(out->content_type, "text/plain");
  // 10:52:37 at +0200 is 08:52:37 in UTC.
  EXPECT_EQ(out->expires, utc(2003, 7, 1, 8, 52, 37));
  EXPECT_EQ(out->server_side_encryption, "kms");
  EXPECT_EQ(out->storage_class, StorageClass::IntelligentTiering);
  EXPECT_EQ(out->replication_status, ReplicationStatus::REPLICA);
  EXPECT_EQ(out->tagging_count, -2);
  EXPECT_EQ(out->symlink_target_size, 7);
  EXPECT_EQ(out->expiration, "expiry-date=\"x\"");
  EXPECT_TRUE(out->is_directory);
  // A value with a byte outside visible ASCII counts as absent.
  EXPECT_TRUE(out->cache_control.empty());
}

// Flags and enumerations are compared by case, and " true" with its leading blank is not true,
// although the same blank around a content length is accepted. An unknown value leaves the field
// at its default and does not fail the parse.
TEST(ParseObjectHeadersTest, FlagsAndEnumerationsAreExact) {
  const auto out = parse({{"x-kiv-delete-marker", "True"},
                          {"x-kiv-directory", " true"},
                          {"x-kiv-replication-status", "pending"},
                          {"x-kiv-storage-class", "standard"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->delete_marker);
  EXPECT_FALSE(out->is_directory);
  EXPECT_FALSE(out->replication_status.has_value());
  EXPECT_FALSE(out->storage_class.has_value());
}

// The nanosecond time exists only with a Last-Modified and only when the sum
// fits the time type; a count that would overflow leaves it absent.
TEST(ParseObjectHeadersTest, NanosecondsAreAddedWhenTheSumFits) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const UtcTime base = utc(1994, 11, 6, 8, 49, 37);
  // The nanoseconds left between the base time and the last one the type can hold. Adding exactly
  // this many gives UtcTime::max(), and one more no longer fits. The base lies after 1970, so the
  // subtraction cannot overflow.
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() -
                                               base.time_since_epoch().count());
  // A count of 0 gives no time, just as a missing Last-Modified does. The base is about 0.78e18 ns
  // after 1970, so 9000000000000000000 fits a signed 64-bit number by itself but the sum does not,
  // while 18446744073709551615 does not even fit alone. In the last two cases the type ends at
  // 23:47:16.85, so one added second fits and two do not.
  const struct {
    Headers headers;
    std::optional<UtcTime> expected;
  } cases[] = {
      {{{"x-kiv-last-modified-ns", "123456789"}}, std::nullopt},
      {{{"Last-Modified", date}, {"x-kiv-last-modified-ns", "0"}}, std::nullopt},
      {{{"Last-Modified", date}, {"x-kiv-last-modified-ns", std::to_string(room)}}, UtcTime::max()},
      {{{"Last-Modified", date}, {"x-kiv-last-modified-ns", std::to_string(room + 1)}},
       std::nullopt},
      {{{"Last-Modified", date}, {"x-kiv-last-modified-ns", "9000000000000000000"}}, std::nullopt},
      {{{"Last-Modified", date}, {"x-kiv-last-modified-ns", "18446744073709551615"}}, std::nullopt},
      // The last whole second the date parser accepts, 1.85 s before the end.
      {{{"Last-Modified", "Fri, 11 Apr 2262 23:47:15 GMT"},
        {"x-kiv-last-modified-ns", "1000000000"}},
       utc(2262, 4, 11, 23, 47, 16)},
      {{{"Last-Modified", "Fri, 11 Apr 2262 23:47:15 GMT"},
        {"x-kiv-last-modified-ns", "2000000000"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto out = parse(c.headers);
    ASSERT_TRUE(out.has_value()) << message_of(out);
    // The nanosecond header must stay last in each case, since back() uses it to label a failure.
    EXPECT_EQ(out->last_modified_ns, c.expected) << c.headers.back().second;
  }
}

TEST(ParseObjectHeadersTest, MalformedValuesFail) {
  // The row with an empty message is one that must parse: "-5" is accepted as a content length,
  // but refused for the unsigned hash. The other messages repeat the rejected input.
  const struct {
    Headers headers;
    std::string message;
    // Date failures carry an underlying cause, number failures do not.
    bool date_cause;
  } cases[] = {
      {{{"Content-Length", "12a"}}, "parse value error with input 12a", false},
      {{{"Content-Length", "-5"}}, "", false},
      {{{"x-kiv-hash-crc64ecma", "-5"}}, "parse value error with input -5", false},
      {{{"x-kiv-tagging-count", "+"}}, "parse value error with input +", false},
      {{{"x-kiv-last-modified-ns", "1.5"}}, "parse value error with input 1.5", false},
      {{{"Last-Modified", "yesterday"}}, "parse date time error with input yesterday", true},
      {{{"Expires", "2024-01-01"}}, "parse date time error with input 2024-01-01", true},
  };
  for (const auto& c : cases) {
    const auto out = parse(c.headers);
    EXPECT_EQ(message_of(out), c.message);
    // The error may be read only from a failed result, so the row that succeeds skips this check.
    if (!out) {
      EXPECT_EQ(out.error().client()->cause.has_value(), c.date_cause);
    }
  }
}

TEST(ParseObjectHeadersTest, RestoreForms) {
  const std::string running = R"(ongoing-request="true")";
  const std::string finished =
      R"(ongoing-request="false", expiry-date="Sun, 06 Nov 1994 08:49:37 GMT")";

  // Blanks around the restore value are ignored. With no expiry-days header sent, the day count
  // stays 0 while the date and tier are filled in.
  auto out = parse({{"x-kiv-restore", " " + running + " "},
                    {"x-kiv-restore-request-date", "Tue, 01 Jul 2003 10:52:37 +0200"},
                    {"x-kiv-restore-tier", "Expedited"}});
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->restore_info.has_value());
  EXPECT_TRUE(out->restore_info->ongoing_request);
  EXPECT_FALSE(out->restore_info->expiry_date.has_value());
  ASSERT_TRUE(out->restore_info->restore_param.has_value());
  EXPECT_EQ(out->restore_info->restore_param->request_date, utc(2003, 7, 1, 8, 52, 37));
  EXPECT_EQ(out->restore_info->restore_param->expiry_days, 0);
  EXPECT_EQ(out->restore_info->restore_param->tier, RestoreTier::Expedited);

  // An unknown tier is left absent and does not discard the day count beside it.
  out = parse({{"x-kiv-restore", running},
               {"x-kiv-restore-expiry-days", "3"},
               {"x-kiv-restore-tier", "fast"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->restore_info->restore_param->expiry_days, 3);
  EXPECT_FALSE(out->restore_info->restore_param->tier.has_value());

  // The finished form is also recognised behind other text, so a match need not begin at the start
  // of the value.
  for (const std::string& value : {finished, "x-kiv: " + finished}) {
    out = parse({{"x-kiv-restore", value}});
    ASSERT_TRUE(out.has_value()) << value;
    ASSERT_TRUE(out->restore_info.has_value());
    EXPECT_FALSE(out->restore_info->ongoing_request);
    EXPECT_EQ(out->restore_info->expiry_date, utc(1994, 11, 6, 8, 49, 37));
    EXPECT_FALSE(out->restore_info->restore_param.has_value());
  }

  // The value stops right after the opening quote of the date. The finished state is still
  // reported, only without an expiry date.
  out = parse({{"x-kiv-restore", R"(ongoing-request="false", expiry-date=")"}});
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->restore_info.has_value());
  EXPECT_FALSE(out->restore_info->expiry_date.has_value());

  // Text that does not match the expected form gives no restore information and no error: empty,
  // blank, unquoted, or with TRUE in capitals.
  for (const std::string value : {"", "   ", "ongoing-request=true", R"(ongoing-request="TRUE")"}) {
    out = parse({{"x-kiv-restore", value}});
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->restore_info.has_value()) << value;
  }

  // Once the restore value itself is recognised, a bad number or a bad quoted date inside the
  // restore data fails the whole parse.
  EXPECT_EQ(message_of(parse({{"x-kiv-restore", running}, {"x-kiv-restore-expiry-days", "x"}})),
            "parse value error with input x");
  EXPECT_EQ(
      message_of(parse({{"x-kiv-restore", R"(ongoing-request="false", expiry-date="soon")"}})),
      "parse date time error with input soon");
}

}  // namespace
}  // namespace orv_kiv_sdk::object
