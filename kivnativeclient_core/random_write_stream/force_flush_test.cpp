// The flush that frees local data under quota pressure: which request each
// part needs, what its failures leave behind, and the recycle ladder that
// runs it; also the local-write failure while a part is materialised and the
// background abort.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <thread>

#include "kivnativeclient_core/file_slot/file_slot.h"
#include "kivnativeclient_core/random_write_stream/part_flush.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream/stream_test_fixture.h"
#include "kivnativeclient_core/random_write_stream_context/background.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

using random_write_stream_context::RecycleSettings;

// Drives the forced flush in two ways: directly on one part through front_flush_for_force_recycle,
// or through recycle_pass with the quota nearly full. The helpers look at part, stream and disk
// state afterwards.
class ForceRecycleTest : public RandomWriteStreamTest {
 protected:
  // Part numbers start at 1, so part 2 sits at index 1. A number past the stream's last part makes
  // at() throw.
  PartRef part_of(const StreamRef& stream, std::int64_t number) {
    auto parts = get_or_create_part_streams(*stream, true, number).valid;
    return parts.at(static_cast<std::size_t>(number - 1));
  }

  // Gives no kind when the part's status is empty, as after an abandoned flush. The try_read also
  // checks that nothing still holds the part's lock.
  std::optional<PartKind> kind_of_part(const PartRef& part) {
    auto state = part->state_lock.try_read();
    EXPECT_TRUE(state);
    if (!part->status) return std::nullopt;
    return part->status->kind();
  }

  // Moves the last modification of every Modified part `secs` into the past.
  void age_modifications(const StreamRef& stream, std::int64_t secs) {
    for (const auto& part : all_parts(*stream)) {
      auto state = part->state_lock.try_write();
      ASSERT_TRUE(state && part->status);
      // Parts in another state have no modification time and are passed over.
      if (auto* modified = std::get_if<PartModified>(&part->status->state))
        modified->modification.at.secs -= secs;
    }
  }

  // Counts files at any depth below the folder; a folder that was never created counts as 0.
  std::size_t part_files() const {
    std::size_t files = 0;
    if (!fs::exists(folder_)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder_))
      files += entry.is_regular_file();
    return files;
  }

  StatusKind stream_kind(const StreamRef& stream) const {
    return kind_of(*stream->write_context->status_snapshot());
  }

  // Tests age their streams by 5 seconds, which is past the forced minimum of 1 but well short of
  // the idle limit of 60, so it is quota pressure that selects them.
  RecycleSettings ladder() const {
    return {.idle_secs = 60,
            .min_force_idle_secs = 1,
            .quota_target =
                random_write_stream_context::quota_target(quota_->capacity(), 8)};
  }
};

