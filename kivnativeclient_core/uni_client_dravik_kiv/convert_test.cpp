// The socket-free conversions of the internal-store adapter: answer headers,
// write-option refusals, the canned ACL, the part-copy range, listing entries,
// credentials and the SDK configuration of a set.
#include <gtest/gtest.h>

#include <limits>

#include "kivnativeclient_core/testing/error_text.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/convert.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/copy_range.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/credentials.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/listing_convert.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/sdk_setup.h"
#include "platform/time/rfc3339.h"

namespace kivnativeclient_core::uni_client_dravik_kiv {
namespace {

using test_support::message_of;

// Pins the accepted grammar at its edges: the largest 64-bit value parses and the next one is
// refused, as are a lone plus, a leading space and trailing letters.
TEST(DravikConvertTest, Crc64HeaderIsStrict) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> value;  // none: refused
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 0u},
                                         {"", 0u},
                                         {"+42", 42u},
                                         {"18446744073709551615", 18446744073709551615u},
                                         {"18446744073709551616", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"+", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"0x1f", std::nullopt},
                                         {"12a", std::nullopt}}) {
    HeaderMap headers;
    // The header is set just when the row has text, so the first row tests a missing header and
    // the second an empty one; both must read as 0.
    if (c.text) headers[std::string(kCrc64Header)] = *c.text;
    auto read = crc64_of(headers);
    if (c.value) {
      ASSERT_TRUE(read) << *c.text;
      EXPECT_EQ(*read, *c.value);
    } else {
      ASSERT_FALSE(read) << *c.text;
      // The error quotes the header text as received, including a plus or space, because the
      // parser formats the original string and not the stripped digits.
      EXPECT_EQ(message_of(read.error()),
                "parse x-kiv-hash-crc64ecma with input " + *c.text + " failed");
    }
  }
}

TEST(DravikConvertTest, HeaderDatesAreRfc2822) {
  // The epoch equals a value-initialized UtcTime, so this also shows that a date at time zero is a
  // present value and not the same as no date.
  EXPECT_EQ(*header_date({{"expires", "Thu, 01 Jan 1970 00:00:00 GMT"}}, "expires"), UtcTime{});
  EXPECT_FALSE(*header_date({{"expires", ""}}, "expires"));
  EXPECT_FALSE(*header_date({}, "expires"));
  // ISO 8601 text is a valid date in another format; it must fail and not be taken as absent.
  auto iso = header_date({{"expires", "1970-01-01T00:00:00Z"}}, "expires");
  ASSERT_FALSE(iso);
  EXPECT_EQ(message_of(iso.error()), "parse date time error with input 1970-01-01T00:00:00Z");
}

// Rows differ in case, spacing and emptiness to show that the class must match "STANDARD" exactly.
// The "IA" row also sets encryption and still expects the storage_class message, which fixes the
// order of the two checks.
TEST(DravikConvertTest, WriteOptionsRefuseClassThenEncryption) {
  struct Case {
    std::optional<std::string> storage_class;
    bool sse;
    const char* message;  // null: accepted
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, false, nullptr},
           {"STANDARD", false, nullptr},
           {"standard", false,
            "put_object_from_file::storage_class is not supported for dravik_kiv client"},
           {" STANDARD", false,
            "put_object_from_file::storage_class is not supported for dravik_kiv client"},
           {"", false,
            "put_object_from_file::storage_class is not supported for dravik_kiv client"},
           {"IA", true,
            "put_object_from_file::storage_class is not supported for dravik_kiv client"},
           {std::nullopt, true,
            "put_object_from_file::sse is not supported for dravik_kiv client"}}) {
    WriteOptions options;
    options.storage_class = c.storage_class;
    // An empty SseKiv is enough: the check looks at whether an encryption choice is present, not
    // at its contents.
    if (c.sse) options.sse = SseKiv{};
    auto checked = check_write_options("put_object_from_file", options);
    if (c.message == nullptr) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(message_of(checked.error()), c.message);
    }
  }
}

