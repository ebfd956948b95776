/*
 * Runs the builders declared in result_maps.h against an embedded JVM and reads the resulting Java
 * maps and lists back through the fixture's helpers. Records are filled in C++, turned into Java
 * objects through the process-wide method cache, and compared as texts, classes and entry counts.
 * The counts matter as much as the values, because they show that an absent value left no key
 * behind. The time-format test needs no JVM and so uses a plain TEST, while the others take the
 * fixture. The last test covers the registration of listed read streams, whose handles come back
 * both as a Java list and as a C++ vector.
 */
#include "kivnativeclient_jni/kiv_client/result_maps.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kivnativeclient_jni/kiv_client/listed_read_streams.h"
#include "kivnativeclient_jni/kiv_client/test_jvm.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

// Nanoseconds are added to the signed second count, so they always move the time forward: at(-1,
// 500000000) is -500000000 ns, half a second before the epoch. The product must fit in 64 bits,
// which limits seconds to about 9.22 billion either way.
platform::time::UtcTime at(std::int64_t seconds, std::int64_t nanos) {
  return platform::time::from_unix_nanos(seconds * 1000000000 + nanos);
}

TEST(FormatUtcTimeTest, FractionDigitsOnlyWhenNotZero) {
  constexpr std::int64_t t = 1714979289;  // 2024-05-06T07:08:09Z
  struct Case {
    platform::time::UtcTime time;
    const char* text;
  };
  // The fraction is cut to whole groups of three digits: 120000000 ns gives .120, 123456000 gives
  // .123456 and 123456789 needs all nine. The two negative times check that the date rounds down
  // to the earlier second and day instead of towards the epoch.
  const Case cases[] = {
      {at(t, 0), "2024-05-06T07:08:09+00:00"},
      {at(t, 120000000), "2024-05-06T07:08:09.120+00:00"},
      {at(t, 123456000), "2024-05-06T07:08:09.123456+00:00"},
      {at(t, 123456789), "2024-05-06T07:08:09.123456789+00:00"},
      {at(0, 0), "1970-01-01T00:00:00+00:00"},
      {at(-1, 500000000), "1969-12-31T23:59:59.500+00:00"},
      {at(-9000000000, 0), "1684-10-19T08:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_time(c.time), c.text);
}

class ResultMapsTest : public testing::JvmTest {};

// An empty text is a value and keeps its key, while an empty optional loses its key. The crc64
// here is the largest unsigned 64-bit number, which would read as -1 if it passed through a signed
// Java long, so it has to arrive as a String.
TEST_F(ResultMapsTest, ObjectMapKeysChecksumsAndAbsentValues) {
  ObjectFields object{.bucket = "b",
                      .key = "k",
                      .etag = "",
                      .object_type = "",
                      .size = -1,
                      .crc64 = 18446744073709551615u,
                      .crc32c = std::nullopt};
  RequestInfoFields info{"req-1", 200};
  auto map = build_object_map(env_, object, &info);
  ASSERT_TRUE(map);
  EXPECT_EQ(class_name(*map), "java.util.HashMap");
  EXPECT_EQ(text_of(map_get(*map, "bucket")), "b");
  EXPECT_EQ(text_of(map_get(*map, "etag")), "");
  EXPECT_EQ(class_name(map_get(*map, "size")), "java.lang.Long");
  EXPECT_EQ(text_of(map_get(*map, "size")), "-1");
  EXPECT_EQ(text_of(map_get(*map, "hasCrc64")), "true");
  EXPECT_EQ(class_name(map_get(*map, "crc64")), "java.lang.String");
  EXPECT_EQ(text_of(map_get(*map, "crc64")), "18446744073709551615");
  EXPECT_EQ(text_of(map_get(*map, "hasCrc32c")), "false");
  EXPECT_FALSE(map_has(*map, "crc32c"));
  EXPECT_FALSE(map_has(*map, "lastModified"));
  EXPECT_FALSE(map_has(*map, "storageClass"));
  EXPECT_TRUE(map_has(*map, "objectType"));
  EXPECT_EQ(text_of(map_get(*map, "requestId")), "req-1");
  EXPECT_EQ(text_of(map_get(*map, "statusCode")), "200");
  // Eight keys are there for any object: bucket, key, etag, size, objectType, hasCrc64, crc64 and
  // hasCrc32c. The request info adds requestId and statusCode, which makes ten.
  EXPECT_EQ(map_size(*map), 10);
}

// Fixed keys come from the cache, any other key is made per put; values that
// are not plain ASCII take the modified UTF-8 path.
TEST_F(ResultMapsTest, CachedAndOtherKeysWithAnyText) {
  jobject map = *new_java_hash_map(env_);
  // A null seen means the text should come back exactly as it was put. Otherwise it spells out
  // modified UTF-8, where a zero character becomes C0 80 and a character above U+FFFF becomes two
  // surrogates of three bytes each. The literal after \x80 is split because the following b would
  // otherwise be read as another hex digit.
  struct Case {
    const char* key;
    std::string_view value;
    const char* seen;  // as modified UTF-8
  };
  const std::string long_text(200, 'e');  // past the short-text buffer
  const Case cases[] = {
      {"bucket", "plain", "plain"},
      {"notAFixedKey", "plain", "plain"},
      {"key", std::string_view("a\0b", 3),
       "a\xC0\x80"
       "b"},
      {"otherKey", "\xE6\x97\xA5\xF0\x9F\x98\x80", "\xE6\x97\xA5\xED\xA0\xBD\xED\xB8\x80"},
      {"etag", long_text, nullptr},
  };
  // All puts come before the first read, so a later put that disturbed an earlier entry would
  // show. The final count of 7 is these five keys and the two booleans.
  for (const auto& c : cases) ASSERT_TRUE(put_map_string(env_, map, c.key, c.value)) << c.key;
  ASSERT_TRUE(put_map_bool(env_, map, "isLatest", true));
  ASSERT_TRUE(put_map_bool(env_, map, "yetAnotherKey", false));
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(map_get(map, c.key)), c.seen ? std::string(c.seen) : std::string(c.value))
        << c.key;
  }
  EXPECT_EQ(text_of(map_get(map, "isLatest")), "true");
  EXPECT_EQ(text_of(map_get(map, "yetAnotherKey")), "false");
  EXPECT_EQ(map_size(map), 7);
}