// Calls the part flush directly for each mix of local data, object size and stream size, then
// checks that exactly one request of the expected kind was made and that a repeat makes none.
TEST_F(ForceRecycleTest, EachPartGoesUpByTheRequestItsStatusAndLocalDataCallFor) {
  struct Case {
    std::string name;
    std::int64_t object_size;
    std::int64_t stream_size;
    std::int64_t part_number;
    std::vector<std::pair<std::int64_t, std::string>> writes;
    std::int64_t length;
    std::string request;
  };
  // Part size 8; a stream of more than 8 bytes flushes into a multipart upload.
  const std::vector<Case> cases = {
      {"whole part in local data", 30, 30, 2, {{8, "ABCDEFGH"}}, 8, "upload_part_from_buffer"},
      {"local data with a gap", 30, 30, 2, {{8, "ABCD"}, {13, "FGH"}}, 8,
       "upload_part_from_stream"},
      {"untouched part inside the object", 30, 30, 2, {}, 8, "upload_part_copy"},
      {"untouched part past the object's end", 30, 32, 4, {}, 8, "upload_part_from_stream"},
      {"untouched one-part object of that length", 8, 8, 1, {}, 8, "copy_object"},
      {"modified one-part object", 8, 8, 1, {{0, "ABCDEFGH"}}, 8, "put_object_from_stream"},
      {"empty one-part object", 8, 0, 1, {{0, "AB"}}, 0, "put_object_from_buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index gives every case its own key, as they all share one backend.
    const std::string key = "k-" + std::to_string(&c - cases.data());
    if (c.object_size > 0) backend_->put("b", key, random_text(c.object_size));
    auto stream = open(key);
    ASSERT_TRUE(stream);
    for (const auto& [offset, bytes] : c.writes) write(stream, offset, bytes);
    auto wc = stream->write_context;
    // The size is set directly, without a write or a truncate, so an untouched part stays free of
    // local data.
    wc->size.store(c.stream_size);
    if (c.stream_size > 8) {
      // front_flush would start the upload itself; the part flush called here is given one that
      // exists already.
      ASSERT_TRUE(run(RandomWriteStreamContext::create_multipart_upload(wc)));
    }
    auto part = part_of(stream, c.part_number);
    // Remembered to show below that the flush did not fill the gaps in the local data.
    const auto covered = part->status->data->covered;
    const auto before = backend_->calls().size();

    auto flushed = run(front_flush_for_force_recycle(part, c.length));
    ASSERT_TRUE(flushed) << flushed.error().text();
    // Besides the reads of old bytes that a streamed body makes, one request.
    std::vector<std::string> requests;
    // Only calls made after the setup count; get_object is left out because a streamed body
    // fetches the old bytes through it.
    const auto calls = backend_->calls();
    for (auto call = calls.begin() + static_cast<std::ptrdiff_t>(before); call != calls.end();
         ++call)
      if (call->operation != "get_object") requests.push_back(call->operation);
    EXPECT_EQ(requests, std::vector<std::string>{c.request});
    EXPECT_EQ(kind_of_part(part), PartKind::Uploaded);
    EXPECT_EQ(stream_kind(stream), StatusKind::Opened);
    // Nothing missing was written locally.
    EXPECT_EQ(part->status->data->covered, covered);
    // An untouched part must go up without local storage being created for it.
    if (c.writes.empty()) {
      EXPECT_FALSE(part->status->data->local);
    }

    // Uploaded under the same upload with the same length: no request.
    const auto after = backend_->calls().size();
    ASSERT_TRUE(run(front_flush_for_force_recycle(part, c.length)));
    EXPECT_EQ(backend_->calls().size(), after);
  }
}

// The write turns 0123456789 into 01ab456789 and the truncate cuts it to 01ab456. Those 7 bytes
// fit in one part, so no multipart upload is needed.
TEST_F(ForceRecycleTest, AStreamedOnePartUploadIsExactAndBecomesTheRemoteObject) {
  backend_->put("b", "k", "0123456789");
  auto stream = open("k");
  write(stream, 2, "ab");
  ASSERT_TRUE(run(truncate(stream, 7)));
  auto part = part_of(stream, 1);
  ASSERT_TRUE(run(front_flush_for_force_recycle(part, 7)));
  EXPECT_EQ(stored("k"), "01ab456");
  // The remote object must match what the backend stored, since front_flush answers from it when
  // nothing is modified.
  const auto remote = remote_object(*stream->write_context);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->etag, backend_->object("b", "k")->etag);
  EXPECT_EQ(remote->size, 7);
  EXPECT_EQ(remote->crc64, backend_->object("b", "k")->crc64);
}

// The failure text of the part has to reach both the caller and the stream's status unchanged.
TEST_F(ForceRecycleTest, AFailedPartIsRefusedWithoutARequestAndFailsTheStream) {
  backend_->put("b", "k", random_text(30));
  auto stream = open("k");
  auto part = part_of(stream, 1);
  {
    // The lock is held only for this block; the flush below needs it for itself.
    auto state = part->state_lock.try_write();
    part->status->state = PartFailed{"earlier upload failed"};
  }
  const auto before = backend_->calls().size();
  auto flushed = run(front_flush_for_force_recycle(part, 8));
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().text(), "earlier upload failed");
  EXPECT_EQ(backend_->calls().size(), before);
  EXPECT_EQ(kind_of_part(part), PartKind::Failed);
  EXPECT_EQ(*stream->write_context->status_snapshot(),
            StreamStatus(StatusFailed{"earlier upload failed"}));
}

