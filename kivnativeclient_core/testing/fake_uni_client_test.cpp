/*
 * Checks the in-memory UniClient double through its public interface, since the tests of the core
 * rely on its listings, versions, multipart uploads, scripted errors and cancellation counts. Most
 * tests follow one path: add a bucket, seed it with put, run one operation at a time on a
 * TestLoop, then compare the answer with the stored objects or the journal. Tests of gates, delays
 * and cancellation spawn calls instead and step the loop by hand, because the call must be
 * suspended when the signal fires. The thread-safety test leaves the loop aside and drives one
 * fake from a thread pool.
 */
#include "kivnativeclient_core/testing/fake_uni_client.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kivnativeclient_core/common/test_loop.h"
#include "kivnativeclient_core/metrics/record.h"
#include "kivnativeclient_core/testing/memory_byte_stream.h"
#include "kivnativeclient_core/testing/recording_metrics_sink.h"
#include "platform/crc/crc64.h"
#include "platform/log/capture.h"
#include "platform/time/clock.h"

namespace kivnativeclient_core::test_support {

// The shape of every operation of the core: time, call, record.
boost::asio::awaitable<KivResult<UniHeadObjectOutput>> recorded_head(FakeUniClient& fake,
                                                                     MetricsSink& sink) {
  const std::int64_t start = platform::time::now_unix_ms();
  auto pending = fake.head_object("b", "k", std::nullopt, std::nullopt);
  auto result = co_await std::move(pending);
  // Runs only once the backend has answered; a call cancelled at its gate never gets this far, so
  // it leaves no record.
  const auto outcome = metrics::outcome_of(result);
  auto recording = metrics::record_request(sink, "head_object", "b", start, "k", outcome);
  co_await std::move(recording);
  co_return result;
}

namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;

// Each argument becomes a chunk of its own, so a body can be split on purpose: {"ab", "c"} is
// three bytes in two chunks. The caller still passes the total length separately, and {} gives an
// empty body.
ByteChunks chunks(std::initializer_list<std::string_view> parts) {
  std::vector<platform::bytes::Bytes> out;
  for (auto p : parts) out.push_back(platform::bytes::Bytes::copy_of(p));
  return out;
}

class FakeUniClientTest : public ::testing::Test {
 protected:
  // Takes one task to its result before returning, so the statements of a test take effect in
  // order. Calls that must overlap or be cancelled go through loop_.spawn instead.
  template <class T>
  T run(asio::awaitable<T> task) {
    return loop_.run(std::move(task));
  }

  // Puts object keys first and common prefixes after them, not in one merged order: a page holding
  // object "b" and prefix "a/" would read "b", "a/". Keep that in mind when adding expectations
  // for mixed pages.
  std::vector<std::string> page_names(const UniListObjectsOutput& page) {
    std::vector<std::string> out;
    for (const auto& o : page.objects) out.push_back(o.key);
    for (const auto& p : page.common_prefixes) out.push_back(p.prefix);
    return out;
  }