TEST(DravikConvertTest, CannedAclIsTrimmedAndChecked) {
  // Lists the accepted names in the order canned_acl_texts gives them, so adding or reordering a
  // name there changes this text.
  const std::string refused =
      "canned_acl must be one of: private, public-read, public-read-write, authenticated-read, "
      "bucket-owner-read, bucket-owner-full-control, bucket-owner-entrusted";
  struct Case {
    std::optional<std::string> acl;
    std::optional<std::string> header;  // sent "x-kiv-acl"
    bool ok;
  };
  // Surrounding spaces are forgiven but letter case is not: " public-read " is sent as
  // "public-read", while "Public-Read" is refused.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, true},
                                         {"   ", std::nullopt, true},
                                         {" public-read ", "public-read", true},
                                         {"bucket-owner-entrusted", "bucket-owner-entrusted", true},
                                         {"Public-Read", std::nullopt, false}}) {
    // Starting with an old value makes an accepted ACL prove that it overwrites; an insert that
    // kept the existing entry would leave "old" and fail.
    std::map<std::string, std::string> headers{{"x-kiv-acl", "old"}};
    // Rows that should send nothing start from an empty map instead, so finding it empty
    // afterwards proves that no header was added.
    if (!c.header && c.ok) headers.clear();
    auto applied = apply_canned_acl(headers, c.acl);
    EXPECT_EQ(applied.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(message_of(applied.error()), refused);
      continue;
    }
    if (c.header) {
      EXPECT_EQ(headers.at("x-kiv-acl"), *c.header);
    } else {
      EXPECT_TRUE(headers.empty());
    }
  }
}