// Aborts the task while its upload is held at a gate, so the coroutine is dropped in the middle of
// its work and never gets to return a result.
TEST_F(ForceRecycleTest, AFlushAbandonedDuringItsUploadFailsTheStream) {
  backend_->put("b", "k", random_text(30));
  auto stream = open("k");
  write(stream, 8, "AB");
  ASSERT_TRUE(run(RandomWriteStreamContext::create_multipart_upload(stream->write_context)));
  auto part = part_of(stream, 2);
  auto gate = backend_->gate("upload_part_from_stream");
  auto task = made_.client->runtime()->spawn(front_flush_for_force_recycle(part, 8));
  // Waiting for the arrival makes sure that the abort hits the upload itself and not an earlier
  // step.
  ASSERT_TRUE(gate->wait_for_arrivals(1, std::chrono::seconds(10)));
  task.abort();
  EXPECT_FALSE(task.join_blocking());
  EXPECT_EQ(*stream->write_context->status_snapshot(),
            StreamStatus(StatusFailed{
                "cancel-safety: front_flush_for_force_recycle was cancelled or panicked"}));
  // The part counts as abandoned from then on.
  EXPECT_FALSE(kind_of_part(part));
  // Opened at the end, so that nothing stays waiting at the gate.
  gate->open();
}

// A 412 from the service makes the stream Invalid, a 500 makes it Failed; in both cases the part
// is Failed and its local bytes stay.
TEST_F(ForceRecycleTest, AFailedUploadFailsThePartAndKeepsItsLocalData) {
  struct Case {
    std::string request;
    std::int64_t status;
    std::vector<std::pair<std::int64_t, std::string>> writes;
    StatusKind stream_after;
  };
  const std::vector<Case> cases = {
      {"upload_part_from_stream", 412, {{8, "AB"}}, StatusKind::Invalid},
      {"upload_part_from_stream", 500, {{8, "AB"}}, StatusKind::Failed},
      {"upload_part_from_file", 500, {{8, "ABCDEFGH"}}, StatusKind::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + " " + std::to_string(c.status));
    // With a buffer of 4 for parts of 8, local data lands in a file, which part_files counts
    // below. Each case sets up its own client and backend.
    start({.part_size = 8, .buffer_size = 4, .write_quota = 1000});
    backend_->put("b", "k", random_text(30));
    auto stream = open("k");
    for (const auto& [offset, bytes] : c.writes) write(stream, offset, bytes);
    ASSERT_TRUE(run(RandomWriteStreamContext::create_multipart_upload(stream->write_context)));
    auto part = part_of(stream, 2);
    const auto covered = part->status->data->covered;
    const auto used = quota_->used();
    // Set after the multipart upload was created, so the part's own request is the one that meets
    // the error.
    backend_->fail_next(c.request, status_error(c.status));

    auto flushed = run(front_flush_for_force_recycle(part, 8));
    ASSERT_FALSE(flushed);
    ASSERT_TRUE(flushed.error().error());
    EXPECT_EQ(flushed.error().error()->server()->status_code, c.status);
    EXPECT_EQ(kind_of_part(part), PartKind::Failed);
    EXPECT_EQ(stream_kind(stream), c.stream_after);
    // What was written locally is all still there, and still counted.
    EXPECT_TRUE(part->status->data->local);
    EXPECT_EQ(part->status->data->covered, covered);
    EXPECT_EQ(part_files(), 1u);
    EXPECT_EQ(quota_->used(), used);
    // Ends this case before the next start. The test framework calls TearDown once more after the
    // body, so it has to bear a repeated call.
    TearDown();
  }
}