  // Members are destroyed in reverse order, so fake_ goes before the loop. Tests that spawn calls
  // therefore run them to their end and leave none suspended in it.
  TestLoop loop_;
  std::shared_ptr<FakeUniClient> fake_ = std::make_shared<FakeUniClient>();
};

TEST_F(FakeUniClientTest, ListingWithPrefixDelimiterTokensAndStartAfter) {
  fake_->add_bucket("b");
  // Under prefix "a/" and delimiter "/", these keys collapse to four entries: a/1, a/2, a/b/ and
  // a/c/. With a page size of 2 that makes exactly two full pages.
  for (auto key : {"a/1", "a/2", "a/b/3", "a/b/4", "a/c/", "b"}) fake_->put("b", key, "x");

  auto first = run(fake_->list_objects("b", "a/", 2, "/", "", "", false));
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(page_names(*first), ElementsAre("a/1", "a/2"));
  EXPECT_TRUE(first->is_truncated);
  auto second =
      run(fake_->list_objects("b", "a/", 2, "/", first->next_continuation_token, "", false));
  ASSERT_TRUE(second.has_value());
  // "a/b/" stands for both a/b/3 and a/b/4 and takes one place of the page. "a/c/" is a stored
  // key, yet it too comes back once, as its own prefix.
  EXPECT_THAT(page_names(*second), ElementsAre("a/b/", "a/c/"));
  // The page is full, but nothing follows it, so it must not count as truncated and carries no
  // token.
  EXPECT_FALSE(second->is_truncated);
  EXPECT_EQ(second->next_continuation_token, "");

  // start_after is exclusive: a/2 itself is not returned.
  auto after = run(fake_->list_objects("b", "a/", 10, "/", "", "a/2", false));
  EXPECT_THAT(page_names(*after), ElementsAre("a/b/", "a/c/"));

  // A page that ends on a common prefix resumes after everything below it.
  auto p1 = run(fake_->list_objects("b", "", 1, "/", "", "", false));
  EXPECT_THAT(page_names(*p1), ElementsAre("a/"));
  ASSERT_TRUE(p1->is_truncated);
  auto p2 = run(fake_->list_objects("b", "", 1, "/", p1->next_continuation_token, "", false));
  EXPECT_THAT(page_names(*p2), ElementsAre("b"));
  EXPECT_FALSE(p2->is_truncated);

  // Without a delimiter nothing is grouped, so the cut falls inside "a/b/": the first page ends at
  // a/b/3 and the token must resume at a/b/4, not after the whole prefix.
  auto flat = run(fake_->list_objects("b", "a/", 3, "", "", "", false));
  EXPECT_THAT(page_names(*flat), ElementsAre("a/1", "a/2", "a/b/3"));
  auto rest = run(fake_->list_objects("b", "a/", 3, "", flat->next_continuation_token, "", false));
  EXPECT_THAT(page_names(*rest), ElementsAre("a/b/4", "a/c/"));

  auto missing = run(fake_->list_objects("nope", "", 1, "", "", "", false));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().server()->code, "NoSuchBucket");
}

TEST_F(FakeUniClientTest, VersionsAndDeleteMarkers) {
  // The third argument turns versioning on; without it no earlier version would be kept for the
  // checks below.
  fake_->add_bucket("v", orv_kiv_sdk::BucketType::Fns, true);
  ASSERT_TRUE(run(
      fake_->put_object_from_buffer("v", "k", chunks({"one"}), 3, {}, std::nullopt, std::nullopt)));
  ASSERT_TRUE(run(fake_->put_object_from_buffer("v", "k", chunks({"two!"}), 4, {}, std::nullopt,
                                                std::nullopt)));
  // With no version id, the delete adds a marker on top of the two versions instead of removing
  // either.
  ASSERT_TRUE(run(fake_->delete_object("v", "k", std::nullopt, std::nullopt, false)));

  auto listing = run(fake_->list_versions("v", "", 100, "", "", ""));
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->delete_markers.size(), 1u);
  EXPECT_TRUE(listing->delete_markers[0].is_latest);
  ASSERT_EQ(listing->versions.size(), 2u);
  // Versions come newest first, and the differing sizes tell them apart: "two!" is 4 bytes, "one"
  // is 3.
  EXPECT_EQ(listing->versions[0].size, 4);
  EXPECT_EQ(listing->versions[1].size, 3);
  // The delete marker is the latest entry, so even the newest version is not.
  EXPECT_FALSE(listing->versions[0].is_latest);

  auto gone = run(fake_->head_object("v", "k", std::nullopt, std::nullopt));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().server()->status_code, 404);
  // Naming a version reaches data that the delete marker hides from a plain head.
  auto old = run(fake_->head_object("v", "k", listing->versions[1].version_id, std::nullopt));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->object.size, 3);

  // Markers count towards the page size as well: one marker and two versions make three entries,
  // so a limit of 2 leaves one version for the next page.
  auto page = run(fake_->list_versions("v", "", 2, "", "", ""));
  ASSERT_TRUE(page->is_truncated);
  // Both markers are handed back, because every entry has the key "k" and the key alone could not
  // say where to resume.
  auto next = run(
      fake_->list_versions("v", "", 2, "", page->next_key_marker, page->next_version_id_marker));
  EXPECT_EQ(next->versions.size(), 1u);
  EXPECT_FALSE(next->is_truncated);
}

