/*
 * Runs a KivClient against a fake backend and compares two traces of a call: what the backend
 * logged and what the metric sink recorded. A shared fixture stores one object, builds the client
 * on the fake and closes it afterwards. A parameter table covers the plain operations, while
 * separate tests cover errors, puts, multipart uploads, audit lines, threads and cancellation.
 * Failures are scripted on the fake before the call they should hit, and a gate holds a put in
 * flight where a test needs it unfinished.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/metrics/audit_target.h"
#include "kivnativeclient_core/metrics/names.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core {
namespace {

using test_support::FakeUniClient;
using test_support::make_client;
using test_support::RecordedMetric;
using ::testing::HasSubstr;

namespace names = metrics::names;

platform::bytes::Bytes bytes_of(std::string_view text) {
  return platform::bytes::Bytes::copy_of(text);
}

// Gives a test its own backend, client and sink, so counts such as "exactly one call" are not
// disturbed by other tests. `client_` is a second handle to the client inside `made_`.
class KivClientOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeUniClient>();
    backend_->add_bucket("b");
    backend_->add_bucket("h", orv_kiv_sdk::BucketType::Hns);
    // Five bytes long, which the multipart test relies on when it copies the range 0-4.
    backend_->put("b", "k", "hello");
    // The fixture keeps its own pointer to the backend, so a test can still script failures and
    // read the call log once the client is built.
    made_ = make_client(backend_);
    ASSERT_TRUE(made_.client);
    client_ = made_.client;
  }
  void TearDown() override {
    // A fatal failure in SetUp leaves `client_` null, and gtest still runs TearDown after it.
    if (client_) client_->close();
  }

  // The one outcome counter recorded so far.
  RecordedMetric outcome() const {
    // Meant for tests that make one operation: success and failure counters are added up, so an
    // operation that recorded both would fail the check as well.
    auto succeeded = made_.sink->named(names::kReqSucceed);
    auto failed = made_.sink->named(names::kReqFailed);
    // EXPECT is used because ASSERT needs a function returning void. If nothing was recorded,
    // `at(0)` throws and the test fails there.
    EXPECT_EQ(succeeded.size() + failed.size(), 1u);
    return succeeded.empty() ? failed.at(0) : succeeded.at(0);
  }

  std::shared_ptr<FakeUniClient> backend_;
  test_support::ClientUnderTest made_;
  std::shared_ptr<KivClient> client_;
};

struct OperationCase {
  // Becomes the suffix of the generated test name, so it has to be unique in the table and made of
  // characters gtest accepts.
  std::string name;
  // Runs the blocking entry; true when it succeeded.
  std::function<bool(KivClient&)> run;
  // The name in the backend's log and the `action` label are kept apart because they can differ:
  // the BucketType row calls `get_bucket_type` but is recorded as `head_bucket`.
  std::string backend_operation;
  std::string action;
  // The key the backend sees and the metrics do not record when empty.
  std::string key;
};

// The fixture is rebuilt for each row, so rows that delete or rename `k` do not affect the rows
// after them.
class EachOperation : public KivClientOperations,
                      public ::testing::WithParamInterface<OperationCase> {};

TEST_P(EachOperation, MakesOneBackendCallAndRecordsIt) {
  const auto& c = GetParam();
  EXPECT_TRUE(c.run(*client_));
  auto calls = backend_->calls(c.backend_operation);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bucket, "b");
  if (!c.key.empty()) {
    EXPECT_EQ(calls[0].key, c.key);
  }
  auto counter = outcome();
  EXPECT_EQ(counter.name, names::kReqSucceed);
  // The whole ordered list is compared, so an additional label, such as the key, or a changed
  // order fails the test.
  EXPECT_EQ(counter.labels, (std::vector<std::pair<std::string, std::string>>{{"action", c.action},
                                                                              {"bucket", "b"}}));
  // These operations record latency under the general name; puts use a name chosen by size
  // instead.
  EXPECT_EQ(made_.sink->named(names::kReqLatency).size(), 1u);
}

// Reduces results with different value types to the bool that `OperationCase::run` returns.
bool ok(const auto& result) { return result.has_value(); }

// Rows whose call names no single object leave the key empty. Rename expects the source key `k`,
// while Copy expects the destination key `dst`.
INSTANTIATE_TEST_SUITE_P(
    KivClient, EachOperation,
    ::testing::Values(
        OperationCase{"HeadObject", [](KivClient& c) { return ok(c.head_object("b", "k", {})); },
                      "head_object", "head_object", "k"},
        OperationCase{"FileStatus", [](KivClient& c) { return ok(c.get_file_status("b", "k")); },
                      "get_file_status", "get_file_status", "k"},
        OperationCase{"HeadBucket", [](KivClient& c) { return ok(c.head_bucket("b")); },
                      "head_bucket", "head_bucket", ""},
        OperationCase{"BucketType", [](KivClient& c) { return ok(c.get_bucket_type("b")); },
                      "get_bucket_type", "head_bucket", ""},
        OperationCase{
            "ListObjects",
            [](KivClient& c) { return ok(c.list_objects("b", "", -1, "", "", "", false)); },
            "list_objects", "list_objects", ""},
        OperationCase{"DeleteObject",
                      [](KivClient& c) { return ok(c.delete_object("b", "k", false, {})); },
                      "delete_object", "delete_object", "k"},
        OperationCase{"DeleteBatch",
                      [](KivClient& c) {
                        // `x` was never stored, so this row also shows that a batch naming a
                        // missing key still counts as a success.
                        return ok(c.delete_multi_objects("b", {"k", "x"}));
                      },
                      "delete_multi_objects", "delete_multi_objects", ""},
        OperationCase{"Rename",
                      [](KivClient& c) { return ok(c.rename_object("b", "k", "k2", false, true)); },
                      "rename_object", "rename_object", "k"},
        OperationCase{"Copy",
                      [](KivClient& c) {
                        // The destination bucket and key come before the source pair.
                        return ok(c.copy_object("b", "dst", "b", "k", {}, {}, {}, {}, {}));
                      },
                      "copy_object", "copy_object", "dst"},
        OperationCase{"PutTags",
                      [](KivClient& c) {
                        return ok(c.put_object_tags("b", "k", {{"a", "1"}}));
                      },
                      "put_object_tags", "put_object_tags", "k"},
        OperationCase{"GetTags", [](KivClient& c) { return ok(c.get_object_tags("b", "k")); },
                      "get_object_tags", "get_object_tags", "k"},
        OperationCase{"DeleteTags", [](KivClient& c) { return ok(c.delete_object_tags("b", "k")); },
                      "delete_object_tags", "delete_object_tags", "k"},
        OperationCase{"PutSymlink",
                      [](KivClient& c) { return ok(c.put_symlink("b", "ln", "", "k", {}, {})); },
                      "put_symlink", "put_symlink", "ln"},
        OperationCase{"CreateMultipart",
                      [](KivClient& c) { return ok(c.create_multipart_upload("b", "m", {}, {})); },
                      "create_multipart_upload", "create_multipart_upload", "m"},
        OperationCase{
            "ListUploads",
            [](KivClient& c) { return ok(c.list_multipart_uploads("b", "", "", "", -1)); },
            "list_multipart_uploads", "list_multipart_uploads", ""}),
    [](const auto& info) { return info.param.name; });

// Two operations run here, so `outcome()`, which insists on a single counter, cannot be used; the
// counters are read in the order of the calls.
TEST_F(KivClientOperations, BucketOperationsRecordNoKey) {
  ASSERT_TRUE(client_->create_bucket("nb", "fns"));
  ASSERT_TRUE(client_->delete_bucket("nb"));
  auto calls = backend_->calls("create_bucket");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bucket, "nb");
  auto counters = made_.sink->named(names::kReqSucceed);
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(counters[0].label("action"), "create_bucket");
  EXPECT_EQ(counters[1].label("action"), "delete_bucket");
}

TEST_F(KivClientOperations, ErrorsPassThroughUnchangedAndAreClassified) {
  auto error = KivError::server_error({.message = "gone",
                                       .code = "NoSuchKey",
                                       .request_id = "r1",
                                       .ec = "0026-1",
                                       .status_code = 404});
  // `k` exists, so the 404 can come only from this scripted error, which has to be armed before
  // the call.
  backend_->fail_next("head_object", error);
  auto head = client_->head_object("b", "k", {});
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), error);
  auto counter = outcome();
  EXPECT_EQ(counter.name, names::kReqFailed);
  // A failure appends status code, ec and error type to the two labels of a success. The message,
  // code and request id do not become labels.
  EXPECT_EQ(counter.labels,
            (std::vector<std::pair<std::string, std::string>>{{"action", "head_object"},
                                                              {"bucket", "b"},
                                                              {"status_code", "404"},
                                                              {"ec", "0026-1"},
                                                              {"error_type", "server"}}));
}

TEST_F(KivClientOperations, ReadingPartZeroIsABasicClientFailure) {
  // The async entry is driven to its end on the client's own runtime while the test thread waits.
  auto part = client_->runtime()->block_on(
      client_->get_uploaded_part_async("b", "k", "upload", 0, {}, {}, {}));
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error(), KivError::client_error("get_uploaded_part::part_number is less than 0"));
  auto counter = outcome();
  EXPECT_EQ(counter.label("action"), "get_uploaded_part");
  EXPECT_EQ(counter.label("client_error_kind"), "basic");
  // The refusal happens before the backend is asked, yet it still leaves one failure counter.
  EXPECT_EQ(backend_->call_count("do_get_uploaded_part"), 0);
}

TEST_F(KivClientOperations, PutRecordsTrafficAndSizeClassedLatency) {
  auto put = client_->put_object("b", "p", bytes_of("12345"), 5, {}, {});
  ASSERT_TRUE(put);
  EXPECT_EQ(backend_->object("b", "p")->data, "12345");
  auto traffic = made_.sink->named(names::kReqTraffic);
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_EQ(traffic[0].value, 5);
  EXPECT_EQ(traffic[0].label("action"), "put_object");
  // Five bytes fall into the 8kb class, and the size-classed name replaces the general latency
  // rather than adding to it, as the next check shows.
  EXPECT_EQ(made_.sink->named("uniclient.write.latency.8kb").size(), 1u);
  EXPECT_TRUE(made_.sink->named(names::kReqLatency).empty());
}

TEST_F(KivClientOperations, EmptyAndFailedPutsRecordNoTraffic) {
  ASSERT_TRUE(client_->put_object("b", "empty", std::nullopt, 0, {}, {}));
  backend_->fail_next("put_object_from_buffer", KivError::client_error("refused"));
  EXPECT_FALSE(client_->put_object("b", "x", bytes_of("abc"), 3, {}, {}));
  EXPECT_TRUE(made_.sink->named(names::kReqTraffic).empty());
  // Both puts are in this count: an empty put and a failed put still record latency, though
  // neither records traffic.
  EXPECT_EQ(made_.sink->named("uniclient.write.latency.8kb").size(), 2u);
  EXPECT_EQ(made_.sink->named(names::kReqFailed).size(), 1u);
}

// Three bytes go out with a declared length of 7. The backend must see 7, so the client may not
// recompute the length from the body.
TEST_F(KivClientOperations, ContentLengthIsPassedOnUnchanged) {
  (void)client_->put_object("b", "odd", bytes_of("abc"), 7, {}, {});
  auto calls = backend_->calls("put_object_from_buffer");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.at("content_length"), "7");
}

TEST_F(KivClientOperations, MultipartRoundTripRecordsEachStep) {
  auto created = client_->create_multipart_upload("b", "m", {}, {});
  ASSERT_TRUE(created);
  auto part = client_->upload_part("b", "m", created->upload_id, 1, bytes_of("abc"), 3, {});
  ASSERT_TRUE(part);
  auto copied = client_->upload_part_copy("b", "m", "b", "k", created->upload_id, 2,
                                          std::string("bytes=0-4"), {}, {}, {});
  ASSERT_TRUE(copied);
  auto done = client_->complete_multipart_upload("b", "m", created->upload_id,
                                                 {{1, part->etag}, {2, copied->etag}}, false, {});
  ASSERT_TRUE(done);
  // Part 1 is `abc` and part 2 is bytes 0 to 4 of `k`; the range includes both ends and so takes
  // all of `hello`.
  EXPECT_EQ(backend_->object("b", "m")->data, "abchello");
  std::vector<std::string> actions;
  for (const auto& r : made_.sink->named(names::kReqSucceed)) actions.push_back(*r.label("action"));
  EXPECT_EQ(actions, (std::vector<std::string>{"create_multipart_upload", "upload_part",
                                               "upload_part_copy", "complete_multipart_upload"}));
  // The part copy moves no bytes through the client.
  auto traffic = made_.sink->named(names::kReqTraffic);
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_EQ(traffic[0].label("action"), "upload_part");
  // An upload id that was never created must give an error, not a quiet success.
  auto aborted = client_->abort_multipart_upload("b", "m", "no-such-upload");
  EXPECT_FALSE(aborted);
}

TEST_F(KivClientOperations, AuditLineForSuccessOnly) {
  // Has to exist before the calls, since it captures what is logged during its lifetime.
  platform::log::ScopedCapture capture(platform::log::Level::Debug);
  ASSERT_TRUE(client_->head_object("b", "k", {}));
  EXPECT_FALSE(client_->head_object("b", "missing", {}));
  int audit = 0;
  for (const auto& record : capture.sink().records()) {
    // Other log lines may be captured too, so the count covers the audit target alone.
    if (record.target != metrics::audit_target()) continue;
    ++audit;
    // The expected text stops before the id itself, so the check does not depend on its value.
    EXPECT_THAT(record.message, HasSubstr("head_object for bucket b with key k, request_id "));
  }
  EXPECT_EQ(audit, 1);
}

// Asking for a parent rebuild neither fails the delete, nor adds a second `delete_object` call,
// nor turns it into a recursive one.
TEST_F(KivClientOperations, DeleteWithRebuildRequestStillSucceeds) {
  PathOptions options;
  options.rebuild_parent = true;
  EXPECT_TRUE(client_->delete_object("b", "k", false, options));
  auto calls = backend_->calls("delete_object");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.at("recursive"), "false");
  EXPECT_EQ(calls[0].args.at("version_id"), "");
}

TEST_F(KivClientOperations, ManyJavaThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The rest can be
    // captured by reference, as the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Thread 3 in round 7 uses `t3-7`, so no thread relies on an object that another one
        // wrote.
        const auto key = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!client_->put_object("b", key, bytes_of("x"), 1, {}, {})) failures.fetch_add(1);
        if (!client_->head_object("b", key, {})) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 16 threads with 40 rounds of one put and one head make 1280, so a counter lost to a race would
  // show here.
  EXPECT_EQ(made_.sink->counter_total(names::kReqSucceed), 16 * 40 * 2);
}

}  // namespace
}  // namespace kivnativeclient_core

namespace kivnativeclient_core {
namespace {

class CancellationRace : public KivClientOperations {
 protected:
  // The outer optional is empty when the notice won the race; otherwise it holds the put's own
  // result, success or error. The call blocks its thread, so a notice during the race has to come
  // from another one.
  std::optional<KivResult<UniPutObjectOutput>> race(platform::async::Notified cancel) {
    return client_->runtime()->block_on(
        client_->put_or_cancel_select("b", "m/", WriteOptions{}, std::move(cancel)));
  }
};

TEST_F(CancellationRace, NoticeBeforeTheAnswerAbandonsTheOperationUnrecorded) {
  auto gate = backend_->gate("put_object_from_buffer");
  platform::async::Notify notice;
  // Registered before the notifier starts, because a notice does not reach registrations made
  // after it, as the next test shows.
  auto cancel = notice.registration();
  std::thread notifier([&] {
    // Waits until the put has reached the backend, so the notice interrupts an operation in flight
    // and not one that has yet to begin.
    gate->wait_for_arrivals(1, std::chrono::seconds(10));
    notice.notify_waiters();
  });
  auto outcome = race(std::move(cancel));
  notifier.join();
  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(made_.sink->records().empty());
  // Checked while the gate is still closed. Opening it earlier could let the held put store the
  // object first.
  EXPECT_FALSE(backend_->object("b", "m/").has_value());
  gate->open();
}

TEST_F(CancellationRace, ANoticeBeforeTheRaceIsNotSeenAndErrorsAreResults) {
  platform::async::Notify notice;
  notice.notify_waiters();
  // The notice above was sent with nobody registered, so this race runs to its end and the put
  // succeeds.
  auto outcome = race(notice.registration());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());

  backend_->fail_next("put_object_from_buffer", KivError::client_error("refused"));
  // The earlier registration was moved into the first race, so this one needs a new one. The
  // refusal comes back inside a filled optional, which keeps it distinct from a cancellation.
  outcome = race(notice.registration());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), KivError::client_error("refused"));
}

}  // namespace
}  // namespace kivnativeclient_core