// An ordinary flush would first complete each modified part locally. In the first case part 1 has
// 3 of its 8 bytes and would need 5 more, but only 1 byte of quota is free, so the pass has to
// stream the parts instead.
TEST_F(ForceRecycleTest, QuotaPressureForceClosesAStreamWhoseOrdinaryFlushWouldYield) {
  struct Case {
    std::int64_t object_size;
    std::vector<std::pair<std::int64_t, std::string>> writes;
    int streamed_parts;
    int part_copies;
    int streamed_puts;
  };
  const std::vector<Case> cases = {
      // Parts [0,8) and [16,24) streamed, [8,16) and [24,30) copied on the service.
      {30, {{2, "abc"}, {20, "xy"}}, 2, 2, 0},
      // A one-part object always goes up as one streamed put.
      {7, {{2, "abc"}}, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object_size);
    start({.part_size = 8, .buffer_size = 4, .write_quota = 64});
    const std::string old = random_text(static_cast<std::size_t>(c.object_size), 6);
    backend_->put("b", "k", old);
    auto stream = open("k");
    std::string expected = old;
    std::uint64_t written = 0;
    for (const auto& [offset, bytes] : c.writes) {
      write(stream, offset, bytes);
      // The same writes are applied to a plain string, which then tells what the object must hold
      // after the close.
      expected.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
      written += bytes.size();
    }
    // Makes the stream 5 seconds idle, enough for a forced close but not for the ordinary idle
    // one.
    stream->write_context->last_activity.store(Timestamp::now().secs - 5);
    ASSERT_EQ(quota_->used(), written);
    // Others hold all but one byte: completing the parts locally needs more.
    ASSERT_TRUE(quota_->try_acquire(63 - written));

    run(recycle_pass(context_, true, ladder()));
    EXPECT_EQ(stream_kind(stream), StatusKind::Closed);
    EXPECT_EQ(stored("k"), expected);
    EXPECT_EQ(calls_for("upload_part_from_stream", "k"), c.streamed_parts);
    EXPECT_EQ(calls_for("upload_part_copy", "k"), c.part_copies);
    EXPECT_EQ(calls_for("put_object_from_stream", "k"), c.streamed_puts);
    const auto& closed = std::get<StatusClosed>(*stream->write_context->status_snapshot());
    EXPECT_EQ(closed.result.etag, backend_->object("b", "k")->etag);
    // The stream's own local data was given back; the other holders' stays.
    EXPECT_EQ(quota_->used(), 63 - written);
    EXPECT_EQ(part_files(), 0u);
    EXPECT_EQ(made_.sink->counter_total("kivclient.force.recycle.warning"), 1);
    TearDown();
  }
}

// When the forced close fails, the local file may hold the only copy of the written bytes, so
// neither the file nor its quota may be given up.
TEST_F(ForceRecycleTest, AFailedForcedCloseKeepsTheStreamsLocalData) {
  for (const auto& [status, after] :
       {std::pair{500, StatusKind::Failed}, std::pair{412, StatusKind::Invalid}}) {
    SCOPED_TRACE(status);
    start({.part_size = 8, .buffer_size = 4, .write_quota = 64});
    const std::string old = random_text(30, 6);
    backend_->put("b", "k", old);
    auto stream = open("k");
    write(stream, 2, "abc");
    stream->write_context->last_activity.store(Timestamp::now().secs - 5);
    // Together with the 3 bytes written this makes 61 in use, above the ladder's target.
    ASSERT_TRUE(quota_->try_acquire(58));
    backend_->fail("upload_part_from_stream", status_error(status));

    run(recycle_pass(context_, true, ladder()));
    EXPECT_EQ(stream_kind(stream), after);
    EXPECT_EQ(made_.sink->counter_total("kivclient.force.recycle.failed"), 1);
    // The upload is never completed, so the object keeps its old content.
    EXPECT_EQ(backend_->call_count("complete_multipart_upload"), 0);
    EXPECT_EQ(stored("k"), old);
    // The written bytes are still on disk and still counted.
    EXPECT_EQ(part_files(), 1u);
    EXPECT_EQ(quota_->used(), 61u);
    TearDown();
  }
}

// A milder step than the forced close: one modified part is uploaded ahead of time and its file
// dropped, while the stream stays open and can still be flushed.
TEST_F(ForceRecycleTest, QuotaPressureUploadsOldModifiedPartsEarlyAndDropsTheirFiles) {
  start({.part_size = 8, .buffer_size = 4, .write_quota = 64, .uploaded_part_reads = true});
  const std::string old = random_text(30, 9);
  backend_->put("b", "k", old);
  auto stream = open("k");
  // Fills part 1 completely with 8 bytes; the next write puts 3 bytes into part 2, which makes 11
  // in use.
  write(stream, 0, "ABCDEFGH");
  write(stream, 9, "xyz");
  age_modifications(stream, 5);
  stream->write_context->last_activity.store(Timestamp::now().secs - 5);
  ASSERT_EQ(quota_->used(), 11u);
  ASSERT_TRUE(quota_->try_acquire(40));

  // 51 used against a target of 48: the oldest part goes up and gives back 8.
  run(recycle_pass(context_, true, ladder()));
  EXPECT_EQ(stream_kind(stream), StatusKind::Opened);
  // 51 less the 8 bytes of part 1 is 43, already below 48, so part 2 is left as it is.
  EXPECT_EQ(quota_->used(), 43u);
  auto first = part_of(stream, 1);
  EXPECT_EQ(kind_of_part(first), PartKind::Uploaded);
  EXPECT_FALSE(first->status->data->local);
  EXPECT_EQ(kind_of_part(part_of(stream, 2)), PartKind::Modified);
  EXPECT_EQ(calls_for("upload_part_from_file", "k"), 1);
  // The warning counter belongs to the forced close, which was not needed here.
  EXPECT_EQ(made_.sink->counter_total("kivclient.force.recycle.warning"), 0);

  // The stream's own flush completes the upload with the part already there.
  auto flushed = run(flush(stream));
  ASSERT_TRUE(flushed) << flushed.error().format_message();
  std::string expected = old;
  expected.replace(0, 8, "ABCDEFGH");
  expected.replace(9, 3, "xyz");
  EXPECT_EQ(stored("k"), expected);
  // One upload from the early step and one for part 2 in the flush; part 1 does not go up again.
  EXPECT_EQ(calls_for("upload_part_from_file", "k"), 2);
}

