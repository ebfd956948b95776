/*
 * Checks the rebuild of parent folder markers after a key is gone, first by calling
 * rebuild_parent_folder directly and then through delete_object. A fake backend records the calls
 * and, in a subclass, the write options of each put, so the tests can compare which ancestors were
 * looked up with which were written. The rebuild returns nothing, so its failures are observed
 * through captured log records and through the requests that no longer follow. Backend records add
 * up within a test, which is why later counts include earlier steps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core {
namespace {

using orv_kiv_sdk::BucketType;
using test_support::FakeUniClient;
using test_support::make_client;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Keeps the write options of every marker put.
class RecordingPuts : public FakeUniClient {
 public:
  using FakeUniClient::FakeUniClient;
  // Records a copy before the options are moved on to the base call. It is no coroutine itself, so
  // the entry is made when the put is called, and a put that is scripted to fail is recorded as
  // well.
  UniTask<UniPutObjectOutput> put_object_from_buffer_with_crc64(
      std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
      std::optional<std::uint64_t> crc64, WriteOptions write_options,
      std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) override {
    {
      std::lock_guard lock(mutex_);
      options_.push_back(write_options);
    }
    return FakeUniClient::put_object_from_buffer_with_crc64(
        std::move(bucket), std::move(key), std::move(content), content_length, crc64,
        std::move(write_options), std::move(meta), std::move(rate_limiter));
  }
  // Returns a copy taken under the lock, so a test can read it while the client's threads may
  // still be writing; the mutex is mutable for this const method.
  std::vector<WriteOptions> options() const {
    std::lock_guard lock(mutex_);
    return options_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WriteOptions> options_;
};

KivError service_error(int status) {
  return KivError::server_error({.message = "scripted", .status_code = status});
}

class ParentRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<RecordingPuts>();
    backend_->add_bucket("fns", BucketType::Fns);
    backend_->add_bucket("hns", BucketType::Hns);
    made_ = make_client(backend_);
    ASSERT_TRUE(made_.client);
  }
  void TearDown() override { made_.client->close(); }

  // Passing no type makes the rebuild ask the backend for it. The assertion shows that the
  // coroutine ran to its end, not that markers were written.
  void rebuild(std::string bucket, std::string key, std::optional<BucketType> type,
               std::optional<std::string> acl = std::nullopt) {
    auto done = made_.client->run_blocking(
        rebuild_body(made_.client, std::move(bucket), std::move(key), std::move(acl), type));
    ASSERT_TRUE(done);
  }
  // Wraps the rebuild, which yields no value, into the KivResult that run_blocking is given. The
  // parameters are taken by value so that they live in the coroutine frame, and the shared pointer
  // keeps the client alive until it ends.
  static boost::asio::awaitable<KivResult<bool>> rebuild_body(std::shared_ptr<KivClient> client,
                                                              std::string bucket, std::string key,
                                                              std::optional<std::string> acl,
                                                              std::optional<BucketType> type) {
    auto rebuilding =
        client->rebuild_parent_folder(std::move(bucket), std::move(key), std::move(acl), type);
    co_await std::move(rebuilding);
    co_return true;
  }
  std::vector<std::string> keys_of(std::string_view operation) const {
    std::vector<std::string> keys;
    for (const auto& call : backend_->calls(operation)) keys.push_back(call.key);
    return keys;
  }

  std::shared_ptr<RecordingPuts> backend_;
  test_support::ClientUnderTest made_;
};

struct AncestorCase {
  std::string key;
  std::vector<std::string> looked_up;
};

// The key itself is never looked up or written, with or without its trailing slash: "a/b/c" and
// "a/b/c/" both give "a/" and "a/b/". Empty pieces count as folders, so "a//b" has the ancestor
// "a//" and "/x" has "/".
TEST_F(ParentRebuild, EveryMissingAncestorIsWrittenTopDown) {
  const AncestorCase cases[] = {
      {"a", {}},
      {"a/", {}},
      {"a/b/c", {"a/", "a/b/"}},
      {"a/b/c/", {"a/", "a/b/"}},
      {"a//b", {"a/", "a//"}},
      {"/x", {"/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A new backend per case is needed because the markers of one case, such as "a/", would count
    // as existing in the next and suppress its puts.
    auto fresh = std::make_shared<RecordingPuts>();
    fresh->add_bucket("fns", BucketType::Fns);
    auto made = make_client(fresh);
    ASSERT_TRUE(made.client);
    auto done = made.client->run_blocking(
        rebuild_body(made.client, "fns", c.key, std::nullopt, BucketType::Fns));
    ASSERT_TRUE(done);
    std::vector<std::string> looked, written;
    for (const auto& call : fresh->calls("get_file_status")) looked.push_back(call.key);
    for (const auto& call : fresh->calls("put_object_from_buffer")) written.push_back(call.key);
    EXPECT_EQ(looked, c.looked_up);
    EXPECT_EQ(written, c.looked_up);
    // The type was handed in, so asking for it again would be a wasted request.
    EXPECT_EQ(fresh->call_count("get_bucket_type"), 0);
    EXPECT_THAT(fresh->keys("fns"), ElementsAreArray(c.looked_up));
    made.client->close();
  }
}

// Comparing whole WriteOptions shows that nothing beyond content type and ACL is set, and checking
// both entries shows that the ACL is not used up by the first marker.
TEST_F(ParentRebuild, MarkersAreDirectoriesWithTheGivenAclOnly) {
  rebuild("fns", "a/b/c", BucketType::Fns, "private");
  const auto options = backend_->options();
  ASSERT_EQ(options.size(), 2u);
  WriteOptions expected;
  expected.content_type = "application/x-directory";
  expected.canned_acl = "private";
  EXPECT_EQ(options[0], expected);
  EXPECT_EQ(options[1], expected);
  EXPECT_EQ(backend_->object("fns", "a/")->meta.content_type, "application/x-directory");
  for (const auto& call : backend_->calls("put_object_from_buffer"))
    EXPECT_EQ(call.args.at("content_length"), "0");

  // "x/y" has the single ancestor "x/", so this adds a third put, and without a given ACL its
  // field stays unset.
  rebuild("fns", "x/y", BucketType::Fns);
  ASSERT_EQ(backend_->options().size(), 3u);
  EXPECT_FALSE(backend_->options()[2].canned_acl);
}

// An existing folder does not end the walk, since a gap may lie below it: "a/" exists, "a/b/" does
// not, "a/b/c/" does again. All four ancestors are looked up and the two missing ones are written.
TEST_F(ParentRebuild, ExistingAncestorsAreKeptAndTheWalkGoesOn) {
  backend_->put("fns", "a/", "");
  backend_->put("fns", "a/b/c/", "");
  rebuild("fns", "a/b/c/d/e", BucketType::Fns);
  EXPECT_THAT(keys_of("get_file_status"), ElementsAre("a/", "a/b/", "a/b/c/", "a/b/c/d/"));
  EXPECT_THAT(keys_of("put_object_from_buffer"), ElementsAre("a/b/", "a/b/c/d/"));
}

// With the type known the rebuild ends without a request; with it unknown it costs the one type
// request, which is recorded with an empty key.
TEST_F(ParentRebuild, HierarchicalBucketsAreLeftAlone) {
  rebuild("hns", "a/b/c", BucketType::Hns);
  EXPECT_THAT(backend_->calls(), IsEmpty());
  rebuild("hns", "a/b/c", std::nullopt);
  EXPECT_THAT(keys_of("get_bucket_type"), ElementsAre(""));
  EXPECT_EQ(backend_->calls().size(), 1u);
  // A flat bucket asked for its type still has no ancestor to check for a top-level key.
  rebuild("fns", "top", std::nullopt);
  EXPECT_EQ(backend_->call_count("get_bucket_type"), 2);
  // Both calls on record are the type requests, so "top" caused no lookup and no put.
  EXPECT_EQ(backend_->calls().size(), 2u);
}

// Fails each of the three steps in turn: type, lookup, put. In each case the rebuild logs one
// warning and goes no further, while the caller sees a normal end.
TEST_F(ParentRebuild, FailuresAreLoggedAndEndTheWalk) {
  platform::log::ScopedCapture capture(platform::log::Level::Warn);
  // Matches the full message text; level and target are checked on the record found, so a wrong
  // one fails the test even though the text was right.
  const auto warned = [&](const std::string& text) {
    for (const auto& record : capture.sink().records()) {
      if (record.message == text) {
        EXPECT_EQ(record.level, platform::log::Level::Warn);
        EXPECT_EQ(record.target, "kivnativeclient_core::kiv_client");
        return true;
      }
    }
    return false;
  };
  const std::string shown = service_error(500).format_message();

  backend_->fail_next("get_bucket_type", service_error(500));
  rebuild("fns", "a/b/c", std::nullopt);
  EXPECT_TRUE(
      warned("try to get bucket type to rebuild parent folder failed, bucket: fns, " + shown));
  EXPECT_EQ(backend_->call_count("get_file_status"), 0);

  backend_->fail_next("get_file_status", service_error(500));
  rebuild("fns", "a/b/c", BucketType::Fns);
  EXPECT_TRUE(warned("try to lookup parent folder failed, bucket: fns, folder: a/, " + shown));
  // The walk stops at "a/" and does not go on to "a/b/", and a failed lookup is not mistaken for a
  // missing folder, so nothing is put.
  EXPECT_THAT(keys_of("get_file_status"), ElementsAre("a/"));
  EXPECT_EQ(backend_->call_count("put_object_from_buffer"), 0);

  backend_->fail_next("put_object_from_buffer", service_error(500));
  rebuild("fns", "a/b/c", BucketType::Fns);
  EXPECT_TRUE(warned("rebuild parent folder failed, bucket: fns, folder: a/, " + shown));
  // The first "a/" comes from the lookup that failed above, the second from this run, which stops
  // when its put fails and leaves the bucket empty.
  EXPECT_THAT(keys_of("get_file_status"), ElementsAre("a/", "a/"));
  EXPECT_THAT(backend_->keys("fns"), IsEmpty());
}

// Drives the rebuild through delete_object, which runs it when the options ask for it and hands
// their ACL on to the markers.
TEST_F(ParentRebuild, ObjectDeleteRebuildsWhenAskedAndStaysASuccess) {
  PathOptions options;
  options.rebuild_parent = true;
  options.canned_acl = "public-read";
  options.delete_options = DeleteOptions{};

  backend_->put("fns", "x/y/z", "data");
  ASSERT_TRUE(made_.client->delete_object("fns", "x/y/z", false, options));
  // The deleted key is gone and its two ancestors, which never had markers of their own, now do.
  EXPECT_THAT(backend_->keys("fns"), ElementsAre("x/", "x/y/"));
  ASSERT_EQ(backend_->options().size(), 2u);
  EXPECT_EQ(backend_->options()[0].canned_acl, "public-read");

  // A rebuild that cannot write still leaves the delete a success.
  backend_->put("fns", "p/q", "data");
  backend_->fail_next("put_object_from_buffer", service_error(503));
  EXPECT_TRUE(made_.client->delete_object("fns", "p/q", false, options));

  // A failed delete runs no rebuild; a delete without options never rebuilds.
  const auto lookups = backend_->call_count("get_file_status");
  // The lookup count is taken beforehand because the earlier rebuilds have already added to it; an
  // unchanged count proves that neither delete below started a walk.
  backend_->fail_next("delete_object", service_error(500));
  auto failed = made_.client->delete_object("fns", "m/n", false, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), service_error(500));
  EXPECT_TRUE(made_.client->delete_object("fns", "m/n", false, std::nullopt));
  EXPECT_EQ(backend_->call_count("get_file_status"), lookups);
}

}  // namespace
}  // namespace kivnativeclient_core