TEST_F(ResultMapsTest, ListsKeepOrderAndElementsCarryNoRequestKeys) {
  ObjectFields first{.bucket = "b",
                     .key = "k1",
                     .crc64 = 0,
                     .crc32c = 4294967295u,
                     .last_modified = at(1714979289, 120000000),
                     .storage_class = "STANDARD"};
  // Everything not named here keeps its default, so this record gives the smallest object map,
  // with the eight fixed keys only. The first record adds crc32c, lastModified and storageClass to
  // reach eleven.
  ObjectFields second{.bucket = "b", .key = "k2"};
  auto list = build_object_list(env_, {first, second});
  ASSERT_TRUE(list);
  ASSERT_EQ(list_size(*list), 2);
  jobject one = list_get(*list, 0);
  jobject two = list_get(*list, 1);
  EXPECT_EQ(text_of(map_get(one, "key")), "k1");
  EXPECT_EQ(text_of(map_get(one, "crc32c")), "4294967295");
  EXPECT_EQ(text_of(map_get(one, "lastModified")), "2024-05-06T07:08:09.120+00:00");
  EXPECT_EQ(text_of(map_get(one, "storageClass")), "STANDARD");
  // Zero is a real checksum and must be written as a text, not taken for an absent one.
  EXPECT_EQ(text_of(map_get(one, "crc64")), "0");
  EXPECT_FALSE(map_has(one, "requestId"));
  EXPECT_EQ(map_size(one), 11);
  EXPECT_EQ(text_of(map_get(two, "key")), "k2");
  EXPECT_EQ(map_size(two), 8);
  auto prefixes = build_common_prefix_list(env_, std::vector<std::string>{"a/", "b/"});
  EXPECT_EQ(text_of(prefixes.value()), "[{prefix=a/}, {prefix=b/}]");
  // A missing prefix vector still gives an empty Java list, never a null one.
  EXPECT_EQ(text_of(build_common_prefix_list(env_, std::nullopt).value()), "[]");
  // The empty braces leave the time unset, so the marker has four keys: bucket, key, versionId and
  // isLatest.
  auto markers = build_delete_marker_list(env_, {DeleteMarkerFields{"b", "k", "v1", {}, true}});
  jobject marker = list_get(markers.value(), 0);
  EXPECT_EQ(text_of(map_get(marker, "isLatest")), "true");
  EXPECT_EQ(text_of(map_get(marker, "versionId")), "v1");
  EXPECT_EQ(map_size(marker), 4);
  auto versions = build_version_list(env_, {VersionFields{second, "v2", false}});
  jobject version = list_get(versions.value(), 0);
  EXPECT_EQ(text_of(map_get(version, "versionId")), "v2");
  EXPECT_EQ(text_of(map_get(version, "isLatest")), "false");
  EXPECT_FALSE(map_has(version, "requestId"));
}