TEST_F(FakeUniClientTest, ObjectsCarryChecksumsAndTheirAttributes) {
  fake_->add_bucket("b");
  WriteOptions options;
  options.set_storage_class("IA");
  options.set_content_type("text/plain");
  ObjectMeta meta;
  meta.set_meta({{"m", "1"}});
  auto put = run(fake_->put_object_from_buffer("b", "dir/", chunks({"ab", "c"}), 3, options, meta,
                                               std::nullopt));
  ASSERT_TRUE(put.has_value());
  // The checksum covers the joined body "abc", whichever way it was split into chunks.
  EXPECT_EQ(put->crc64, platform::crc::crc64(std::string_view("abc")));
  auto head = run(fake_->head_object("b", "dir/", std::nullopt, std::nullopt));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->object.etag, put->etag);
  EXPECT_EQ(head->object.storage_class, orv_kiv_sdk::StorageClass::Ia);
  EXPECT_EQ(head->object.meta.content_type, "text/plain");
  EXPECT_EQ(head->object.meta.meta.at("m"), "1");
  EXPECT_TRUE(head->object.crc32c.has_value());
  // The key "dir/" holds three bytes of data, yet the head answer still marks it as a directory.
  EXPECT_EQ(head->request_info.header.at("x-kiv-directory"), "true");

  // "dir/" exists by now, so the put is refused with a conflict instead of replacing it.
  options.forbid_overwrite = true;
  auto again = run(fake_->put_object_from_buffer("b", "dir/", chunks({}), 0, options, std::nullopt,
                                                 std::nullopt));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().server()->status_code, 409);

  fake_->set_report_crc32c(false);
  fake_->put("b", "plain", "data");
  EXPECT_FALSE(fake_->object("b", "plain")->crc32c.has_value());

  auto get = run(fake_->get_object("b", "plain", std::nullopt, std::nullopt, "bytes=1-2",
                                   std::nullopt, std::nullopt));
  ASSERT_TRUE(get.has_value());
  // Both ends of a range are inclusive: bytes 1 to 2 of "data" are "at", and the number after the
  // slash is the full size, 4.
  EXPECT_EQ(get->content_range, "bytes 1-2/4");
  EXPECT_EQ(run(read_all(*get->body)), "at");
  // A range without "bytes=" is refused as a client error, so the message is read from client()
  // and not from server().
  auto bad = run(fake_->get_object("b", "plain", std::nullopt, std::nullopt, "1-2", std::nullopt,
                                   std::nullopt));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().client()->message, "invalid range format");
}

