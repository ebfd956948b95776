/*
 * Checks the functions that turn groups of input fields into the header or query map of a request.
 * Each test fills a field struct, passes it with a map to one setter, and then looks at the map
 * and, where the setter can fail, at the error message. The maps are ordered by name, so
 * ElementsAre lists the expected pairs in byte order of their names, not in the order in which the
 * setter writes them. Because it also matches the whole map, an extra header fails the test.
 */
#include "orv_kiv_sdk/internal/header_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orv_kiv_sdk::internal {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// Gives the empty text for success, so an empty message in the case tables below means that the
// call must succeed. A failure is read through client(), so this fits only results whose error is
// a client error.
std::string message_of(const KivResult<void>& result) {
  return result ? std::string() : result.error().client()->message;
}

// Adds the time of day to a calendar day with no zone involved, so the arguments are UTC and match
// the GMT texts expected below digit for digit.
UtcTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return UtcTime(std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hh) +
                 std::chrono::minutes(mm) + std::chrono::seconds(ss));
}

TEST(SetHttpHeadersTest, EntityHeadersAndContentLength) {
  HttpHeaderFields fields;
  fields.cache_control = "no-cache";
  fields.content_type = "text/plain";
  fields.content_language = "en";
  fields.content_encoding = "gzip";
  // The quotes, the space and the ASCII letters must come through unchanged, while each of the two
  // Chinese characters becomes three escaped UTF-8 bytes.
  fields.content_disposition = "attachment; filename=\"报告 a.txt\"";
  fields.expires = utc(1994, 11, 6, 8, 49, 37);

  RequestStringMap header;
  // Zero is a real length and gives "Content-Length: 0"; it must not be taken for an unset value.
  set_http_headers(header, fields, false, 0);
  EXPECT_THAT(header, ElementsAre(Pair("Cache-Control", "no-cache"),
                                  Pair("Content-Disposition",
                                       "attachment; filename=\"%E6%8A%A5%E5%91%8A a.txt\""),
                                  Pair("Content-Encoding", "gzip"), Pair("Content-Language", "en"),
                                  Pair("Content-Length", "0"), Pair("Content-Type", "text/plain"),
                                  Pair("Expires", "Sun, 06 Nov 1994 08:49:37 GMT")));

  RequestStringMap raw;
  // With true the disposition is sent exactly as the caller wrote it, and the length -1 writes no
  // Content-Length.
  set_http_headers(raw, fields, true, -1);
  EXPECT_EQ(raw.at("Content-Disposition"), fields.content_disposition);
  EXPECT_FALSE(raw.contains("Content-Length"));

  // Leaving the length argument off acts like a negative length, so empty fields produce no header
  // at all.
  RequestStringMap without_length_instance;
  set_http_headers(without_length_instance, HttpHeaderFields{}, false);
  EXPECT_THAT(without_length_instance, IsEmpty());
}

TEST(SetAclHeadersTest, CannedAclAndGrants) {
  AclFields fields;
  fields.acl = CannedAcl::BucketOwnerEntrusted;
  fields.grant_read = "id=1";
  RequestStringMap header;
  set_acl_headers(header, fields);
  // Only the two fields that were set show up; the grants left empty add no header.
  EXPECT_THAT(header, ElementsAre(Pair("x-kiv-acl", "bucket-owner-entrusted"),
                                  Pair("x-kiv-grant-read", "id=1")));
}

TEST(SetSseHeadersTest, AlgorithmsAreCaseSensitive) {
  struct Case {
    std::string sse;
    std::string key_id;
    std::string_view message;
    std::size_t headers;
  };
  // An empty algorithm succeeds and drops the key id, so its header count is 0. The key id is a
  // header of its own next to the algorithm, which is why "kms" alone counts 1 and "kms" with
  // "kid" counts 2.
  const Case cases[] = {
      {"", "kid", "", 0},       {"KMS", "", "invalid encryption-decryption algorithm", 0},
      {"kms", "", "", 1},       {"kms", "kid", "", 2},
      {"AES256", "kid", "", 2}, {"aes256", "", "invalid encryption-decryption algorithm", 0},
  };
  for (const auto& c : cases) {
    RequestStringMap header;
    EXPECT_EQ(message_of(set_sse_headers(header, SseFields{c.sse, c.key_id})), c.message) << c.sse;
    // The count is checked for failing rows too: a refused algorithm must leave the map untouched.
    EXPECT_EQ(header.size(), c.headers) << c.sse;
  }
}

