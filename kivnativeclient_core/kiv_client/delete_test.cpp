/*
 * Checks the folder delete through a real client set on a fake backend, which stores keys, records
 * each request and fails on demand. The fixture makes a flat bucket "fns" and a hierarchical
 * bucket "hns"; a test stores keys, scripts failures before the call, runs the delete and then
 * compares the recorded requests, the keys left and the error. Most tests go through the blocking
 * entry, while the retry tests call the batch step directly. Tests that loop over cases with exact
 * request counts build a fresh backend for each case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/kiv_client/test_support.h"

namespace kivnativeclient_core {
namespace {

using orv_kiv_sdk::BucketType;
using test_support::FakeUniClient;
using test_support::make_client;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Used both to script a failure and to state the expected error, so an equal result shows that the
// error came through unchanged.
KivError service_error(int status) {
  return KivError::server_error({.message = "scripted", .status_code = status});
}

// Options that retry without pausing, so that tests stay quick.
DeleteOptions quick_options(std::int64_t retries = 3) {
  DeleteOptions options;
  options.native_retry_count = retries;
  options.retry_interval_millis = 0;
  return options;
}

// With std::nullopt as delete_options the client falls back to its default delete settings, while
// rebuild can still be chosen.
PathOptions path_options(std::optional<DeleteOptions> delete_options, bool rebuild) {
  PathOptions options;
  options.delete_options = std::move(delete_options);
  options.rebuild_parent = rebuild;
  return options;
}

class FolderDelete : public ::testing::Test {
 protected:
  // The backend type is a parameter so that a derived fixture can run the same helpers against
  // another kind of backend.
  explicit FolderDelete(BackendType backend = BackendType::OrvaneKiv)
      : backend_(std::make_shared<FakeUniClient>(backend)) {}

  // The buckets are added before the client is made. The fatal assertion keeps the test body from
  // running without a client.
  void SetUp() override {
    backend_->add_bucket("fns", BucketType::Fns);
    backend_->add_bucket("hns", BucketType::Hns);
    made_ = make_client(backend_);
    ASSERT_TRUE(made_.client);
  }
  void TearDown() override { made_.client->close(); }

  KivResult<void> delete_folder(std::string bucket, std::string key, bool recursive,
                                std::optional<PathOptions> options = std::nullopt) {
    return made_.client->delete_folder_with_options(std::move(bucket), std::move(key), recursive,
                                                    std::move(options));
  }
  // Goes past the listing straight to the batch step, so a test decides exactly which keys share a
  // request.
  KivResult<void> delete_keys(std::vector<std::string> keys, DeleteOptions options) {
    return made_.client->run_blocking(
        made_.client->delete_keys_with_retry("fns", std::move(keys), std::move(options)));
  }
  // Numbers are padded to five digits, "00000", "00001" and so on, so that the order of the names
  // matches the order of the numbers.
  void put_keys(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      backend_->put("fns", prefix + fmt::format("{:05}", i), "x");
    }
  }
  // One entry for each batch request, failed and repeated ones included.
  std::vector<int> batch_sizes() const {
    std::vector<int> sizes;
    for (const auto& call : backend_->calls("delete_multi_objects"))
      sizes.push_back(std::stoi(call.args.at("count")));
    return sizes;
  }

  std::shared_ptr<FakeUniClient> backend_;
  test_support::ClientUnderTest made_;
};

// Both bucket types are tried because the refusal must not depend on the type: it comes before the
// first request, which the empty call record below confirms.
TEST_F(FolderDelete, OnlyANonRecursiveDeleteRefusesTheBucketRoot) {
  backend_->put("fns", "a", "x");
  for (const char* bucket : {"fns", "hns"}) {
    auto deleted = delete_folder(bucket, "", false);
    ASSERT_FALSE(deleted) << bucket;
    EXPECT_EQ(deleted.error(), KivError::client_error("cannot delete root folder"));
  }
  EXPECT_THAT(backend_->calls(), IsEmpty());
  EXPECT_TRUE(backend_->object("fns", "a"));
}

// In the flat bucket the empty key stays an empty prefix and matches everything, markers such as
// "b/" included. In the hierarchical bucket it becomes one recursive request with an empty key;
// nothing is stored there, so the shape of that request is what counts.
TEST_F(FolderDelete, RecursiveDeleteOfTheRootEmptiesTheBucket) {
  backend_->put("fns", "a", "x");
  backend_->put("fns", "b/", "");
  backend_->put("fns", "b/c", "x");
  ASSERT_TRUE(delete_folder("fns", "", true));
  EXPECT_FALSE(backend_->object("fns", "a"));
  EXPECT_FALSE(backend_->object("fns", "b/"));
  EXPECT_FALSE(backend_->object("fns", "b/c"));
  EXPECT_EQ(backend_->calls("list_objects").at(0).args.at("prefix"), "");

  ASSERT_TRUE(delete_folder("hns", "", true));
  const auto deletes = backend_->calls("delete_object");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].key, "");
  EXPECT_EQ(deletes[0].args.at("recursive"), "true");
}

// The stored keys are listed in sorted order, because a refused case compares them directly with
// what the backend still holds.
struct EmptinessCase {
  std::string name;
  std::vector<std::string> stored;
  bool refused;
};

// A folder counts as empty with its marker or with nothing at all. One file or one nested folder
// is enough for a refusal, whether or not the marker exists.
TEST_F(FolderDelete, NonRecursiveDeletesOnlyAnEmptyFolder) {
  const EmptinessCase cases[] = {
      {"only the marker", {"a/b/"}, false},       {"nothing at all", {}, false},
      {"a file inside", {"a/b/", "a/b/c"}, true}, {"a file without marker", {"a/b/c"}, true},
      {"a nested folder", {"a/b/c/"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A backend of its own gives each case an empty call record, so the exact counts below are not
    // disturbed by the case before.
    auto fresh = std::make_shared<FakeUniClient>();
    fresh->add_bucket("fns", BucketType::Fns);
    for (const auto& key : c.stored) fresh->put("fns", key, "");
    auto made = make_client(fresh);
    ASSERT_TRUE(made.client);
    // Keys with and without the trailing slash name the same folder.
    for (const char* key : {"a/b", "a/b/"}) {
      auto deleted = made.client->delete_folder_with_options("fns", key, false, std::nullopt);
      EXPECT_EQ(deleted.has_value(), !c.refused) << key;
      if (c.refused) {
        EXPECT_EQ(deleted.error(), KivError::client_error("cannot delete not empty folder"));
      }
    }
    const auto lists = fresh->calls("list_objects");
    // One listing for each spelling of the key. Both use the prefix "a/b/", since the missing
    // slash is added before listing.
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].args.at("prefix"), "a/b/");
    EXPECT_EQ(lists[0].args.at("max_keys"), "2");
    EXPECT_EQ(lists[0].args.at("delimiter"), "/");
    EXPECT_EQ(lists[0].args.at("list_meta"), "false");
    const auto deletes = fresh->calls("delete_object");
    if (c.refused) {
      EXPECT_THAT(deletes, IsEmpty());
      EXPECT_EQ(fresh->keys("fns"), c.stored);
    } else {
      // The first delete already removed the marker, yet the second still sends its request: an
      // empty listing does not skip the delete.
      ASSERT_EQ(deletes.size(), 2u);
      EXPECT_EQ(deletes[0].key, "a/b/");
      EXPECT_EQ(deletes[0].args.at("recursive"), "false");
      EXPECT_THAT(fresh->keys("fns"), IsEmpty());
    }
    // The emptiness check works the same for both bucket types, so the type is not asked for.
    EXPECT_EQ(fresh->call_count("get_bucket_type"), 0);
    // The fixture closes its own client alone, so a client made inside the loop is closed here.
    made.client->close();
  }
}

// The type is asked once, and then a single delete carries the whole tree. No listing may happen,
// however many keys are stored below the folder.
TEST_F(FolderDelete, RecursiveOnHierarchicalBucketIsOneRecursiveRequest) {
  backend_->put("hns", "a/b/c", "x");
  backend_->put("hns", "a/b/d/e", "x");
  ASSERT_TRUE(delete_folder("hns", "a/b", true));
  EXPECT_EQ(backend_->call_count("get_bucket_type"), 1);
  EXPECT_EQ(backend_->call_count("list_objects"), 0);
  const auto deletes = backend_->calls("delete_object");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].key, "a/b/");
  EXPECT_EQ(deletes[0].args.at("recursive"), "true");
}

// The 2500 keys arrive in pages of 1000, 1000 and 500, hence 3 listings, and go out as 10 + 10 + 5
// = 25 batches of 100.
TEST_F(FolderDelete, FlatBucketWithDefaultsListsPagesOfThousandAndDeletesInHundreds) {
  put_keys("d/", 2500);
  // Shares the prefix "d" but not "d/", so it would be deleted if the slash were not added to the
  // key.
  backend_->put("fns", "d0", "outside");
  backend_->put("fns", "e/1", "outside");
  ASSERT_TRUE(delete_folder("fns", "d", true));
  const auto lists = backend_->calls("list_objects");
  ASSERT_EQ(lists.size(), 3u);
  for (const auto& call : lists) {
    EXPECT_EQ(call.args.at("prefix"), "d/");
    EXPECT_EQ(call.args.at("max_keys"), "1000");
    EXPECT_EQ(call.args.at("delimiter"), "");
  }
  EXPECT_EQ(batch_sizes(), std::vector<int>(25, 100));
  EXPECT_THAT(backend_->keys("fns"), ElementsAre("d0", "e/1"));
  int recorded = 0;
  // The action label picks out the batch deletes, which must leave one success record each.
  for (const auto& record : made_.sink->named("uniclient.req.succeed"))
    recorded += record.label("action") == "delete_multi_objects" ? 1 : 0;
  EXPECT_EQ(recorded, 25);
}

// The two 64-bit fields are the settings as the caller gives them; the two vectors hold what must
// reach the backend, one entry per request.
struct BatchingCase {
  std::string name;
  int keys;
  std::int64_t list_max_keys;
  std::int64_t batch_size;
  std::vector<int> lists_max_keys_sent;
  std::vector<int> batches;
};

// The 550 keys come in pages of 250, 250 and 50, so the batches are 100, 100, 50, then the same
// again, then 50: a short batch at a page's end is not filled from the next page. Settings of 1500
// and 2000 are both cut to 1000, and zeros become 1000 and 100.
TEST_F(FolderDelete, BatchesNeverSpanPagesAndSettingsAreBroughtIntoRange) {
  const BatchingCase cases[] = {
      {"pages of 250", 550, 250, 100, {250, 250, 250}, {100, 100, 50, 100, 100, 50, 50}},
      {"too large settings", 1500, 1500, 2000, {1000, 1000}, {1000, 500}},
      {"zero settings", 150, 0, 0, {1000}, {100, 50}},
      {"folder marker included", 0, 10, 5, {10}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<FakeUniClient>();
    fresh->add_bucket("fns", BucketType::Fns);
    for (int i = 0; i < c.keys; ++i) fresh->put("fns", fmt::format("f/{:05}", i), "x");
    // Zero keys stands for a folder with nothing but its marker. The listing returns the marker
    // like any other key, so it goes out in a batch of one.
    if (c.keys == 0) fresh->put("fns", "f/", "");
    auto made = make_client(fresh);
    ASSERT_TRUE(made.client);
    DeleteOptions options = quick_options();
    options.delete_list_max_keys = c.list_max_keys;
    options.delete_all_batch_size = c.batch_size;
    ASSERT_TRUE(
        made.client->delete_folder_with_options("fns", "f/", true, path_options(options, false)));
    std::vector<int> max_keys;
    for (const auto& call : fresh->calls("list_objects"))
      max_keys.push_back(std::stoi(call.args.at("max_keys")));
    EXPECT_EQ(max_keys, c.lists_max_keys_sent);
    std::vector<int> sizes;
    for (const auto& call : fresh->calls("delete_multi_objects"))
      sizes.push_back(std::stoi(call.args.at("count")));
    EXPECT_EQ(sizes, c.batches);
    EXPECT_THAT(fresh->keys("fns"), IsEmpty());
    made.client->close();
  }
}

// The one listing finds nothing, so neither a batch nor a single delete of the marker follows.
TEST_F(FolderDelete, EmptyFlatFolderSendsNoDelete) {
  backend_->put("fns", "other", "x");
  ASSERT_TRUE(delete_folder("fns", "gone/", true));
  EXPECT_EQ(backend_->call_count("list_objects"), 1);
  EXPECT_EQ(backend_->call_count("delete_multi_objects"), 0);
  EXPECT_EQ(backend_->call_count("delete_object"), 0);
}

// With pages of 100, the 250 keys would need three batches. The second request fails as a whole,
// which is not retried although retries are set, so the third is never sent and 150 keys stay.
TEST_F(FolderDelete, FailedBatchEndsTheDeleteAndSkipsTheRebuild) {
  put_keys("x/y/", 250);
  DeleteOptions options = quick_options();
  options.delete_list_max_keys = 100;
  backend_->fail("delete_multi_objects", service_error(500), 2);
  auto deleted = delete_folder("fns", "x/y", true, path_options(options, true));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), service_error(500));
  EXPECT_EQ(batch_sizes(), (std::vector<int>{100, 100}));
  // The first page is gone, the rest stays.
  EXPECT_EQ(backend_->keys("fns").size(), 150u);
  // A rebuild would have to look up or write parent markers; neither request shows up, so it was
  // not started.
  EXPECT_EQ(backend_->call_count("get_file_status"), 0);
  EXPECT_EQ(backend_->call_count("put_object_from_buffer"), 0);
}

// The two failures hit different steps. The first run gets its bucket type and fails at the
// listing; the second fails earlier, at the type. Neither reaches a delete, so all three keys
// remain.
TEST_F(FolderDelete, ListingAndBucketTypeErrorsPassThrough) {
  put_keys("x/", 3);
  backend_->fail_next("list_objects", service_error(503));
  auto listed = delete_folder("fns", "x/", true);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), service_error(503));
  backend_->fail_next("get_bucket_type", service_error(403));
  auto typed = delete_folder("fns", "x/", true);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), service_error(403));
  EXPECT_EQ(backend_->call_count("delete_multi_objects"), 0);
  EXPECT_EQ(backend_->keys("fns").size(), 3u);
}

// Removing the last key below "x/y/z" leaves no object to stand for its parents. Without the
// rebuild the bucket ends up empty; with it the markers "x/" and "x/y/" are written, but none for
// the deleted folder itself.
TEST_F(FolderDelete, ParentsAreRebuiltOnlyWhenAsked) {
  backend_->put("fns", "x/y/z/1", "x");
  ASSERT_TRUE(delete_folder("fns", "x/y/z", true, path_options(std::nullopt, false)));
  EXPECT_EQ(backend_->call_count("put_object_from_buffer"), 0);
  EXPECT_EQ(backend_->call_count("get_file_status"), 0);

  // The first delete removed this key, so it is stored again for the second half.
  backend_->put("fns", "x/y/z/1", "x");
  ASSERT_TRUE(delete_folder("fns", "x/y/z", true, path_options(std::nullopt, true)));
  std::vector<std::string> written;
  for (const auto& call : backend_->calls("put_object_from_buffer")) written.push_back(call.key);
  EXPECT_THAT(written, ElementsAre("x/", "x/y/"));
  EXPECT_THAT(backend_->keys("fns"), ElementsAre("x/", "x/y/"));
}

// The key k1 is throttled in the first two answers and passes in the third. The key k2 is deleted
// by the first request and must not be sent again.
TEST_F(FolderDelete, ThrottledKeysAreRetriedAlone) {
  backend_->put("fns", "k1", "x");
  backend_->put("fns", "k2", "x");
  backend_->fail_batch_key("k1", "SlowDown", 2);
  DeleteOptions pausing = quick_options();
  // A non-zero interval takes the branch that sleeps, which the quick options otherwise skip; one
  // millisecond keeps it short.
  pausing.retry_interval_millis = 1;
  ASSERT_TRUE(delete_keys({"k1", "k2"}, pausing));
  const auto calls = backend_->calls("delete_multi_objects");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args.at("keys"), "k1,k2");
  EXPECT_EQ(calls[1].args.at("keys"), "k1");
  EXPECT_EQ(calls[2].args.at("keys"), "k1");
  EXPECT_THAT(backend_->keys("fns"), IsEmpty());
}

// The expected requests are the retries plus one, and still one when the count is negative.
struct RetryCase {
  std::string name;
  std::int64_t retries;
  int requests;
};

// The quote inside the key shows that keys are escaped in the message. The key "ok" is deleted by
// the first request, so it must be absent from the list.
TEST_F(FolderDelete, RetriesThatRunOutNameTheKeysLeft) {
  const RetryCase cases[] = {{"default count", 3, 4}, {"no retry", 0, 1}, {"negative", -5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->put("fns", "ok", "x");
    backend_->put("fns", "a\"b", "x");
    // Far more failures than any case has attempts, so the key cannot succeed by chance of the
    // count.
    backend_->fail_batch_key("a\"b", "SlowDown", 100);
    // The backend is shared by all the cases, so each one counts its requests from where the last
    // one stopped.
    const int before = backend_->call_count("delete_multi_objects");
    auto deleted = delete_keys({"a\"b", "ok"}, quick_options(c.retries));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), KivError::client_error(R"(delete keys failed, keys: ["a\"b"])"));
    EXPECT_EQ(backend_->call_count("delete_multi_objects") - before, c.requests);
    // Failures not used up would otherwise carry over into the next case.
    backend_->clear_failures();
  }
}

// The answer holds a retryable and a final failure. The final one decides: the message names
// "denied", and the single request shows that "slow" got no second try.
TEST_F(FolderDelete, AKeyFailingForGoodEndsTheBatchAtOnce) {
  backend_->put("fns", "slow", "x");
  backend_->put("fns", "denied", "x");
  // The retryable key comes first in the answer and is still not retried.
  backend_->fail_batch_key("slow", "SlowDown");
  backend_->fail_batch_key("denied", "AccessDenied");
  auto deleted = delete_keys({"slow", "denied"}, quick_options());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(),
            KivError::client_error(
                "delete key failed, key: denied, code: AccessDenied, message: scripted failure"));
  EXPECT_EQ(backend_->call_count("delete_multi_objects"), 1);

  // An empty set of codes makes every failed key final.
  backend_->fail_batch_key("slow", "SlowDown");
  DeleteOptions none = quick_options();
  none.set_retryable_codes({});
  auto refused = delete_keys({"slow"}, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            KivError::client_error(
                "delete key failed, key: slow, code: SlowDown, message: scripted failure"));
}

// An empty key list succeeds without a request. A request that fails as a whole comes back after
// one try, although three retries are allowed, because those apply to keys reported inside an
// answer.
TEST_F(FolderDelete, RequestFailuresAndEmptyBatches) {
  EXPECT_TRUE(delete_keys({}, quick_options()));
  EXPECT_EQ(backend_->call_count("delete_multi_objects"), 0);
  backend_->fail_next("delete_multi_objects", service_error(503));
  auto deleted = delete_keys({"k"}, quick_options());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), service_error(503));
  EXPECT_EQ(backend_->call_count("delete_multi_objects"), 1);
}

// Runs the fixture's helpers on the other backend type, whose set of retryable codes differs.
class InternalBackendDelete : public FolderDelete {
 protected:
  InternalBackendDelete() : FolderDelete(BackendType::DravikKiv) {}
};

// On this backend the text "503" is retried, so the first answer fails and the second request
// succeeds, two in all. The name "ServiceUnavailable" is not in its set and ends the delete at
// once.
TEST_F(InternalBackendDelete, StatusTextsStandForTheCodes) {
  backend_->put("fns", "k", "x");
  backend_->fail_batch_key("k", "503");
  EXPECT_TRUE(delete_keys({"k"}, quick_options()));
  EXPECT_EQ(backend_->call_count("delete_multi_objects"), 2);

  backend_->put("fns", "k", "x");
  backend_->fail_batch_key("k", "ServiceUnavailable");
  auto deleted = delete_keys({"k"}, quick_options());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(),
            KivError::client_error("delete key failed, key: k, code: "
                                   "ServiceUnavailable, message: scripted failure"));
}

}  // namespace
}  // namespace kivnativeclient_core