// A page keeps the Java strings (and sizes) of values that repeat: however they repeat,
// change back and forth or outnumber what is kept, every map of a list says
// what its own record says, as the same record's single map does.
TEST_F(ResultMapsTest, ListMapsMatchSingleMapsWhateverRepeats) {
  const std::string types[] = {"Normal", "Appendable", "Symlink", "Dir", "Other", "Sixth"};
  const std::string classes[] = {"STANDARD", "IA", "ARCHIVE", "COLD", "DEEP"};
  std::vector<std::string> keys;
  // The keys are complete before any record is made, because the records hold string views into
  // these strings. Growing the vector later could move the strings and leave the views dangling.
  for (int i = 0; i < 40; ++i) keys.push_back("key-" + std::to_string(i));
  std::vector<ObjectFields> objects;
  // Each field repeats with its own rhythm, so the kept strings are reused and replaced at
  // different records. The bucket changes once at 25, the etag alternates, size stays for four
  // records and crc64 for two, and the six object types follow each other without a repeat. Each
  // optional field is also absent at regular gaps, for example crc32c at 1, 5 and 9, so a value
  // left over from the record before would be noticed.
  for (int i = 0; i < 40; ++i) {
    ObjectFields o{.bucket = i < 25 ? "first" : "second",
                   .key = keys[i],
                   .etag = i % 2 == 0 ? "\"even\"" : "\"odd\"",
                   .object_type = types[(i * 7) % 6],
                   .size = i / 4,
                   .crc64 = static_cast<std::uint64_t>(i / 2) * 1000003u};
    if (i % 4 != 1) o.crc32c = static_cast<std::uint32_t>(i);
    if (i % 5 != 3) o.last_modified = at(1714979289 + (i % 3), i % 2 == 0 ? 0 : 120000000);
    if (i % 3 != 0) o.storage_class = classes[(i * 3) % 5];
    objects.push_back(o);
  }
  auto list = build_object_list(env_, objects);
  ASSERT_TRUE(list);
  ASSERT_EQ(list_size(*list), 40);
  for (int i = 0; i < 40; ++i) {
    // Building and printing a map leaves several local references behind, so every round gets its
    // own frame. Inside it only EXPECT is used: a failing ASSERT would return from the test and
    // skip the pop.
    ASSERT_EQ(env_->PushLocalFrame(16), 0);
    auto single = build_object_map(env_, objects[i], nullptr);
    EXPECT_TRUE(single);
    if (single) {
      // Comparing the toString texts checks all keys and values at once. It also relies on both
      // HashMaps iterating in the same order, so a different table size or put order in one
      // builder could fail here with equal contents.
      EXPECT_EQ(text_of(list_get(*list, i)), text_of(*single)) << i;
    }
    env_->PopLocalFrame(nullptr);
  }

  std::vector<VersionFields> versions;
  // 11 and 40 share no factor, so each key serves as a version id exactly once. Record 7 has the
  // key key-7 but the version id key-37, which would expose a mix-up of the two.
  for (int i = 0; i < 40; ++i) versions.push_back({objects[i], keys[(i * 11) % 40], i % 2 == 0});
  auto version_list = build_version_list(env_, versions);
  ASSERT_TRUE(version_list);
  // The sample takes records from both buckets, with a storage class (7 and 26) and without one (0
  // and 39).
  for (int i : {0, 7, 26, 39}) {
    jobject version = list_get(*version_list, i);
    EXPECT_EQ(text_of(map_get(version, "bucket")), objects[i].bucket) << i;
    EXPECT_EQ(text_of(map_get(version, "objectType")), objects[i].object_type) << i;
    EXPECT_EQ(map_has(version, "storageClass"), objects[i].storage_class.has_value()) << i;
    EXPECT_EQ(text_of(map_get(version, "versionId")), versions[i].version_id) << i;
  }

  auto prefixes = build_prefix_list(
      env_, {PrefixFields{"a/", at(1714979289, 120000000)}, PrefixFields{"b/", std::nullopt}});
  ASSERT_TRUE(prefixes);
  EXPECT_EQ(text_of(*prefixes),
            "[{prefix=a/, lastModified=2024-05-06T07:08:09.120+00:00}, {prefix=b/}]");
}