TEST(SetSsecHeadersTest, ChecksInOrder) {
  struct Case {
    SsecFields fields;
    std::string_view sse;
    std::string_view message;
  };
  // The rows fix which check wins. An empty algorithm ends the call with success even though a key
  // and another encryption are given. In the third row both the conflict with server side
  // encryption and the missing key apply, and the conflict is reported.
  const Case cases[] = {
      {{"", "key", "md5"}, "AES256", ""},
      {{"AES128", "key", "md5"}, "", "invalid encryption-decryption algorithm"},
      {{"AES256", "", ""}, "AES256", "both ssec and server side encryption are set"},
      {{"AES256", "", "md5"}, "", "empty ssec key or ssec key md5"},
      {{"AES256", "key", ""}, "", "empty ssec key or ssec key md5"},
  };
  for (const auto& c : cases) {
    RequestStringMap header;
    EXPECT_EQ(message_of(set_ssec_headers(header, c.fields, c.sse)), c.message);
    // Holds for the succeeding first row as well, since without an algorithm the key and digest
    // are not sent.
    EXPECT_THAT(header, IsEmpty());
  }
  RequestStringMap header;
  ASSERT_TRUE(set_ssec_headers(header, {"AES256", "a2V5", "bWQ1"}, ""));
  EXPECT_THAT(header, ElementsAre(Pair("x-kiv-server-side-encryption-customer-algorithm", "AES256"),
                                  Pair("x-kiv-server-side-encryption-customer-key", "a2V5"),
                                  Pair("x-kiv-server-side-encryption-customer-key-md5", "bWQ1")));
}

TEST(SetStorageClassHeadersTest, ClassAndRedirect) {
  RequestStringMap header;
  set_storage_class_headers(header, {StorageClass::DeepColdArchive, "/elsewhere"});
  EXPECT_THAT(header, ElementsAre(Pair("x-kiv-storage-class", "DEEP_COLD_ARCHIVE"),
                                  Pair("x-kiv-website-redirect-location", "/elsewhere")));
}

TEST(SetIfConditionsTest, TextsAndDates) {
  IfConditionFields fields;
  fields.if_match = "e1";
  // A date field is written in the HTTP form with a two-digit day, so July 1 becomes "01 Jul".
  fields.if_unmodified_since = utc(2003, 7, 1, 8, 52, 37);
  RequestStringMap header;
  set_if_conditions(header, fields);
  EXPECT_THAT(header, ElementsAre(Pair("If-Match", "e1"),
                                  Pair("If-Unmodified-Since", "Tue, 01 Jul 2003 08:52:37 GMT")));
}

// This setter takes no flag for sending the disposition raw. 中 is E4 B8 AD in UTF-8 and becomes
// "%E4%B8%AD", while the space stays a space in the map.
TEST(SetResponseOverridesTest, DispositionAlwaysEncodesCjk) {
  ResponseOverrideFields fields;
  fields.response_content_disposition = "中 x";
  fields.response_content_type = "text/csv";
  fields.response_expires = utc(2024, 1, 2, 3, 4, 5);
  RequestStringMap query;
  set_response_overrides(query, fields);
  EXPECT_THAT(query, ElementsAre(Pair("response-content-disposition", "%E4%B8%AD x"),
                                 Pair("response-content-type", "text/csv"),
                                 Pair("response-expires", "Tue, 02 Jan 2024 03:04:05 GMT")));
}