// Covers the accepted spellings, each refusal with its exact text, and the arithmetic at the top
// of the 64-bit range.
TEST(DravikConvertTest, CopyRangeParsesAndRefuses) {
  struct Case {
    std::string text;
    std::uint64_t start;
    std::uint64_t length;
    const char* message;  // null: parsed
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The end is inclusive, so 0-99 has length 99 - 0 + 1 = 100 and 5-5 has length 1. Starting at 1
  // and ending at the maximum gives exactly the maximum, the longest range that still fits.
  // "bytes=-100" is no suffix range here: the dash comes first, so the start piece is empty and
  // fails. In "bytes=+-9" the start piece is a plus with no digits, which gives the invalid digit
  // text and not the empty string one.
  const std::vector<Case> cases = {
      {"bytes=0-99", 0, 100, nullptr},
      {"0-99", 0, 100, nullptr},
      {"bytes=5-5", 5, 1, nullptr},
      {"bytes=+0-+99", 0, 100, nullptr},
      {"bytes=1-18446744073709551615", 1, kMax, nullptr},
      {"Bytes=0-99", 0, 0,
       "parse start_offset with input Bytes=0 failed, invalid digit found in string"},
      {"bytes=-100", 0, 0,
       "parse start_offset with input  failed, cannot parse integer from empty string"},
      {"bytes=100-", 0, 0,
       "parse end_offset with input  failed, cannot parse integer from empty string"},
      {"bytes= 0-9", 0, 0,
       "parse start_offset with input  0 failed, invalid digit found in string"},
      {"bytes=+-9", 0, 0, "parse start_offset with input + failed, invalid digit found in string"},
      {"bytes=0-18446744073709551616", 0, 0,
       "parse end_offset with input 18446744073709551616 failed, number too large to fit in target "
       "type"},
      {"bytes=1-2-3", 0, 0,
       "upload_part_copy::copy_source_range must be in format bytes=start-end"},
      {"bytes=10", 0, 0, "upload_part_copy::copy_source_range must be in format bytes=start-end"},
      {"bytes=", 0, 0, "upload_part_copy::copy_source_range must be in format bytes=start-end"},
      {"bytes=99-0", 0, 0, "upload_part_copy::end_offset must be greater than start_offset"},
      // The whole 64-bit range has a length that does not fit: refused, never wrapped to 0.
      {"bytes=0-18446744073709551615", 0, 0,
       "upload_part_copy::copy_source_range bytes=0-18446744073709551615 is too large, its length "
       "exceeds 18446744073709551615 bytes"},
  };
  for (const auto& c : cases) {
    auto range = parse_copy_range(c.text);
    // Start and length are compared for parsed rows; the zeros in refused rows are placeholders.
    if (c.message == nullptr) {
      ASSERT_TRUE(range) << c.text << ": " << message_of(range.error());
      EXPECT_EQ(range->start, c.start) << c.text;
      EXPECT_EQ(range->length, c.length) << c.text;
    } else {
      ASSERT_FALSE(range) << c.text;
      EXPECT_EQ(message_of(range.error()), c.message);
    }
  }
}

// Listing checksums are read more leniently than the single-object header: malformed text gives 0
// or none here, where crc64_of would return an error. Dates stay strict.
TEST(DravikListingConvertTest, ObjectsCarryTheBucketAndLenientChecksums) {
  std::vector<kiv_sdk::ListedObject> entries(3);
  // 08:00 at offset +0800 is midnight UTC, which the last_modified check below expects, so the
  // zone offset has to be applied.
  entries[0] = {.key = "a",
                .last_modified = "Mon, 01 Jan 2024 08:00:00 +0800",
                .etag = "e1",
                .size = 5,
                .storage_class = "IA",
                .hash_crc64ecma = "+42",
                .meta = {{"k", "v"}},
                .hash_crc32c = "7"};
  // Each field is unusable in its own way: an empty date, a lowercase class, a CRC-64 that is not
  // a number, and a CRC-32C of 2^32, one more than 32 bits can hold.
  entries[1] = {.key = "b",
                .last_modified = "",
                .storage_class = "ia",
                .hash_crc64ecma = "x1",
                .hash_crc32c = "4294967296"};
  // Leaves nearly everything unset, so the shared loop below shows that missing fields and
  // malformed ones convert to the same values.
  entries[2] = {.key = "c", .hash_crc64ecma = ""};
  auto objects = convert_listed_object(entries, "bk");
  ASSERT_TRUE(objects) << message_of(objects.error());
  ASSERT_EQ(objects->size(), 3u);
  const UniObject& first = (*objects)[0];
  EXPECT_EQ(first.bucket, "bk");
  EXPECT_EQ(first.key, "a");
  EXPECT_EQ(first.etag, "e1");
  EXPECT_EQ(first.size, 5);
  EXPECT_EQ(first.crc64, 42u);
  EXPECT_EQ(first.crc32c, 7u);
  EXPECT_EQ(first.storage_class, orv_kiv_sdk::StorageClass::Ia);
  EXPECT_EQ(first.last_modified, *platform::time::parse_rfc3339("2024-01-01T00:00:00Z"));
  EXPECT_EQ(first.meta.meta, (TextMap{{"k", "v"}}));
  // The listing entry supplies neither an object type nor a content type, so both must stay empty.
  EXPECT_TRUE(first.object_type.empty() && first.meta.content_type.empty());
  EXPECT_FALSE(first.is_dir);
  for (std::size_t i : {1u, 2u}) {
    const UniObject& other = (*objects)[i];
    EXPECT_EQ(other.bucket, "bk");
    EXPECT_EQ(other.crc64, 0u);
    EXPECT_FALSE(other.crc32c);
    EXPECT_FALSE(other.storage_class);
    EXPECT_FALSE(other.last_modified);
  }

  // Entry 0 is still good and entry 1 now has an ISO date: one unreadable date fails the whole
  // conversion, with no partial list returned.
  entries[1].last_modified = "2024-01-01T00:00:00Z";
  auto bad = convert_listed_object(entries, "bk");
  ASSERT_FALSE(bad);
  EXPECT_EQ(message_of(bad.error()), "parse date time error with input 2024-01-01T00:00:00Z");
}

// Versions and delete markers go through their own converters but keep the same date rules as
// objects.
TEST(DravikListingConvertTest, VersionsAndDeleteMarkers) {
  std::vector<kiv_sdk::ListedObjectVersion> versions(1);
  versions[0] = {.key = "a",
                 .last_modified = "Mon, 01 Jan 2024 00:00:00 GMT",
                 .etag = "e",
                 .is_latest = true,
                 .size = 3,
                 .storage_class = "STANDARD",
                 .version_id = "v1",
                 .hash_crc64ecma = "9",
                 .meta = {{"m", "1"}}};
  auto converted = convert_listed_version(versions, "bk");
  ASSERT_TRUE(converted);
  const UniObjectVersion& v = converted->front();
  EXPECT_EQ(v.bucket, "bk");
  EXPECT_EQ(v.version_id, "v1");
  EXPECT_EQ(v.crc64, 9u);
  // The entry sets no CRC-32C, so none may appear even though a CRC-64 was read.
  EXPECT_FALSE(v.crc32c);
  EXPECT_TRUE(v.is_latest);
  EXPECT_EQ(v.storage_class, orv_kiv_sdk::StorageClass::Standard);
  EXPECT_EQ(v.meta.meta, (TextMap{{"m", "1"}}));
  EXPECT_TRUE(v.last_modified);

  std::vector<kiv_sdk::ListedDeleteMarker> markers(2);
  // A marker without a date is valid; the second marker's "yesterday" is what makes the first call
  // fail.
  markers[0] = {.key = "d", .last_modified = std::nullopt, .is_latest = true, .version_id = "v2"};
  markers[1] = {.key = "e", .last_modified = "yesterday"};
  auto failed = convert_delete_marker(markers, "bk");
  ASSERT_FALSE(failed);
  EXPECT_EQ(message_of(failed.error()), "parse date time error with input yesterday");
  // Dropping the bad marker and converting again shows that the absent date was not the cause of
  // the failure.
  markers.pop_back();
  auto marker = convert_delete_marker(markers, "bk");
  ASSERT_TRUE(marker);
  // Comparing whole records also covers the fields that the checks above would leave out.
  EXPECT_EQ(marker->front(), (UniDeleteMarker{.bucket = "bk",
                                              .key = "d",
                                              .version_id = "v2",
                                              .last_modified = std::nullopt,
                                              .is_latest = true}));
}

// Runs each key set through check_credentials and then sdk_auth_of, so the rows fix both which
// sets are refused and which SDK kind the accepted ones become.
TEST(DravikCredentialsTest, ChecksAndSdkForms) {
  using Kind = kiv_sdk::CredentialSource::Kind;
  struct Case {
    std::string secret;
    std::optional<std::string> token;
    std::optional<Kind> kind;  // none: refused
    std::string sent_token;
  };
  // A token of spaces, or of the ideographic space U+3000, counts as absent, so it does not demand
  // a secret. A real token is sent with its spaces intact, as " tok " shows. The secret is not
  // trimmed: three spaces count as a secret and satisfy the token's requirement.
  for (const auto& c : std::vector<Case>{{"", std::nullopt, Kind::AccessKeyOnly, ""},
                                         {"", "   ", Kind::AccessKeyOnly, ""},
                                         {"", "\u3000", Kind::AccessKeyOnly, ""},
                                         {"sk", std::nullopt, Kind::AccessKey, ""},
                                         {"sk", " tok ", Kind::SecurityToken, " tok "},
                                         {"   ", "tok", Kind::SecurityToken, "tok"},
                                         {"", "tok", std::nullopt, ""}}) {
    auto checked = check_credentials("ak", c.secret, c.token);
    if (!c.kind) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(message_of(checked.error()),
                "security_token requires secret_key for DravikKiv client");
      continue;
    }
    ASSERT_TRUE(checked);
    const auto auth = sdk_auth_of(std::make_shared<const DravikKivCredentials>(*checked));
    EXPECT_EQ(auth.credentials.kind, *c.kind);
    EXPECT_EQ(auth.credentials.access_key, "ak");
    EXPECT_EQ(auth.credentials.security_token, c.sent_token);
    // Key credentials must leave the identity-token fields at their defaults, since SdkAuth
    // carries both forms.
    EXPECT_EQ(auth.jor_mode, 0);
    EXPECT_FALSE(auth.token_provider);
  }
  // The other form of snapshot: no keys at all, but a mode, a service name and a token provider.
  // The mode is the enum's numeric value, so renumbering JorMode would break this check.
  const auto jor = sdk_auth_of(JorSetting{"svc", "tok", JorMode::ToAkSk});
  EXPECT_EQ(jor.credentials.kind, Kind::None);
  EXPECT_EQ(jor.jor_mode, 2);
  EXPECT_EQ(jor.user_service_name, "svc");
  EXPECT_TRUE(jor.token_provider);
  // Without a token no provider is created, even though the mode and service name are set.
  EXPECT_FALSE(sdk_auth_of(JorSetting{"svc", std::nullopt, JorMode::Acp}).token_provider);
}