// Part 2 holds 2 of its 8 bytes, so the ordinary flush has to write the other 6 locally, and that
// write is made to fail.
TEST_F(ForceRecycleTest, AFailingLocalWriteWhileMaterialisingDropsThePartFileAndFailsTheStream) {
  start({.part_size = 8, .buffer_size = 4, .write_quota = 1000});
  backend_->put("b", "k", random_text(30));
  auto stream = open("k");
  write(stream, 10, "zz");
  auto part = part_of(stream, 2);
  ASSERT_EQ(part_files(), 1u);
  ASSERT_EQ(quota_->used(), 2u);
  {
    // The part's file now sits on a full disk.
    auto& file = std::get<FileData>(*part->status->data->local);
    // On Linux every write to this device fails with ENOSPC, which gives a full disk without
    // filling one.
    const int full = ::open("/dev/full", O_RDWR | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // The slot keeps the path of the real file, so the check of part_files below can still see
    // that file being removed.
    file.slot = file_slot::FileSlot::make(file.path,
                                            stream->write_context->handles.file_slot_pool, full);
  }

  auto flushed = run(flush(stream));
  ASSERT_FALSE(flushed);
  EXPECT_NE(error_text(flushed.error()).find("No space left on device"), std::string::npos)
      << error_text(flushed.error());
  EXPECT_EQ(stream_kind(stream), StatusKind::Failed);
  EXPECT_EQ(kind_of_part(part), PartKind::Failed);
  const auto& data = *part->status->data;
  // No range may still count as covered once the file is gone, or later reads would look for bytes
  // that no longer exist.
  EXPECT_FALSE(data.local);
  EXPECT_TRUE(data.covered.empty());
  EXPECT_TRUE(data.zero_ranges.empty());
  EXPECT_EQ(part_files(), 0u);
  EXPECT_EQ(quota_->used(), 0u) << "the reservation of the failed write went back as well";
  EXPECT_EQ(backend_->call_count("complete_multipart_upload"), 0);
}

// The stream fails and its local data goes at once, while the request that aborts the upload is
// still on its way.
TEST_F(ForceRecycleTest, ABackgroundAbortReturnsBeforeItsRequestEnds) {
  backend_->put("b", "k", random_text(30));
  auto stream = open("k");
  write(stream, 12, "x");
  // Without an upload there would be no abort request to hold at the gate.
  ASSERT_TRUE(run(RandomWriteStreamContext::create_multipart_upload(stream->write_context)));
  auto gate = backend_->gate("abort_multipart_upload");

  // The gate is still shut here, so this call could not return if it waited for the request.
  ASSERT_TRUE(run(background_async_abort(stream)));
  EXPECT_EQ(stream_kind(stream), StatusKind::Failed);
  for (const auto& part : all_parts(*stream)) EXPECT_FALSE(part->status->data->local);
  ASSERT_TRUE(gate->wait_for_arrivals(1, std::chrono::seconds(10)));
  EXPECT_EQ(backend_->upload_ids("b").size(), 1u) << "the request is still held";

  gate->open();
  // The abort runs on by itself; its permit comes back when it ends.
  for (int i = 0; i < 10000 && !backend_->upload_ids("b").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above polls up to 10000 times with a millisecond between, so a lost abort fails here
  // after some ten seconds instead of hanging.
  EXPECT_TRUE(backend_->upload_ids("b").empty());
  EXPECT_EQ(backend_->call_count("abort_multipart_upload"), 1);
}

}  // namespace
}  // namespace kivnativeclient_core::random_write_stream