TEST_F(ResultMapsTest, MissingCacheFailsWithTheNullPointerText) {
  auto cache = current_jdk_method_cache();
  clear_jdk_method_cache();
  auto map = build_object_map(env_, ObjectFields{}, nullptr);
  // The cache is put back before the first ASSERT, which leaves the test when it fails.
  store_jdk_method_cache(cache);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().client()->message, "Null pointer in JDK method cache is not initialized");
}

// The registry is a template over the type it holds, so registration can be tested without a real
// stream.
struct ReadStreamStandIn {
  int id = 0;
};

// Both calls on the first registry share one counter. The later handles being 1 and 2 shows that
// the absent vector used up none. The list text and the handles vector must name the same streams
// in the same order.
TEST_F(ResultMapsTest, ListedReadStreamsAllOrNone) {
  HandleCounter counter;
  HandleRegistry<ReadStreamStandIn> registry(RegistryKind::ReadStream);
  auto none = register_listed_read_streams(env_, registry, counter, 1, std::nullopt);
  EXPECT_EQ(text_of(none.value().list), "[]");
  std::vector<std::shared_ptr<ReadStreamStandIn>> streams{std::make_shared<ReadStreamStandIn>(),
                                                          std::make_shared<ReadStreamStandIn>()};
  auto listed = register_listed_read_streams(env_, registry, counter, 1, streams);
  ASSERT_TRUE(listed);
  EXPECT_EQ(text_of(listed->list), "[1, 2]");
  EXPECT_EQ(listed->handles, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(registry.lookup(2));

  HandleRegistry<ReadStreamStandIn> poisoned(RegistryKind::ReadStream);
  // Throwing while the lock is held marks the registry as poisoned. The throw is caught here so
  // that the test can go on and see the next registration fail with an error instead of a partial
  // list.
  try {
    poisoned.with_lock_held([] { throw std::runtime_error("unwinds"); });
  } catch (const std::runtime_error&) {
  }
  auto failed = register_listed_read_streams(env_, poisoned, counter, 1, streams);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().client()->message,
            "status_code=0, code=, ec=, request_id=, message=read stream registry lock poisoned");
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