TEST(DravikSdkSetupTest, EndpointForms) {
  struct Case {
    std::string endpoint;
    std::string scheme;
    std::string host;
  };
  for (const auto& c : std::vector<Case>{{"https://h.example", "https", "h.example"},
                                         {"http://127.0.0.1:80", "http", "127.0.0.1:80"},
                                         {"HTTPS://h", "http", "HTTPS://h"},
                                         {"h:9", "http", "h:9"},
                                         {"https://", "https", ""}}) {
    // A new configuration for each row keeps one row's scheme or host from satisfying the next.
    kiv_sdk::config::ClientConfig config;
    ASSERT_TRUE(apply_endpoint(config, FixedEndpoint{"r", c.endpoint}));
    EXPECT_EQ(config.scheme, c.scheme) << c.endpoint;
    EXPECT_EQ(config.endpoint, c.host) << c.endpoint;
    EXPECT_EQ(config.region, "r");
  }
  // This configuration is shared by the remaining steps, so each call is applied on top of what
  // the earlier ones left.
  kiv_sdk::config::ClientConfig config;
  auto none = apply_endpoint(config, FixedEndpoint{"r", std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(message_of(none.error()), "endpoint is None");

  // An empty qsn falls back to the SDK's default service identifier, and an unset cluster becomes
  // "default".
  ASSERT_TRUE(apply_endpoint(config, Discovery{.qsn = "", .idc = "i", .use_qel = true}));
  EXPECT_EQ(config.service_identifier, kiv_sdk::config::kDefaultServiceIdentifier);
  EXPECT_EQ(config.idc, "i");
  EXPECT_EQ(config.cluster, "default");
  EXPECT_TRUE(config.use_qel);
  // Applying discovery again replaces the identifier and cluster set just above, which shows that
  // they are not kept once filled.
  ASSERT_TRUE(
      apply_endpoint(config, Discovery{.qsn = "q", .cluster = "c", .address_family = "v6"}));
  EXPECT_EQ(config.service_identifier, "q");
  EXPECT_EQ(config.cluster, "c");
  EXPECT_EQ(config.address_family, "v6");
  // Neither the failed fixed endpoint nor discovery may leave a host behind.
  EXPECT_TRUE(config.endpoint.empty());
}

TEST(DravikSdkSetupTest, SetSettingsFillTheConfiguration) {
  // Zero is given for nearly every number because its meaning differs by field: connect timeout,
  // connection count and idle time fall back to defaults, the retry count stays 0, and the server
  // timeout becomes none.
  SetSettings settings{.server_timeout_secs = 0,
                       .endpoint = FixedEndpoint{"r", "e:1"},
                       .user_agent_product = std::pair<std::string, std::string>{"p", "9"},
                       .max_retry_count = 0,
                       .connection_timeout_ms = 0,
                       .request_timeout_ms = 7,
                       .max_connections = 0,
                       .idle_connection_time_ms = 0,
                       .enable_crc = false,
                       .enable_verify_ssl = false};
  auto config = bucket_config(settings, SdkAuth{.user_service_name = "svc", .jor_mode = 1});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->connect_timeout_ms, 10'000u);  // zero keeps the SDK default
  // A nonzero value passes through unchanged, however small.
  EXPECT_EQ(config->request_timeout_ms, 7u);
  EXPECT_EQ(config->max_connections, 1024u);
  EXPECT_EQ(config->idle_connection_time_ms, 60'000u);
  // Zero is taken literally here and asks for no retries; treating it like the timeouts would turn
  // retries back on.
  EXPECT_EQ(config->max_retry_count, 0u);
  EXPECT_FALSE(config->enable_crc);
  EXPECT_FALSE(config->enable_verify_ssl);
  EXPECT_FALSE(config->server_timeout_secs);
  EXPECT_EQ(config->user_service_name, "svc");
  // The mode from SdkAuth arrives under another name in the SDK configuration.
  EXPECT_EQ(config->identity_token_mode, 1);
  EXPECT_EQ(config->user_agent_extras, (std::map<std::string, std::string>{{"p", "9"}}));
  // user_agent writes its text into the configuration it is given, so it has to run before
  // user_agent_text is read. The product pair appears at the end as "(p/9)".
  kiv_sdk::config::user_agent(*config);
  EXPECT_EQ(config->user_agent_text,
            "dravik-kiv-sdk/0.1.29 (linux/x86_64) -- dravik_kiv/nativeclient/1.1.21(p/9)");

  // Reuses the settings with one change, so the 30 seconds can come from nothing else; the default
  // SdkAuth shows that no credentials are needed to build a configuration.
  settings.server_timeout_secs = 30;
  EXPECT_EQ(bucket_config(settings, {})->server_timeout_secs, 30u);
}

}  // namespace
}  // namespace kivnativeclient_core::uni_client_dravik_kiv