TEST_F(FakeUniClientTest, StreamBodiesAndTheirFailures) {
  fake_->add_bucket("b");
  auto ok = run(fake_->put_object_from_stream("b", "k",
                                              std::make_unique<MemoryByteStream>("0123456789", 3),
                                              10, {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(fake_->object("b", "k")->data, "0123456789");
  auto failed = run(fake_->put_object_from_stream(
      "b", "k2", std::make_unique<MemoryByteStream>("0123456789", 3, 2, "reset by peer"), 10, {},
      std::nullopt, std::nullopt));
  ASSERT_FALSE(failed.has_value());
  // A read that fails in the middle of the body comes back as an error of the put, not as an
  // exception.
  EXPECT_EQ(failed.error().client_error_kind(), "io");
  // The body is gathered in full before anything is stored, so a broken stream leaves no partial
  // object.
  EXPECT_FALSE(fake_->object("b", "k2").has_value());
}

TEST_F(FakeUniClientTest, MultipartUploads) {
  fake_->add_bucket("b");
  fake_->put("b", "src", "0123456789");
  auto upload = run(fake_->create_multipart_upload("b", "k", {}, std::nullopt));
  ASSERT_TRUE(upload.has_value());
  const std::string id = upload->upload_id;
  // Part 2 goes up before part 1: parts are kept by number, and the order of upload does not
  // matter.
  auto p2 = run(fake_->upload_part_from_buffer("b", "k", id, 2, chunks({"world"}), 5, std::nullopt,
                                               std::nullopt));
  // The range is inclusive, so "bytes=0-4" copies the five bytes "01234" from src.
  auto p1 = run(fake_->upload_part_copy("b", "k", "b", "src", id, 1, "bytes=0-4", std::nullopt,
                                        std::nullopt, std::nullopt));
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p2->part_number, 2);

  auto listed = run(fake_->list_multipart_uploads("b", "", "", "", 10));
  ASSERT_EQ(listed->uploads.size(), 1u);
  EXPECT_EQ(listed->uploads[0], (UniListedUpload{"k", id}));

  // An open-ended range runs to the end of the part: from offset 1, "world" gives "orld".
  auto part = run(fake_->get_uploaded_part("b", "k", id, 2, std::nullopt, "bytes=1-", std::nullopt,
                                           std::nullopt));
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(run(read_all(*part->body)), "orld");

  // The list given on completion must ascend by part number, even though the uploads need not.
  auto disorder = run(fake_->complete_multipart_upload("b", "k", id, {{2, p2->etag}, {1, p1->etag}},
                                                       false, std::nullopt));
  ASSERT_FALSE(disorder.has_value());
  EXPECT_EQ(disorder.error().server()->code, "InvalidPartOrder");
  // Neither refused completion consumes the upload, which is why the same id can still be
  // completed next.
  auto wrong =
      run(fake_->complete_multipart_upload("b", "k", id, {{1, "\"nope\""}}, false, std::nullopt));
  EXPECT_EQ(wrong.error().server()->code, "InvalidPart");

  auto done = run(fake_->complete_multipart_upload("b", "k", id, {{1, p1->etag}, {2, p2->etag}},
                                                   false, std::nullopt));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(fake_->object("b", "k")->data, "01234world");
  EXPECT_EQ(done->crc64, platform::crc::crc64(std::string_view("01234world")));
  // Completion removes the upload, so aborting it afterwards finds nothing.
  EXPECT_TRUE(fake_->upload_ids("b").empty());
  auto again = run(fake_->abort_multipart_upload("b", "k", id));
  EXPECT_EQ(again.error().server()->code, "NoSuchUpload");
}

TEST_F(FakeUniClientTest, ScriptedErrorsPerCallNumberAndCount) {
  fake_->add_bucket("b");
  fake_->put("b", "k", "x");
  // The 2 on the next line is a call number: only the second head fails, while the first and third
  // pass.
  fake_->fail("head_object", KivError::server_error({.code = "InternalError", .status_code = 500}),
              2);
  // Here the 2 is a count: the next two deletes fail and the script is then used up.
  fake_->fail_next("delete_bucket", KivError::client_error("boom"), 2);
  std::vector<bool> heads;
  for (int i = 0; i < 3; ++i) {
    heads.push_back(run(fake_->head_object("b", "k", std::nullopt, std::nullopt)).has_value());
  }
  EXPECT_THAT(heads, ElementsAre(true, false, true));
  for (int i = 0; i < 2; ++i) {
    auto r = run(fake_->delete_bucket("b"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().client()->message, "boom");
  }
  // The third call reaches the bucket, which is not empty.
  EXPECT_EQ(run(fake_->delete_bucket("b")).error().server()->code, "BucketNotEmpty");
  // Calls that end in a scripted error have completed, so they are not counted as cancelled.
  EXPECT_EQ(fake_->cancelled_calls(), 0);

  fake_->fail_batch_key("k", "SlowDown");
  // One key's failure is listed in the answer and does not fail the batch. "other" was never
  // stored and still counts as deleted.
  auto batch = run(fake_->delete_multi_objects("b", {"k", "other"}));
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->errors.size(), 1u);
  EXPECT_EQ(batch->errors[0].code, "SlowDown");
  EXPECT_EQ(batch->deleted, (std::vector<UniDeletedObject>{{"other", false}}));
  // The scripted failure applied once and left "k" in place, so this second attempt deletes it.
  EXPECT_EQ(run(fake_->delete_multi_objects("b", {"k"}))->deleted.size(), 1u);
  EXPECT_EQ(run(fake_->delete_multi_objects("b", {})).error().client()->message,
            "empty objects for delete");
}

TEST_F(FakeUniClientTest, GatesHoldCallsAndCancellationIsCounted) {
  fake_->add_bucket("b");
  fake_->put("b", "k", "data");
  // The gate is closed from the start and must exist before the calls are spawned, or they would
  // run straight through.
  auto gate = fake_->gate("get_object");
  asio::cancellation_signal signal;
  auto cancelled = loop_.spawn(fake_->get_object("b", "k", std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt),
                               signal.slot());
  auto held = loop_.spawn(fake_->get_object("b", "k", std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt));
  // Runs only what is ready: both calls advance to the gate and stay there, whereas running the
  // loop to its end would wait on them.
  loop_.poll();
  EXPECT_EQ(gate->waiting(), 2);
  EXPECT_FALSE(cancelled->done() || held->done());

  // The slot was given to the first call alone, so the second stays at the gate.
  signal.emit(asio::cancellation_type::terminal);
  loop_.poll();
  ASSERT_TRUE(cancelled->done());
  EXPECT_EQ(fake_->cancelled_calls(), 1);
  EXPECT_FALSE(held->done());

  gate->open();
  loop_.run();
  ASSERT_TRUE(held->done());
  EXPECT_TRUE(held->value->has_value());
  // The journal notes a call when it begins, so the cancelled one is listed too and keeps its
  // number.
  auto calls = fake_->calls("get_object");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call_number, 1);
  EXPECT_EQ(calls[1].call_number, 2);
  EXPECT_EQ(fake_->cancelled_calls(), 1);
}

TEST_F(FakeUniClientTest, DelaysAreCancellable) {
  fake_->add_bucket("b");
  // An hour is far longer than the test may take: loop_.run() below returns promptly only if
  // cancelling also ends the timer.
  fake_->set_delay("head_bucket", std::chrono::hours(1));
  asio::cancellation_signal signal;
  auto call = loop_.spawn(fake_->head_bucket("b"), signal.slot());
  loop_.poll();
  EXPECT_FALSE(call->done());
  signal.emit(asio::cancellation_type::terminal);
  loop_.run();
  ASSERT_TRUE(call->done());
  EXPECT_EQ(fake_->cancelled_calls(), 1);
}

TEST_F(FakeUniClientTest, OperationCancelledBeforeTheBackendAnsweredRecordsNothing) {
  platform::log::ScopedCapture capture;
  RecordingMetricsSink sink;
  fake_->add_bucket("b");
  fake_->put("b", "k", "x");
  auto gate = fake_->gate("head_object");
  asio::cancellation_signal signal;
  auto op = loop_.spawn(recorded_head(*fake_, sink), signal.slot());
  loop_.poll();
  // Shows that the operation is suspended inside the backend call, so the signal hits it before
  // any answer exists.
  ASSERT_EQ(gate->waiting(), 1);
  signal.emit(asio::cancellation_type::terminal);
  loop_.run();
  ASSERT_TRUE(op->done());
  EXPECT_TRUE(sink.records().empty());
  EXPECT_TRUE(capture.sink().records().empty());
  EXPECT_EQ(fake_->cancelled_calls(), 1);

  // The same operation left alone records its request.
  gate->open();
  auto ok = loop_.spawn(recorded_head(*fake_, sink));
  loop_.run();
  EXPECT_EQ(sink.counter_total("uniclient.req.succeed"), 1);
}

TEST_F(FakeUniClientTest, JournalIsThreadSafe) {
  fake_->add_bucket("b");
  // Four threads share one fake, so the journal and the stored objects are changed concurrently.
  asio::thread_pool pool(4);
  std::vector<std::future<KivResult<UniPutObjectOutput>>> results;
  for (int i = 0; i < 64; ++i) {
    results.push_back(
        asio::co_spawn(pool,
                       fake_->put_object_from_buffer("b", "k" + std::to_string(i), chunks({"x"}), 1,
                                                     {}, std::nullopt, std::nullopt),
                       asio::use_future));
  }
  // get() blocks until its put has finished, so the counts below are read after all 64 are done.
  for (auto& r : results) EXPECT_TRUE(r.get().has_value());
  pool.join();
  EXPECT_EQ(fake_->call_count("put_object_from_buffer"), 64);
  EXPECT_EQ(fake_->calls().size(), 64u);
  EXPECT_EQ(fake_->keys("b").size(), 64u);
}

TEST_F(FakeUniClientTest, RefusalsSymlinksTagsAndLifecycle) {
  fake_->add_bucket("b", orv_kiv_sdk::BucketType::Hns);
  EXPECT_EQ(run(fake_->get_bucket_type("b"))->bucket_type, orv_kiv_sdk::BucketType::Hns);
  EXPECT_EQ(run(fake_->get_bucket_quota("b")).error().client()->message,
            "get_bucket_quota not supported for kiv client");
  // The refusal names the backend type, so a second fake is needed to see the wording for the
  // other one.
  FakeUniClient pel(BackendType::OrvanePel);
  EXPECT_EQ(loop_.run(pel.list_namespaces("i", 1, "", "", "")).error().client()->message,
            "list_namespaces not supported for pel client");

  // "target" is never stored: a symlink may point at a key that does not exist.
  ASSERT_TRUE(run(fake_->put_symlink("b", "link", "b", "target", {}, std::nullopt)));
  auto link = run(fake_->get_symlink("b", "link"));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->target_key, "target");
  ASSERT_TRUE(run(fake_->put_object_tags("b", "link", {{"t", "1"}})));
  EXPECT_EQ(run(fake_->get_object_tags("b", "link"))->tags, (TextMap{{"t", "1"}}));

  fake_->put("b", "d/x", "1");
  fake_->put("b", "d/y/z", "2");
  // Every key below "d/" moves and keeps the rest of its path, so d/y/z becomes e/y/z; "link" is
  // untouched.
  ASSERT_TRUE(run(fake_->rename_folder("b", "d/", "e/", false, false)));
  EXPECT_THAT(fake_->keys("b"), ElementsAre("e/x", "e/y/z", "link"));
  // The last argument makes the delete recursive: no object is named "e/", yet everything below it
  // goes.
  ASSERT_TRUE(run(fake_->delete_object("b", "e/", std::nullopt, std::nullopt, true)));
  EXPECT_THAT(fake_->keys("b"), ElementsAre("link"));

  ASSERT_TRUE(run(fake_->refresh_credentials("ak", "sk", std::nullopt)));
  // An absent security token is recorded as an empty string, so the list always has three entries.
  EXPECT_EQ(fake_->credentials(), (std::vector<std::string>{"ak", "sk", ""}));
  loop_.run(fake_->shutdown());
  EXPECT_TRUE(fake_->is_shut_down());
}

}  // namespace
}  // namespace kivnativeclient_core::test_support
