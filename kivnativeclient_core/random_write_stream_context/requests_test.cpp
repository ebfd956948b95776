/*
 * Runs a stream's requests against a fake backend and checks three things: the result, the calls
 * that reached the backend, and the state left in the write context. The fixture builds the
 * backend, the client, the context and one write context in that order, and `run` drives a
 * coroutine to its end on the client's runtime. Failures are scripted on the backend before the
 * call under test. The upload id, the idempotent id and the synced version carry over from one
 * step to the next, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include "kivnativeclient_core/common/semaphore.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"

namespace kivnativeclient_core::random_write_stream_context {
namespace {

using test_support::FakeObject;
using test_support::FakeUniClient;

// The HttpRequestError cause is what makes a completion retry this error; a client error without a
// cause would fail at once.
KivError network_error() {
  return KivError::client_error_with_cause(
      "send failed", orv_kiv_sdk::KivErrorCauseKind::HttpRequestError, "connection reset");
}
// The default code and `ec` do not match a lost upload, so by default the status number alone
// decides whether a completion is retried.
KivError status_error(std::int64_t status, std::string code = "Code", std::string ec = "") {
  return KivError::server_error(
      {.message = "scripted", .code = std::move(code), .ec = std::move(ec), .status_code = status});
}

class ContextRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(test_support::small_config()); }

  // Replaces the backend, client, context and write context together. A test that calls it again
  // for another configuration has to close the current client first, because `made_` is
  // overwritten here.
  void start(KivClientConfig config) {
    backend_ = std::make_shared<FakeUniClient>();
    backend_->add_bucket("b");
    made_ = test_support::make_client(backend_, std::move(config));
    ASSERT_TRUE(made_.client);
    ContextSettings settings;
    settings.part_size = 4;
    // Keeps the retry tests quick: three retries pause for 1, 2 and 4 ms.
    settings.completion_backoff_base = std::chrono::milliseconds(1);
    context_ = RandomWriteStreamContext::create(
        settings, ContextHandles{.client = made_.client, .metrics = made_.sink});
    wc_ = context_->new_write_context("b", "k", 1);
  }
  void TearDown() override {
    // The client is null when `start` failed to make one, and the teardown still runs then.
    if (made_.client) made_.client->close();
  }

  // Blocks the test's thread until the coroutine has finished, so it must not be used while the
  // test itself still has to open a gate for that coroutine.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return made_.client->runtime()->block_on(std::move(task));
  }

  // Uploads parts "ab" and "cd" into the stream's open upload.
  std::vector<CompletedPart> upload_two_parts() {
    // The parts go directly through the client, so an upload must already be open and the stream's
    // own request count does not change. Together they hold 4 bytes, the total that the
    // completions below pass.
    std::vector<CompletedPart> parts;
    for (std::int64_t n = 1; n <= 2; ++n) {
      const std::string text = n == 1 ? "ab" : "cd";
      ByteChunks content = std::vector{platform::bytes::Bytes::copy_of(text)};
      auto up = run(made_.client->upload_part_from_buffer_async(
          "b", "k", wc_->upload_id.get(), n, std::move(content), 2, std::nullopt));
      EXPECT_TRUE(up);
      // A failed upload has already failed the expectation above; the empty etag only keeps the
      // list at two entries.
      parts.push_back({n, up ? up->etag : ""});
    }
    return parts;
  }

  std::shared_ptr<FakeUniClient> backend_;
  test_support::ClientUnderTest made_;
  ContextRef context_;
  std::shared_ptr<random_write_stream::WriteContext> wc_;
};

TEST(ContextBackoff, PausesGrowAndSaturate) {
  // The sixth value would be 5 * 32 = 160 without the cap, so 100 first appears there and then
  // repeats.
  const std::int64_t yields[] = {5, 10, 20, 40, 80, 100, 100};
  for (std::uint64_t n = 0; n < std::size(yields); ++n)
    EXPECT_EQ(RandomWriteStreamContext::backoff_delay(n).count(), yields[n]) << n;
  EXPECT_EQ(RandomWriteStreamContext::backoff_delay(UINT64_MAX).count(), 100);

  const std::chrono::milliseconds base(100);
  // Attempt 7 is the first to reach the cap, since 100 * 128 exceeds 10,000. The last two entries
  // check that huge attempt numbers neither overflow nor shift too far.
  const std::pair<std::uint64_t, std::int64_t> completions[] = {
      {0, 100}, {1, 200}, {2, 400}, {6, 6400}, {7, 10000}, {63, 10000}, {UINT64_MAX, 10000}};
  for (const auto& [attempt, ms] : completions)
    EXPECT_EQ(RandomWriteStreamContext::completion_delay(base, attempt).count(), ms) << attempt;
}

// A retry first wakes one task waiting on the stream's notifier, so that the
// background recycle may free what the retry waits for.
TEST_F(ContextRequestsTest, BackoffWakesOneWaiterOfTheStreamNotifierFirst) {
  auto& trigger = *wc_->recycle_trigger;
  // Both registrations are made before any wake-up, so the test can tell that one notification
  // reaches the earlier one only.
  auto first = trigger.registration();
  auto second = trigger.registration();
  run(RandomWriteStreamContext::backoff_sleep(*wc_));
  EXPECT_TRUE(first.is_notified());
  EXPECT_FALSE(second.is_notified());

  std::uint64_t counter = 0;
  // The overload with a counter wakes the second waiter, pauses for 5 ms and then raises the
  // counter from 0 to 1.
  run(RandomWriteStreamContext::backoff_sleep(*wc_, counter));
  EXPECT_TRUE(second.is_notified());
  EXPECT_EQ(counter, 1u);
  // At its maximum the counter must stay put instead of wrapping to 0.
  counter = UINT64_MAX;
  run(RandomWriteStreamContext::backoff_sleep(*wc_, counter));
  EXPECT_EQ(counter, UINT64_MAX);

  // With nobody waiting the wake-up is kept for the next wait.
  auto later = trigger.registration();
  // The first two wake-ups went to `first` and `second`, so the one kept here comes from the call
  // with the saturated counter.
  EXPECT_TRUE(later.is_notified());
}

// Needs no backend, because the options are built from the write context alone. An empty text must
// leave the condition unset, as otherwise the request would ask for an object with an empty etag.
TEST(ContextOptions, IfMatchOnlyForANonEmptyText) {
  random_write_stream::WriteContext wc;
  wc.settings.content_type = "text/plain";
  wc.settings.storage_class = "STANDARD";
  const auto without = build_write_options(wc, true, "");
  EXPECT_FALSE(without.if_match);
  EXPECT_TRUE(without.forbid_overwrite);
  EXPECT_EQ(without.content_type, "text/plain");
  EXPECT_EQ(build_write_options(wc, false, "e").if_match, "e");
}

TEST_F(ContextRequestsTest, ConcurrentCreatesSendOneRequestMarkedWithTheIdempotentId) {
  // The gate holds the first request in the backend, which gives the second task the chance to
  // arrive while the upload id is still empty.
  auto gate = backend_->gate("create_multipart_upload");
  auto runtime = made_.client->runtime();
  auto first = runtime->spawn(RandomWriteStreamContext::create_multipart_upload(wc_));
  auto second = runtime->spawn(RandomWriteStreamContext::create_multipart_upload(wc_));
  // Only one arrival is awaited: the other task either waits for the creation lock or finds the id
  // already set, so a wait for two would run into the timeout.
  ASSERT_TRUE(gate->wait_for_arrivals(1, std::chrono::seconds(10)));
  gate->open();
  EXPECT_TRUE(runtime->block_on(first.join()).value());
  EXPECT_TRUE(runtime->block_on(second.join()).value());
  EXPECT_EQ(backend_->call_count("create_multipart_upload"), 1);
  EXPECT_FALSE(wc_->upload_id.get().empty());

  auto parts = upload_two_parts();
  // Read before the completion, which replaces the id with a new one. The finished object must
  // carry the old id.
  const auto id = wc_->idempotent_id.get();
  auto done = run(RandomWriteStreamContext::complete_multipart_upload(wc_, parts, 4, {}));
  ASSERT_TRUE(done) << done.error().format_message();
  EXPECT_EQ(backend_->object("b", "k")->meta.meta.at("nativeclient-idempotent-id"), id);
  EXPECT_TRUE(wc_->upload_id.get().empty());
  EXPECT_NE(wc_->idempotent_id.get(), id);
}

// The upload id must stay empty after a failure, as otherwise the second call would take the early
// exit and succeed without a request. The count of 2 includes the failed one.
TEST_F(ContextRequestsTest, AFailedCreateLeavesNoUpload) {
  backend_->fail_next("create_multipart_upload", status_error(500));
  EXPECT_FALSE(run(RandomWriteStreamContext::create_multipart_upload(wc_)));
  EXPECT_TRUE(wc_->upload_id.get().empty());
  EXPECT_TRUE(run(RandomWriteStreamContext::create_multipart_upload(wc_)));
  EXPECT_EQ(backend_->call_count("create_multipart_upload"), 2);
}

TEST_F(ContextRequestsTest, CompletionRetriesOnlyTransientFailures) {
  auto config = test_support::small_config();
  config.max_retry_count = 3;
  // Closed by hand because `start` overwrites the client that SetUp made.
  made_.client->close();
  start(config);
  // Three retries allow four attempts, so three network failures still end in success and four do
  // not. Status 408 is retried, but 500 is not. The last case has the right code with a different
  // `ec`, so it gets neither a retry nor a recovery.
  struct Case {
    KivError error;
    int failures;
    int expected_calls;
    bool succeeds;
  } cases[] = {
      {network_error(), 3, 4, true},
      {network_error(), 4, 4, false},
      {status_error(408), 1, 2, true},
      {status_error(500), 1, 1, false},
      {status_error(404, "NoSuchUpload", "other-ec"), 1, 1, false},
  };
  for (auto& c : cases) {
    // Each case needs its own write context, because a failed completion leaves its upload id
    // behind and the next create would then send nothing.
    wc_ = context_->new_write_context("b", "k", 1);
    ASSERT_TRUE(run(RandomWriteStreamContext::create_multipart_upload(wc_)));
    auto parts = upload_two_parts();
    // The backend's count runs on across the cases, so only the difference belongs to this one.
    const int before = backend_->call_count("complete_multipart_upload");
    backend_->fail_next("complete_multipart_upload", c.error, c.failures);
    auto done = run(RandomWriteStreamContext::complete_multipart_upload(wc_, parts, 4, {}));
    // Removes scripted failures that a case did not use up, so they cannot spill into the next.
    backend_->clear_failures();
    EXPECT_EQ(done.has_value(), c.succeeds) << c.error.format_message();
    EXPECT_EQ(backend_->call_count("complete_multipart_upload") - before, c.expected_calls)
        << c.error.format_message();
    // Success ends the upload and clears its id; a failure keeps it for an abort or another try.
    EXPECT_EQ(wc_->upload_id.get().empty(), c.succeeds);
  }
}

TEST_F(ContextRequestsTest, ALostCompletionAnswerIsRecoveredByTheIdempotentId) {
  ASSERT_TRUE(run(RandomWriteStreamContext::create_multipart_upload(wc_)));
  auto parts = upload_two_parts();
  // The first completion takes effect but its answer never arrives.
  std::vector<UniUploadedPart> list;
  for (const auto& part : parts) list.push_back({part.part_number, part.etag});
  // Completing on the backend directly goes round the context, so the stream still believes its
  // upload is open and its next completion is answered with NoSuchUpload.
  ASSERT_TRUE(run(backend_->complete_multipart_upload("b", "k", wc_->upload_id.get(), list, false,
                                                      std::nullopt)));
  const auto id = wc_->idempotent_id.get();
  // The object found has 4 bytes, equal to the total passed here, and carries the stream's
  // idempotent id, so the failure is turned into a success.
  auto done = run(RandomWriteStreamContext::complete_multipart_upload(wc_, parts, 4, {}));
  ASSERT_TRUE(done) << done.error().format_message();
  // The etag comes from the object lookup, since the completion request itself brought only an
  // error.
  EXPECT_EQ(done->etag, backend_->object("b", "k")->etag);
  EXPECT_TRUE(wc_->upload_id.get().empty());
  EXPECT_NE(wc_->idempotent_id.get(), id);
}

TEST_F(ContextRequestsTest, ANoSuchUploadOverAnotherWritersObjectFails) {
  // The first round stores 6 bytes where 4 are expected, with no id on the object. The second
  // stores 4 bytes, so only the foreign id tells that the object is not this stream's.
  for (const bool other_size : {true, false}) {
    wc_ = context_->new_write_context("b", "k", 1);
    ASSERT_TRUE(run(RandomWriteStreamContext::create_multipart_upload(wc_)));
    auto parts = upload_two_parts();
    // Aborted through the client and not through the context, so the write context keeps an upload
    // id that the backend has dropped.
    ASSERT_TRUE(run(made_.client->abort_multipart_upload_async("b", "k", wc_->upload_id.get())));
    FakeObject fields;
    if (!other_size) fields.meta.meta["nativeclient-idempotent-id"] = "someone else";
    backend_->put("b", "k", other_size ? "abcdef" : "abcd", fields);
    auto done = run(RandomWriteStreamContext::complete_multipart_upload(wc_, parts, 4, {}));
    ASSERT_FALSE(done);
    // The caller sees the original error, although the object lookup itself succeeded.
    EXPECT_EQ(done.error().server()->code, "NoSuchUpload");
    EXPECT_FALSE(wc_->upload_id.get().empty());
  }
}

// The check for an empty upload id comes before the client is used, so the backend sees no call.
TEST_F(ContextRequestsTest, CompletionWithoutAnUploadSendsNothing) {
  auto done = run(RandomWriteStreamContext::complete_multipart_upload(wc_, {}, 0, {}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().client()->message, "upload_id is empty");
  EXPECT_EQ(backend_->call_count("complete_multipart_upload"), 0);
}

TEST_F(ContextRequestsTest, AbortEndsTheUploadGenerationOrKeepsItOnFailure) {
  // With no upload open an abort succeeds without reaching the backend.
  EXPECT_TRUE(run(RandomWriteStreamContext::abort_multipart_upload(wc_)));
  EXPECT_EQ(backend_->call_count("abort_multipart_upload"), 0);
  ASSERT_TRUE(run(RandomWriteStreamContext::create_multipart_upload(wc_)));
  const auto upload = wc_->upload_id.get();
  backend_->fail_next("abort_multipart_upload", status_error(500));
  EXPECT_FALSE(run(RandomWriteStreamContext::abort_multipart_upload(wc_)));
  // The id must survive the failed abort, or the second abort below would have nothing to name and
  // the upload would stay on the backend.
  EXPECT_EQ(wc_->upload_id.get(), upload);
  const auto id = wc_->idempotent_id.get();
  EXPECT_TRUE(run(RandomWriteStreamContext::abort_multipart_upload(wc_)));
  EXPECT_TRUE(wc_->upload_id.get().empty());
  EXPECT_NE(wc_->idempotent_id.get(), id);
  EXPECT_TRUE(backend_->upload_ids("b").empty());
  // Two requests are counted, the failed abort and the successful one. The create does not add to
  // this count, nor does the first abort, which sent nothing.
  EXPECT_EQ(wc_->request_count.load(), 2u);
}

TEST_F(ContextRequestsTest, PutWritesAnEmptyObjectAndSyncsTheAttributes) {
  backend_->put("b", "k", "old bytes");
  // The metadata is empty but present, and version 3 is what the put must record as synced.
  wc_->attributes.store(std::make_shared<const random_write_stream::StreamAttrs>(
      random_write_stream::StreamAttrs{ObjectMeta{}, 3}));
  auto put = run(RandomWriteStreamContext::put_object(wc_, "", false));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->key, "k");
  EXPECT_EQ(backend_->object("b", "k")->data, "");
  EXPECT_EQ(wc_->synced_attr_version.load(), 3u);

  // The object now exists with another etag, so the condition fails and the error must be
  // recognisable as a failed precondition.
  auto stale = run(RandomWriteStreamContext::put_object(wc_, "not the etag", false));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(random_write_stream::is_precondition_failed(stale.error()));
}

TEST_F(ContextRequestsTest, CopiesGuardTheSourceByItsOwnEtag) {
  const auto source = backend_->put("b", "old", "0123456789");
  // The stream moves to a new key while the data stays under "old", so the source and the target
  // of the copies differ.
  wc_->key.set("new");
  auto copied = run(RandomWriteStreamContext::copy_object(wc_, "old", source.etag, {true, ""}));
  ASSERT_TRUE(copied) << copied.error().format_message();
  auto calls = backend_->calls("copy_object");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].key, "new");
  // The etag given for the source must arrive as the source condition, separate from the target's
  // condition, which is empty here.
  EXPECT_EQ(calls[0].args["src_if_match"], source.etag);
  EXPECT_EQ(backend_->object("b", "new")->data, "0123456789");

  auto refused = run(RandomWriteStreamContext::copy_object(wc_, "old", "stale", {}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(random_write_stream::is_precondition_failed(refused.error()));

  ASSERT_TRUE(run(RandomWriteStreamContext::create_multipart_upload(wc_)));
  // Five bytes from offset 0 end at byte 4, which gives the inclusive range "bytes=0-4" checked
  // below.
  auto part = run(RandomWriteStreamContext::upload_part_copy(wc_, wc_->upload_id.get(), 1, "old", 0,
                                                             5, source.etag));
  ASSERT_TRUE(part) << part.error().format_message();
  auto part_calls = backend_->calls("upload_part_copy");
  ASSERT_EQ(part_calls.size(), 1u);
  EXPECT_EQ(part_calls[0].args["copy_source_range"], "bytes=0-4");
  EXPECT_EQ(part_calls[0].args["src_if_match"], source.etag);
}

TEST_F(ContextRequestsTest, AttributeSyncWaitsForTheUploadToEnd) {
  backend_->put("b", "k", "x");
  random_write_stream::set_remote_object(*wc_, random_write_stream::RemoteObject{"k", "e", 1, {}});
  ObjectMeta meta;
  meta.meta["a"] = "1";
  wc_->attributes.store(std::make_shared<const random_write_stream::StreamAttrs>(
      random_write_stream::StreamAttrs{meta, 2}));
  // A non-empty text is enough to make the stream look as if an upload were open; the backend
  // knows nothing of it.
  wc_->upload_id.set("open");
  ASSERT_TRUE(run(RandomWriteStreamContext::set_object_meta(wc_)));
  EXPECT_EQ(backend_->call_count("set_object_meta"), 0);
  // With the id empty again the same pending attributes are sent, once, and version 2 is recorded
  // as synced.
  wc_->upload_id.set("");
  ASSERT_TRUE(run(RandomWriteStreamContext::set_object_meta(wc_)));
  EXPECT_EQ(backend_->call_count("set_object_meta"), 1);
  EXPECT_EQ(wc_->synced_attr_version.load(), 2u);
  EXPECT_EQ(backend_->object("b", "k")->meta.meta.at("a"), "1");
}

TEST_F(ContextRequestsTest, APermitComesFromWhicheverSemaphoreHasOne) {
  auto shared = common::new_semaphore(1);
  // Takes the only shared permit and keeps it to the end of the test, so the race can be won only
  // by the stream's own semaphore.
  auto taken = run(common::acquire_permit(shared));
  ASSERT_TRUE(taken);
  wc_->handles.shared_upload_semaphore = shared;
  auto permit = run(RandomWriteStreamContext::acquire_upload_permit(*wc_));
  EXPECT_TRUE(permit);
  // One permit fewer than the 8 the stream's semaphore starts with shows where the permit came
  // from. It is still held at this point.
  EXPECT_EQ(wc_->upload_semaphore->available_permits(), 7u);
}

}  // namespace
}  // namespace kivnativeclient_core::random_write_stream_context
