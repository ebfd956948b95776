/*
 * Checks renames of files, paths and folders, and the tasks behind them, against an in-memory
 * backend that records its calls. The fixture builds a client on a fake with two flat buckets and
 * a hierarchical one; the tests then compare the stored keys and the number of requests of each
 * kind. Programmed failures stand in for refusals by the service. Gates hold chosen requests, so
 * that limits and cancellation can be observed while a rename runs on a second thread. The last
 * tests use tickets, jobs and destination keys directly, without a backend.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kivnativeclient_core/common/semaphore.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/kiv_client/rename_tasks.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/testing/eventually.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core {
namespace {

using orv_kiv_sdk::BucketType;
using test_support::eventually;
using test_support::FakeUniClient;
using test_support::make_client;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The code doubles as the message, so a test can look for it both in the error and in the log
// text.
KivError service_error(std::int64_t status, std::string code) {
  return KivError::server_error({.message = code, .code = code, .status_code = status});
}

// Keeps the order in which the calls were recorded.
std::vector<std::string> keys_of(const std::vector<test_support::FakeCall>& calls) {
  std::vector<std::string> keys;
  for (const auto& call : calls) keys.push_back(call.key);
  return keys;
}

// Answers a status for a folder that exists only as a prefix, as the services do.
class FolderAwareFake : public FakeUniClient {
 public:
  using FakeUniClient::FakeUniClient;
  // A key that is stored, or an error other than 404, is answered as is. After a 404 the stored
  // keys are searched for one below the folder: with "dir/x" stored, a request for "dir" succeeds
  // and returns the key "dir/x". If there is none, the 404 stands.
  UniTask<UniGetFileStatusOutput> get_file_status(std::string bucket, std::string key) override {
    KivResult<UniGetFileStatusOutput> exact = co_await FakeUniClient::get_file_status(bucket, key);
    if (exact || !exact.error().server() || exact.error().server()->status_code != 404)
      co_return exact;
    const std::string folder = key.empty() || key.ends_with('/') ? key : key + "/";
    for (const auto& stored : keys(bucket)) {
      if (stored.starts_with(folder)) co_return UniGetFileStatusOutput{.key = stored};
    }
    co_return exact;
  }
};

// Buckets "f" and "g" are flat and "h" is hierarchical, which decides between a single folder
// rename and a move entry by entry.
class RenameTest : public ::testing::Test {
 protected:
  // Can be called again within a test for an empty backend with fresh call counts, or for another
  // backend type or configuration. The previous client is closed before it is replaced.
  void make(BackendType type = BackendType::OrvaneKiv,
            KivClientConfig config = test_support::small_config()) {
    if (made_.client) made_.client->close();
    backend_ = std::make_shared<FolderAwareFake>(type);
    backend_->add_bucket("f", BucketType::Fns);
    backend_->add_bucket("g", BucketType::Fns);
    backend_->add_bucket("h", BucketType::Hns);
    made_ = make_client(backend_, std::move(config));
    ASSERT_TRUE(made_.client);
  }
  void SetUp() override { make(); }
  void TearDown() override { made_.client->close(); }

  // Always allows folder renames; the test of the refusal calls the client directly.
  KivResult<void> rename_path(std::string bucket, std::string dst, std::string src,
                              std::optional<RenameOptions> options = std::nullopt,
                              std::optional<std::string> src_bucket = std::nullopt) {
    return made_.client->rename_path(std::move(bucket), std::move(dst), std::move(src), true,
                                     std::move(src_bucket), std::move(options));
  }
  // Drives the client's coroutine directly, without the source lookup that rename_path would do
  // first.
  KivResult<void> rename_folder(std::string dst_bucket, std::string dst, std::string src_bucket,
                                std::string src, std::optional<RenameOptions> options = {}) {
    return made_.client->run_blocking(
        made_.client->rename_folder(std::move(dst_bucket), std::move(dst), std::move(src_bucket),
                                    std::move(src), std::move(options)));
  }
  // Takes the etag, size and checksum from the stored object, in place of the lookup in
  // rename_path. A source that does not exist gets an empty etag and zeros.
  KivResult<void> rename_file(std::string dst_bucket, std::string dst, std::string src_bucket,
                              std::string src, std::optional<RenameOptions> options = {}) {
    auto object = backend_->object(src_bucket, src);
    return made_.client->run_blocking(made_.client->rename_file(
        std::move(dst_bucket), std::move(dst), std::move(src_bucket), std::move(src),
        object ? object->etag : "", std::move(options),
        object ? static_cast<std::int64_t>(object->data.size()) : 0, object ? object->crc64 : 0));
  }

  std::shared_ptr<FakeUniClient> backend_;
  test_support::ClientUnderTest made_;
};

// --- File rename.

TEST_F(RenameTest, FileRenameInOneBucketUsesTheBackendRename) {
  backend_->put("f", "a/x", "data");
  ASSERT_TRUE(rename_file("f", "b/x", "f", "a/x"));
  EXPECT_EQ(backend_->object("f", "b/x")->data, "data");
  EXPECT_FALSE(backend_->object("f", "a/x"));
  EXPECT_EQ(backend_->call_count("copy_object"), 0);
  // The bucket type is asked for only after a refused rename, so a rename that succeeds costs no
  // such request.
  EXPECT_EQ(backend_->call_count("get_bucket_type"), 0);

  auto same = rename_file("f", "b/x", "f", "b/x");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().client()->message, "both bucket and key are same");
}

TEST_F(RenameTest, FileRenameAcrossBucketsCopiesAndDeletes) {
  backend_->put("f", "x", "data");
  ASSERT_TRUE(rename_file("g", "x", "f", "x"));
  EXPECT_EQ(backend_->object("g", "x")->data, "data");
  EXPECT_FALSE(backend_->object("f", "x"));
  EXPECT_EQ(backend_->call_count("rename_object"), 0);
  // The rename request is not even tried between buckets: one copy and one delete do the whole
  // work.
  EXPECT_EQ(backend_->call_count("copy_object"), 1);
  EXPECT_THAT(keys_of(backend_->calls("delete_object")), ElementsAre("x"));
}

TEST_F(RenameTest, RefusedRenameFallsBackOnlyInAFlatBucket) {
  backend_->put("f", "x", "data");
  // The failure stays in force, so it also meets the second rename, the one in the hierarchical
  // bucket.
  backend_->fail("rename_object", service_error(501, "NotImplemented"));
  ASSERT_TRUE(rename_file("f", "y", "f", "x"));
  EXPECT_EQ(backend_->object("f", "y")->data, "data");
  EXPECT_FALSE(backend_->object("f", "x"));
  EXPECT_EQ(backend_->call_count("get_bucket_type"), 1);

  backend_->put("h", "x", "data");
  auto refused = rename_file("h", "y", "h", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().server()->code, "NotImplemented");
  EXPECT_TRUE(backend_->object("h", "x"));
  // Still the one copy made in the flat bucket: the refusal in "h" led to no copy, and its source
  // is untouched.
  EXPECT_EQ(backend_->call_count("copy_object"), 1);
}

TEST_F(RenameTest, FailedFallbackReturnsTheCopyErrorAndLogsTheRenameError) {
  backend_->put("f", "x", "new");
  // The destination exists and overwriting is forbidden, so the copy that follows the refused
  // rename has to fail as well.
  backend_->put("f", "y", "old");
  backend_->fail("rename_object", service_error(501, "NotImplemented"));
  platform::log::ScopedCapture capture;
  RenameOptions options{.forbid_overwrite = true};
  auto renamed = rename_file("f", "y", "f", "x", options);
  ASSERT_FALSE(renamed);
  ASSERT_NE(renamed.error().server(), nullptr);
  // The caller sees the error of the copy; the 501 of the rename appears only in the log, which is
  // checked at the end.
  EXPECT_EQ(renamed.error().server()->code, "ObjectAlreadyExists");
  EXPECT_EQ(backend_->object("f", "y")->data, "old");
  EXPECT_EQ(backend_->object("f", "x")->data, "new");
  // The failed copy must keep the delete from running, or the data would be lost.
  EXPECT_EQ(backend_->call_count("delete_object"), 0);
  EXPECT_TRUE(capture.sink().contains("NotImplemented"));
}

TEST_F(RenameTest, RecursiveMkdirOnlyForThePublicCloudBackend) {
  // The option is set for each backend type, but only the first one may receive it as true; the
  // others get false and the rename still succeeds.
  for (auto type : {BackendType::OrvaneKiv, BackendType::OrvanePel, BackendType::DravikKiv}) {
    make(type);
    backend_->put("f", "x", "data");
    ASSERT_TRUE(rename_file("f", "y", "f", "x", RenameOptions{.recursive_mkdir = true}));
    EXPECT_EQ(backend_->calls("rename_object")[0].args.at("recursive_mkdir"),
              type == BackendType::OrvaneKiv ? "true" : "false");
  }
}

TEST_F(RenameTest, ParentRebuildAfterAFileRename) {
  backend_->put("f", "a/b/x", "data");
  ASSERT_TRUE(rename_file("f", "c/x", "f", "a/b/x", RenameOptions{.rebuild_parent = true}));
  // "a/b/x" was the only key below these folders, so without the markers both would be gone after
  // the rename.
  EXPECT_TRUE(backend_->object("f", "a/"));
  EXPECT_TRUE(backend_->object("f", "a/b/"));

  backend_->put("f", "p/q/x", "data");
  ASSERT_TRUE(rename_file("f", "c/y", "f", "p/q/x"));
  // Without the option no marker is written, and "p/" vanishes along with its last key.
  EXPECT_FALSE(backend_->object("f", "p/"));
}

// --- Rename of a path.

TEST_F(RenameTest, PathRenameSettlesTheDestinationKey) {
  // An optional key, existing, is stored before the rename to make the destination a folder or a
  // file.
  struct Case {
    std::string src, dst, expected;
    std::string existing;
  };
  // "dir" counts as a folder because "dir/marker" is stored, so the file goes below it. "file"
  // exists as an object and is overwritten, while "none" does not exist and becomes the new name.
  const Case cases[] = {
      {"a/x.txt", "b/", "b/x.txt", ""}, {"a/x.txt", "dir", "dir/x.txt", "dir/marker"},
      {"a/x.txt", "none", "none", ""},  {"a/x.txt", "file", "file", "file"},
      {"x.txt", "d/", "d/x.txt", ""},   {"a/x.txt", "", "x.txt", ""},
  };
  for (const auto& c : cases) {
    make();
    backend_->put("f", c.src, "data");
    if (!c.existing.empty()) backend_->put("f", c.existing, "there");
    auto renamed = rename_path("f", c.dst, c.src);
    ASSERT_TRUE(renamed) << c.dst << ": " << renamed.error().format_message();
    EXPECT_EQ(backend_->object("f", c.expected)->data, "data") << c.dst;
    EXPECT_FALSE(backend_->object("f", c.src)) << c.dst;
    // Only a destination without a trailing slash is looked up.
    const bool looked_up = !c.dst.empty() && !c.dst.ends_with('/');
    // One status request is for the source. The second is made only for a key such as "dir", whose
    // form does not show whether it is a folder.
    EXPECT_EQ(backend_->call_count("get_file_status"), looked_up ? 2 : 1) << c.dst;
  }
}

TEST_F(RenameTest, PathRenameRefusals) {
  // "dir" exists only as the prefix of "dir/x", so this also relies on the fake's answer for
  // folders.
  backend_->put("f", "dir/x", "data");
  auto folder = made_.client->rename_path("f", "other", "dir", false, std::nullopt, std::nullopt);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().client()->message, "rename folder is not allowed");
  ASSERT_TRUE(folder.error().client()->cause);
  EXPECT_EQ(folder.error().client()->cause->text, "-3");
  // Only the source was looked up: the refusal came before any request about the destination.
  EXPECT_EQ(backend_->call_count("get_file_status"), 1);

  auto missing = rename_path("f", "y", "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(backend_->call_count("rename_object"), 0);
  EXPECT_EQ(backend_->call_count("list_objects"), 0);
}

TEST_F(RenameTest, PathRenameAcrossBuckets) {
  backend_->put("f", "a/x", "data");
  // The bucket argument is the destination, and the source bucket is given separately. The
  // trailing slash turns "b/" into "b/x".
  ASSERT_TRUE(rename_path("g", "b/", "a/x", std::nullopt, std::string("f")));
  EXPECT_EQ(backend_->object("g", "b/x")->data, "data");
  EXPECT_FALSE(backend_->object("f", "a/x"));
}

// --- Folder rename.

TEST_F(RenameTest, FolderRenameArgumentChecks) {
  auto empty = rename_folder("f", "b", "f", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().client()->message, "src_folder is empty");
  auto same = rename_folder("f", "a", "f", "a");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().client()->message, "both bucket and folder are same");
  // The two spellings differ as given, so the first comparison lets them pass. They are found
  // equal once both have their slashes, and still before anything is listed.
  auto slashed = rename_folder("f", "a/b", "f", "a/b/");
  ASSERT_FALSE(slashed);
  EXPECT_EQ(slashed.error().client()->message, "both bucket and folder are same");
  EXPECT_EQ(backend_->call_count("list_objects"), 0);
}

TEST_F(RenameTest, FolderRenameInAHierarchicalBucketIsOneRequest) {
  backend_->put("h", "a/x", "1");
  backend_->put("h", "a/b/y", "2");
  // rebuild_parent is set on purpose: the single folder rename returns before that step, and the
  // counts below would show any extra work.
  ASSERT_TRUE(rename_folder("h", "c", "h", "a", RenameOptions{.rebuild_parent = true}));
  EXPECT_EQ(backend_->call_count("get_bucket_type"), 1);
  const auto renames = backend_->calls("rename_folder");
  ASSERT_EQ(renames.size(), 1u);
  // The folders were given without slashes and reach the backend with them.
  EXPECT_EQ(renames[0].key, "a/");
  EXPECT_EQ(renames[0].args.at("new_key"), "c/");
  EXPECT_EQ(backend_->call_count("list_objects"), 0);
  EXPECT_EQ(backend_->object("h", "c/b/y")->data, "2");
}

TEST_F(RenameTest, FolderRenameEntryByEntryInAFlatBucket) {
  backend_->put("f", "a/", "");
  backend_->put("f", "a/x.txt", "1");
  backend_->put("f", "a/b/", "");
  backend_->put("f", "a/b/y", "2");
  backend_->put("f", "a/b/c/z", "3");
  backend_->put("f", "keep", "k");
  // "keep" is outside the folder and must stay. The folder lies at the top level, so the parent
  // rebuild has no marker to add, which the list of written keys below confirms.
  ASSERT_TRUE(rename_folder("f", "c", "f", "a", RenameOptions{.rebuild_parent = true}));
  EXPECT_THAT(backend_->keys("f"),
              ElementsAre("c/", "c/b/", "c/b/c/z", "c/b/y", "c/x.txt", "keep"));
  EXPECT_EQ(backend_->object("f", "c/b/c/z")->data, "3");
  // Markers are written, objects copied.
  EXPECT_EQ(backend_->call_count("copy_object"), 3);
  EXPECT_THAT(keys_of(backend_->calls("put_object_from_buffer")),
              ::testing::UnorderedElementsAre("c/", "c/b/"));
  EXPECT_EQ(backend_->call_count("rename_folder"), 0);
}

TEST_F(RenameTest, FolderRenameToTheTopOfAnotherBucket) {
  backend_->put("f", "a/", "");
  backend_->put("f", "a/x", "1");
  backend_->put("f", "a/b/y", "2");
  ASSERT_TRUE(rename_folder("g", "", "f", "a"));
  // The marker "a/" would get an empty key at the top of "g", so it is not written there, although
  // it is removed from the source.
  EXPECT_THAT(backend_->keys("g"), ElementsAre("b/y", "x"));
  EXPECT_THAT(backend_->keys("f"), IsEmpty());
  EXPECT_EQ(backend_->call_count("rename_folder"), 0);
}

TEST_F(RenameTest, FolderRenameFromAHierarchicalBucketListsEveryLevel) {
  backend_->put("h", "a/x", "1");
  backend_->put("h", "a/b/", "");
  backend_->put("h", "a/b/y", "2");
  backend_->put("h", "a/b/c/z", "3");
  // The buckets differ, so the single folder rename is not available even though the source is
  // hierarchical, and the entries are moved one by one.
  ASSERT_TRUE(rename_folder("g", "n", "h", "a"));
  EXPECT_THAT(backend_->keys("g"), ElementsAre("n/b/", "n/b/c/z", "n/b/y", "n/x"));
  EXPECT_EQ(backend_->call_count("rename_folder"), 0);
  // The delimiter makes each listing return one level, so finding "a/b/c/z" shows that the lower
  // levels were listed too.
  EXPECT_EQ(backend_->calls("list_objects")[0].args.at("delimiter"), "/");
}

TEST_F(RenameTest, ParentRebuildAfterAFolderRename) {
  backend_->put("f", "p/q/x", "1");
  ASSERT_TRUE(rename_folder("f", "r", "f", "p/q", RenameOptions{.rebuild_parent = true}));
  // "p/q/x" was the only key below "p/", so the marker is what keeps the parent folder in
  // existence.
  EXPECT_TRUE(backend_->object("f", "p/"));
  EXPECT_TRUE(backend_->object("f", "r/x"));
}

TEST_F(RenameTest, FolderIntoItsOwnSubtreeIsRefusedBeforeAnyCopy) {
  backend_->put("f", "a/x", "1");
  backend_->put("f", "a/a/y", "2");
  struct Case {
    std::string src, dst;
    bool refused;
  };
  // Folder "a" goes below itself in the first and third case, which comparing the prefixes
  // settles. The second case depends on what is stored: "a/a/y" is what makes it clash.
  const Case cases[] = {
      {"a", "a/sub", true},
      // To the top: "a/a/y" would land at "a/y", inside the source.
      {"a", "", true},
      {"a/", "a/a/", true},
  };
  for (const auto& c : cases) {
    auto renamed = rename_folder("f", c.dst, "f", c.src);
    EXPECT_FALSE(renamed) << c.src << " -> " << c.dst;
  }
  EXPECT_EQ(backend_->call_count("copy_object"), 0);
  EXPECT_EQ(backend_->call_count("delete_multi_objects"), 0);
  // Both keys are still there under their old names, so a refusal changes nothing.
  EXPECT_THAT(backend_->keys("f"), ElementsAre("a/a/y", "a/x"));

  // Moving up is fine when nothing would land inside the source.
  backend_->put("f", "p/q/z", "3");
  // The keys that would clash start with "p/q/q/". None is stored, so "p/q/z" may move up to
  // "p/z".
  ASSERT_TRUE(rename_folder("f", "p", "f", "p/q/"));
  EXPECT_TRUE(backend_->object("f", "p/z"));
  // Into another bucket there is no overlap.
  ASSERT_TRUE(rename_folder("g", "a/sub", "f", "a"));
  EXPECT_THAT(backend_->keys("g"), ElementsAre("a/sub/a/y", "a/sub/x"));
}

TEST_F(RenameTest, AtMostTenCopiesInFlight) {
  // Numbers from 100 to 114 all have three digits, so sorting the keys as text keeps them in
  // numeric order and "b/100" comes first at the end.
  for (int i = 0; i < 15; ++i) backend_->put("f", "a/" + std::to_string(100 + i), "x");
  auto gate = backend_->gate("copy_object");
  auto client = made_.client;
  // The rename blocks its caller while the gate holds the copies, so it needs a thread of its own.
  auto renaming = std::async(std::launch::async, [client] {
    return client->run_blocking(client->rename_folder("f", "b", "f", "a", std::nullopt));
  });
  ASSERT_TRUE(gate->wait_for_arrivals(10, 10s));
  // Ten of the 15 copies are held at the gate. An eleventh would show up within this short wait if
  // the limit did not work.
  EXPECT_FALSE(gate->wait_for_arrivals(11, 100ms));
  gate->open();
  auto renamed = renaming.get();
  ASSERT_TRUE(renamed) << renamed.error().format_message();
  EXPECT_EQ(backend_->keys("f").size(), 15u);
  EXPECT_EQ(backend_->keys("f").front(), "b/100");
}

TEST_F(RenameTest, SharedCopyLimitBoundsTheEntries) {
  auto config = test_support::small_config();
  // This limit replaces the default of ten, so two of the five copies may be in flight and a third
  // must not arrive.
  config.shared_upload_part_copy_tasks = 2;
  make(BackendType::OrvaneKiv, config);
  for (int i = 0; i < 5; ++i) backend_->put("f", "a/" + std::to_string(i), "x");
  auto gate = backend_->gate("copy_object");
  auto client = made_.client;
  auto renaming = std::async(std::launch::async, [client] {
    return client->run_blocking(client->rename_folder("g", "b", "f", "a", std::nullopt));
  });
  ASSERT_TRUE(gate->wait_for_arrivals(2, 10s));
  EXPECT_FALSE(gate->wait_for_arrivals(3, 100ms));
  gate->open();
  ASSERT_TRUE(renaming.get());
  EXPECT_EQ(backend_->keys("g").size(), 5u);
}

TEST_F(RenameTest, FailureMidwayCancelsAndAwaitsTheOtherTasks) {
  auto config = test_support::small_config();
  // With 4 bytes to a part, the 16 bytes of "a/big" make four parts, while the single byte of
  // "a/small" goes through one plain copy. That lets the small copy fail while the big one is
  // still at work.
  config.part_sizes.copy_part_size = 4;
  make(BackendType::OrvaneKiv, config);
  backend_->put("f", "a/big", "0123456789abcdef");
  backend_->put("f", "a/small", "s");
  const KivError failure = service_error(500, "InternalError");
  backend_->fail("copy_object", failure);
  auto parts = backend_->gate("upload_part_copy");
  auto copies = backend_->gate("copy_object");
  auto client = made_.client;
  auto renaming = std::async(std::launch::async, [client] {
    return client->run_blocking(client->rename_folder("f", "b", "f", "a", std::nullopt));
  });
  // Both copies must have reached their gates before the failure is let loose; otherwise the big
  // copy might never have started.
  ASSERT_TRUE(parts->wait_for_arrivals(3, 10s));
  ASSERT_TRUE(copies->wait_for_arrivals(1, 10s));
  // The small copy fails; the big copy is aborted while its parts are held.
  copies->open();
  ASSERT_TRUE(eventually([&] { return backend_->call_count("abort_multipart_upload") == 1; }));
  // The abort has been sent, but the parts are still held. The rename must not return yet, because
  // a part of this move could still be writing.
  EXPECT_EQ(renaming.wait_for(50ms), std::future_status::timeout);
  parts->open();
  auto renamed = renaming.get();
  ASSERT_FALSE(renamed);
  // The error of the small copy is the one returned; the cancelled big copy adds none of its own.
  EXPECT_EQ(renamed.error(), failure);
  EXPECT_EQ(backend_->call_count("complete_multipart_upload"), 0);
  // No unfinished upload is left behind in the bucket.
  EXPECT_TRUE(backend_->upload_ids("f").empty());
  // The source is untouched and nothing was deleted.
  EXPECT_THAT(backend_->keys("f"), ElementsAre("a/big", "a/small"));
  EXPECT_EQ(backend_->call_count("delete_multi_objects"), 0);
  EXPECT_EQ(backend_->call_count("delete_object"), 0);
}

TEST_F(RenameTest, ListingFailureIsReturnedAfterTheTasksEnd) {
  for (int i = 0; i < 3; ++i) backend_->put("f", "a/" + std::to_string(i), "x");
  const KivError failure = service_error(503, "SlowDown");
  // The listing itself fails, so no batch arrives and no task is started. The error passes through
  // the same job slot as a task's failure.
  backend_->fail("list_objects", failure);
  auto renamed = rename_folder("g", "b", "f", "a");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), failure);
  EXPECT_THAT(backend_->keys("g"), IsEmpty());
}

enum class Task { Listed, Walked, Marker };

// Runs one entry task of a move to its end.
boost::asio::awaitable<KivResult<void>> run_entry(Task kind, UniObject object,
                                                  std::shared_ptr<RenameJob> job) {
  // With a single permit, the check at the end shows whether the task gave it back.
  auto semaphore = common::new_semaphore(1);
  std::optional<platform::async::OwnedPermit> permit = co_await common::acquire_permit(semaphore);
  // Same order as in the real move: counted first, then the ticket is made, as its destructor
  // counts down.
  job->wait_group->add(1);
  RenameTicket ticket(job, std::move(*permit));
  if (kind == Task::Listed) {
    auto task = kiv_client::rename_listed_object_task(std::move(object), std::move(ticket));
    co_await std::move(task);
  } else if (kind == Task::Walked) {
    auto task = kiv_client::rename_walked_object_task(std::move(object), std::move(ticket));
    co_await std::move(task);
  } else {
    auto task = kiv_client::rename_marker_task(object.key, std::move(ticket));
    co_await std::move(task);
  }
  // Returns only after the ticket inside the task is gone, so this would hang if a task kept its
  // place in the group.
  co_await job->wait_group->wait();
  if (semaphore->available_permits() != 1) co_return orv_kiv_sdk::fail("permit kept");
  co_return KivResult<void>{};
}

TEST_F(RenameTest, EntryTasks) {
  struct Case {
    Task kind;
    std::string key;
    std::string dst_folder;
    bool use_rename;
    std::string operation;
    std::string written;
  };
  // An object is copied, or renamed when the job allows it; a key with a trailing slash is written
  // as a marker. The marker "a/" with an empty destination folder gets an empty key, so no request
  // is expected.
  const Case cases[] = {
      {Task::Listed, "a/x", "b/", false, "copy_object", "b/x"},
      {Task::Listed, "a/x", "b/", true, "rename_object", "b/x"},
      {Task::Walked, "a/x", "b/", false, "copy_object", "b/x"},
      {Task::Walked, "a/sub/", "b/", false, "put_object_from_buffer", "b/sub/"},
      {Task::Walked, "a/", "", false, "", ""},
      {Task::Marker, "a/sub/", "b/", false, "put_object_from_buffer", "b/sub/"},
  };
  for (const auto& c : cases) {
    make();
    backend_->put("f", "a/x", "data");
    auto job = std::make_shared<RenameJob>();
    job->client = made_.client;
    job->dst_bucket = "f";
    job->dst_folder = c.dst_folder;
    job->src_folder = "a/";
    job->use_rename = c.use_rename;
    auto object = backend_->object("f", "a/x");
    // The size matches the 4 bytes of "data". The marker task uses only the key of this entry.
    UniObject entry{.bucket = "f", .key = c.key, .etag = object->etag, .size = 4};
    ASSERT_TRUE(made_.client->run_blocking(run_entry(c.kind, std::move(entry), job))) << c.key;
    EXPECT_FALSE(job->failed()) << c.key;
    EXPECT_EQ(job->wait_group->count(), 0);
    // Counts all three operations each time, so a request of the wrong kind is noticed as well as
    // a missing one.
    for (const char* operation : {"copy_object", "rename_object", "put_object_from_buffer"})
      EXPECT_EQ(backend_->call_count(operation), c.operation == operation ? 1 : 0) << c.key;
    if (!c.written.empty()) {
      EXPECT_TRUE(backend_->object("f", c.written)) << c.key;
    }
  }
}

TEST(RenameTicket, AnUnfinishedTaskLeavesAnError) {
  auto job = std::make_shared<RenameJob>();
  auto semaphore = common::new_semaphore(1);
  job->wait_group->add(1);
  {
    RenameTicket ticket(job, *semaphore->try_acquire());
    // Two tickets now exist for one permit and one count. The one moved from must do nothing when
    // the scope ends.
    RenameTicket moved(std::move(ticket));
    EXPECT_EQ(semaphore->available_permits(), 0u);
  }
  // The permit is back and the count is zero although finish was never called, but the job has
  // failed: the entry must not pass for moved.
  EXPECT_EQ(semaphore->available_permits(), 1u);
  EXPECT_EQ(job->wait_group->count(), 0);
  EXPECT_TRUE(job->failed());
}

TEST(RenameJob, TheFirstErrorWinsAndWakesTheTasks) {
  RenameJob job;
  // Registered before the first error is stored, as the tasks do, so the notice reaches it without
  // anyone waiting yet.
  auto waiting = job.cancel.registration();
  job.store_error(KivError::client_error("first"));
  job.store_error(KivError::client_error("second"));
  ASSERT_TRUE(job.failed());
  EXPECT_EQ(job.error()->client()->message, "first");
  EXPECT_TRUE(waiting.is_notified());
}

TEST(RenameDestinationKey, ReplacesTheSourceFolder) {
  using kiv_client::rename_destination_key;
  EXPECT_EQ(rename_destination_key("c/", "a/", "a/b/x.txt"), "c/b/x.txt");
  EXPECT_EQ(rename_destination_key("c/", "a/", "a/"), "c/");
  // The source folder's own marker moved to the top of a bucket gives an empty key, which the
  // tasks take as nothing to write.
  EXPECT_EQ(rename_destination_key("", "a/", "a/"), "");
  EXPECT_EQ(rename_destination_key("c/", "a/", "z/q"), "c/z/q");
}

}  // namespace
}  // namespace kivnativeclient_core