TEST(SetProcessHeadersTest, DocPageAndTypes) {
  ProcessFields fields;
  fields.process = "doc/preview";
  // Page 0 counts as not set, so x-kiv-doc-page is missing from the map expected below.
  fields.doc_page = 0;
  fields.doc_src_type = DocSrcType::Xlsx;
  fields.doc_dst_type = DocDstType::Jpg;
  RequestStringMap query;
  set_process_headers(query, fields);
  EXPECT_THAT(query,
              ElementsAre(Pair("x-kiv-doc-dst-type", "jpg"), Pair("x-kiv-doc-src-type", "xlsx"),
                          Pair("x-kiv-process", "doc/preview")));
  fields.doc_page = 1;
  // The same map is filled a second time; the names already present keep one entry each and the
  // page is added.
  set_process_headers(query, fields);
  EXPECT_EQ(query.at("x-kiv-doc-page"), "1");
}

TEST(SetCopySourceTest, EncodingAndChecks) {
  RequestStringMap header;
  ASSERT_TRUE(set_copy_source(header, {" src ", "dir/a b", "v1"}));
  // The blanks around the bucket are trimmed, the slash inside the key stays, the space in the key
  // becomes %20, and the version is appended as a query.
  EXPECT_EQ(header.at("x-kiv-copy-source"), "src/dir/a%20b?versionId=v1");

  RequestStringMap none;
  EXPECT_EQ(message_of(set_copy_source(none, {"   ", "k", ""})), "invalid source bucket name");
  // Both names are unusable here and the object name is reported, so the key is checked before the
  // bucket.
  EXPECT_EQ(message_of(set_copy_source(none, {"   ", "", ""})), "invalid source object name");
  EXPECT_THAT(none, IsEmpty());
}

TEST(SetCopySourceSsecHeadersTest, Checks) {
  RequestStringMap header;
  // Without an algorithm the key and digest are ignored and the call succeeds.
  EXPECT_TRUE(set_copy_source_ssec_headers(header, {"", "k", "m"}));
  EXPECT_EQ(message_of(set_copy_source_ssec_headers(header, {"SM4", "k", "m"})),
            "invalid copy source encryption-decryption algorithm");
  EXPECT_EQ(message_of(set_copy_source_ssec_headers(header, {"AES256", "k", ""})),
            "empty copy source ssec key or ssec key md5");
  // All three calls above share this map, so it shows that neither the skipped nor the refused
  // settings wrote a header.
  EXPECT_THAT(header, IsEmpty());
  ASSERT_TRUE(set_copy_source_ssec_headers(header, {"AES256", "k", "m"}));
  EXPECT_EQ(header.size(), 3u);
}

TEST(SetCopySourceIfConditionsTest, TextsAndDates) {
  CopySourceIfConditionFields fields;
  fields.copy_source_if_none_match = "e2";
  fields.copy_source_if_modified_since = utc(2024, 1, 2, 3, 4, 5);
  RequestStringMap header;
  set_copy_source_if_conditions(header, fields);
  EXPECT_THAT(header, ElementsAre(Pair("x-kiv-copy-source-if-modified-since",
                                       "Tue, 02 Jan 2024 03:04:05 GMT"),
                                  Pair("x-kiv-copy-source-if-none-match", "e2")));
}

TEST(SetPartNumberTest, UploadIdFirstThenNumber) {
  RequestStringMap query;
  // Both arguments are bad; the upload id is reported because it is checked first.
  EXPECT_EQ(message_of(set_part_number(query, "", -1)), "empty upload id");
  EXPECT_THAT(query, IsEmpty());
  EXPECT_EQ(message_of(set_part_number(query, "u", -1)), "invalid part number");
  // Part number 0 is accepted, and only the negative one above is refused.
  ASSERT_TRUE(set_part_number(query, "u", 0));
  EXPECT_THAT(query, ElementsAre(Pair("partNumber", "0"), Pair("uploadId", "u")));
}

}  // namespace
}  // namespace orv_kiv_sdk::internal
