/*
 * Checks the background flush and recycle code at two levels. The first tests call the choice
 * functions on hand-built streams whose times are set back from the current clock, so no test has
 * to sleep. The later ones run whole passes on a test client and backend, first with streams put
 * straight into the context's map, then with parts kept in files and counted in a small quota.
 * Passes run through block_on, so the checks after them see the finished state.
 */
#include "kivnativeclient_core/random_write_stream_context/background.h"

#include <gtest/gtest.h>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/file_slot/file_slot.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "platform/log/capture.h"

#include <filesystem>

namespace kivnativeclient_core::random_write_stream_context {
namespace {

namespace rws = random_write_stream;

// Builds a stream with nothing but an id and a mark. A mark of 0 stands for no close request: the
// rotation below never picks such a stream.
rws::StreamRef stream_with_mark(std::uint64_t mark, std::string id) {
  auto wc = std::make_shared<rws::WriteContext>();
  wc->stream_id = std::move(id);
  wc->writeback_close_mark.store(mark);
  return std::make_shared<rws::RandomWriteStream>(wc);
}

TEST(WritebackRotation, PicksTheOldestRequestsInTurn) {
  std::vector<rws::StreamRef> candidates = {stream_with_mark(0, "a"), stream_with_mark(5, "b"),
                                            stream_with_mark(3, "c"), stream_with_mark(9, "d")};
  std::uint64_t cursor = 4;
  writeback_rotation(candidates, cursor);
  // Marks in order 3, 5, 9; index 4 % 3 = 1 picks mark 5.
  EXPECT_EQ(candidates[0]->write_context->stream_id, "b");
  // The picked stream goes to the front and the former first one, which has no request, follows
  // it.
  EXPECT_EQ(candidates[1]->write_context->stream_id, "a");
  EXPECT_EQ(cursor, 5u);

  // With no marked stream, both the order and the cursor must stay as they were.
  std::vector<rws::StreamRef> none = {stream_with_mark(0, "x"), stream_with_mark(0, "y")};
  writeback_rotation(none, cursor);
  EXPECT_EQ(none[0]->write_context->stream_id, "x");
  EXPECT_EQ(cursor, 5u);

  // Two streams share mark 7 and the cursor is 0. Getting q1 although q2 comes first in the list
  // shows that equal marks are ordered by stream id, not by position.
  std::vector<rws::StreamRef> ties = {stream_with_mark(0, "z"), stream_with_mark(7, "q2"),
                                      stream_with_mark(7, "q1")};
  std::uint64_t first = 0;
  writeback_rotation(ties, first);
  EXPECT_EQ(ties[0]->write_context->stream_id, "q1");
}

// A stream of `parts` parts of 10 bytes whose parts were modified `ages` seconds ago.
rws::StreamRef stream_of_parts(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& ages_and_covered) {
  auto wc = std::make_shared<rws::WriteContext>();
  wc->part_size = 10;
  // The size is a whole number of parts, so five entries give a 50-byte stream whose last part is
  // full too.
  wc->size.store(static_cast<std::int64_t>(ages_and_covered.size()) * 10);
  auto stream = std::make_shared<rws::RandomWriteStream>(wc);
  const auto now = rws::Timestamp::now();
  std::int64_t number = 0;
  for (const auto& [age, covered] : ages_and_covered) {
    auto part = std::make_shared<rws::PartWriteStream>();
    part->write_context = wc;
    part->part_number = ++number;
    auto data = std::make_shared<rws::PartData>();
    // A coverage of 0 leaves the range set empty, which models a modified part with no covered
    // bytes.
    if (covered > 0) data->covered.insert(0, covered);
    part->status = rws::PartStatus{rws::PartModified{{1, {now.secs - age, now.nanos}}}, data};
    stream->parts[number] = part;
  }
  // Must match the last part number, since the tests below rely on the last part being recognised.
  stream->highest_part_number = number;
  return stream;
}

// Of the five parts, 1 is too young, 2 is 45 s old but covers only 4 of its 10 bytes, 3 is
// complete at the same age, 4 is old enough to go without full coverage, and 5 is old and full but
// last. That leaves 3 and 4.
TEST(BackgroundFlushChoice, OffersIdleFullPartsButNeverTheLast) {
  // interval 30: 10 s ago not due; 45 s ago due only when complete; 70 s ago due.
  auto stream = stream_of_parts({{10, 10}, {45, 4}, {45, 10}, {70, 0}, {70, 10}});
  auto due = background_flush(*stream, 30, 10);
  ASSERT_TRUE(due);
  std::vector<std::int64_t> numbers;
  for (const auto& part : *due) numbers.push_back(part->part_number);
  // Sorted first, so the test does not depend on the order in which parts are offered.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{3, 4}));

  auto single = stream_of_parts({{100, 10}});
  // A one-part stream gives no list at all, which differs from the present but empty list in the
  // next test.
  EXPECT_FALSE(background_flush(*single, 30, 10)) << "a file of one part is never offered";
}

// The first two parts are full and 100 s old, so only their state can keep them out. The third is
// there to be the last part; without it part 2 would be left out for its position and the test
// would prove less.
TEST(BackgroundFlushChoice, AnUploadedOrFlushedPartIsNotOffered) {
  auto stream = stream_of_parts({{100, 10}, {100, 10}, {0, 0}});
  stream->parts[1]->status->state = rws::PartFlushed{};
  stream->parts[2]->status->state = rws::PartUploaded{};
  auto due = background_flush(*stream, 30, 10);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
}

// Keeps the nanoseconds of the current time, so the age starts as a whole number of seconds.
std::shared_ptr<rws::WriteContext> closed_at(std::int64_t secs_ago) {
  auto wc = std::make_shared<rws::WriteContext>();
  auto now = rws::Timestamp::now();
  wc->status.store(rws::make_status(rws::StatusClosed{{"e", 1, {now.secs - secs_ago, now.nanos}}}));
  return wc;
}

TEST(RecycleChoice, ClosedStreamsAreDetachedOnlyAfterTheIdleTime) {
  // The ages lie one second on either side of the limit, so the short time the test itself takes
  // does not change the outcome.
  EXPECT_FALSE(is_closed_longer_than(*closed_at(59), 60));
  EXPECT_TRUE(is_closed_longer_than(*closed_at(61), 60));

  rws::RandomWriteStream old_one(closed_at(61));
  EXPECT_TRUE(try_detach_closed(old_one, 60));
  EXPECT_EQ(rws::kind_of(*old_one.write_context->status.load()), rws::StatusKind::Detached);

  rws::RandomWriteStream held(closed_at(61));
  // The guard lives until the end of the test, so the detach must give up at the lock even though
  // the stream is old enough, and the status must stay Closed.
  auto guard = held.write_context->operation_lock.try_write();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(try_detach_closed(held, 60));
  EXPECT_EQ(rws::kind_of(*held.write_context->status.load()), rws::StatusKind::Closed);
}

// Changes one condition at a time on the same open stream: idle long enough but empty, then with
// one byte, then busy.
TEST(RecycleChoice, RecyclableStreams) {
  auto open = std::make_shared<rws::WriteContext>();
  open->status.store(rws::make_status(rws::StatusOpened{}));
  open->last_activity.store(rws::Timestamp::now().secs - 1);
  EXPECT_FALSE(is_recyclable(*open, 1)) << "an empty stream";
  open->size.store(1);
  EXPECT_TRUE(is_recyclable(*open, 1));
  open->busy.store(true);
  EXPECT_FALSE(is_recyclable(*open, 1));
  // Closed just now and still recyclable, because the idle time applies only to open streams.
  EXPECT_TRUE(is_recyclable(*closed_at(0), 1));
  auto pending = std::make_shared<rws::WriteContext>();
  pending->status.store(rws::make_status(rws::StatusPendingDelete{}));
  EXPECT_FALSE(is_recyclable(*pending, 1));
}

TEST(RecycleChoice, QuotaTargetLeavesTwoParts) {
  // Two parts of 8 MiB taken from 64 MiB leave 48 MiB. In the next two cases 16 is more than the
  // capacity, so the result is 0.
  EXPECT_EQ(quota_target(64 << 20, 8 << 20), std::uint64_t{48} << 20);
  EXPECT_EQ(quota_target(10, 8), 0u);
  EXPECT_EQ(quota_target(0, 8), 0u);
}

// Runs passes on a context that is given a client but no write quota, so the quota ladder has no
// part in these tests.
class RecyclePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    made_ = test_support::make_client();
    ASSERT_TRUE(made_.client);
    made_.backend->add_bucket("b");
    context_ = RandomWriteStreamContext::create(ContextSettings{.part_size = 4},
                                                ContextHandles{.client = made_.client});
  }
  void TearDown() override { made_.client->close(); }

  // Puts a stream into the map directly, without going through open_write_stream, so a test can
  // start from any status.
  rws::StreamRef add(const std::string& key, rws::StreamStatus status) {
    auto wc = context_->new_write_context("b", key, 1);
    wc->status.store(rws::make_status(std::move(status)));
    auto stream = std::make_shared<rws::RandomWriteStream>(wc);
    std::unique_lock lock(context_->streams_mutex);
    context_->streams[rws::stream_identity("b", key, 1)] = stream;
    return stream;
  }

  test_support::ClientUnderTest made_;
  ContextRef context_;
};

// With an idle limit of 60 s, the failed stream goes because of its status and the one closed 120
// s ago is detached and removed. The open one and the one closed just now stay.
TEST_F(RecyclePassTest, RemovesFinishedAndLongClosedStreamsAndEmptiesTheInvalidMap) {
  add("open", rws::StatusOpened{});
  add("failed", rws::StatusFailed{"x"});
  auto now = rws::Timestamp::now();
  add("old", rws::StatusClosed{{"e", 1, {now.secs - 120, 0}}});
  add("recent", rws::StatusClosed{{"e", 1, now}});
  {
    // The lock must be released before the pass runs, because the pass takes the same mutex to
    // empty the map.
    std::lock_guard lock(context_->invalid_streams_mutex);
    auto wc = context_->new_write_context("b", "replaced", 1);
    context_->invalid_streams[{"kiv://b/replaced#1", "u"}] =
        std::make_shared<rws::RandomWriteStream>(wc);
  }
  made_.client->runtime()->block_on(recycle_pass(context_, false, RecycleSettings{60, 1, 0}));
  std::vector<std::string> left;
  for (const auto& stream : context_->stream_snapshot())
    left.push_back(stream->write_context->key.get());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"open", "recent"}));
  EXPECT_TRUE(context_->invalid_streams.empty());
}

TEST_F(RecyclePassTest, ClosingTheContextEndsTheBackgroundTasksAndRefusesOpens) {
  // Both tasks get the context's own cancel token and a 5 ms period, so they can be at work when
  // close is called.
  context_->start_background_recycle(std::chrono::milliseconds(5), context_->cancel_token(),
                                     std::chrono::seconds(60), std::chrono::seconds(1));
  context_->start_background_flush(std::chrono::milliseconds(5), context_->cancel_token(), 100);
  auto open = add("open", rws::StatusOpened{});
  made_.client->runtime()->block_on(context_->close());
  EXPECT_TRUE(context_->is_closed());
  EXPECT_TRUE(context_->stream_snapshot().empty());
  // Closing also changes the status of a stream that was still open, which the test sees through
  // its own reference after the map is empty.
  EXPECT_EQ(rws::kind_of(*open->write_context->status.load()), rws::StatusKind::Invalid);
  auto refused = context_->open_write_stream("b", "k", 1, rws::OpenRequest{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().client()->message, "RandomWriteStreamContext is closed");
  // A second close does nothing.
  made_.client->runtime()->block_on(context_->close());
}

// Streams whose parts live in private files counted in a write quota.
class FileBackedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    made_ = test_support::make_client();
    ASSERT_TRUE(made_.client);
    made_.backend->add_bucket("b");
    // A fresh folder name for each test keeps runs side by side from sharing part files.
    folder_ = std::filesystem::temp_directory_path() / ("ladder-" + rws::uuid_v4());
    quota_ = QuotaLimiter::create(64);
    ContextSettings settings{.part_size = 8};
    settings.quota_wait_secs = 0;
    context_ = RandomWriteStreamContext::create(
        settings,
        ContextHandles{
            .client = made_.client,
            .metrics = made_.sink,
            .part_data_folder = folder_.string(),
            // Buffers smaller than a part: every part goes to a file.
            .buffer_pool = std::make_shared<BufferPool>(2, 8, QuotaLimiter::create(0)),
            .file_slot_pool = file_slot::FileSlotPool::create(16, made_.client->runtime()),
            .write_quota = quota_,
        });
  }
  // The client is closed before the folder with the part files is deleted.
  void TearDown() override {
    made_.client->close();
    std::filesystem::remove_all(folder_);
  }

  // Stores a 24-byte object, opens a stream whose request matches it and truncates it to size.
  // With parts of 8 bytes, a size of 13 covers one full part and 5 bytes of a second, and 20
  // covers two full parts and 4 bytes of a third.
  rws::StreamRef cut(const std::string& key, std::int64_t size) {
    const auto object = made_.backend->put("b", key, "0123456789abcdefghijklmn");
    rws::OpenRequest request{
        .etag = object.etag, .size = 24, .crc64 = object.crc64, .exists = true};
    auto opened = context_->open_write_stream("b", key, 1, request);
    EXPECT_TRUE(opened);
    auto cut = made_.client->runtime()->block_on(rws::truncate(opened->stream, size));
    EXPECT_TRUE(cut) << cut.error().format_message();
    return opened->stream;
  }

  test_support::ClientUnderTest made_;
  std::filesystem::path folder_;
  std::shared_ptr<QuotaLimiter> quota_;
  ContextRef context_;
};

TEST_F(FileBackedStreamTest, ATriggeredPassForceClosesIdleStreamsUntilQuotaIsFree) {
  auto stream = cut("k", 13);
  auto& wc = *stream->write_context;
  // Five seconds without activity is more than the force idle minimum of 1 used in the passes
  // below.
  wc.last_activity.store(rws::Timestamp::now().secs - 5);
  // Other holders keep the quota above its target, leaving room for the flush.
  ASSERT_TRUE(quota_->try_acquire(40));

  // A timed pass never climbs the ladder.
  made_.client->runtime()->block_on(recycle_pass(context_, false, RecycleSettings{60, 1, 0}));
  EXPECT_TRUE(rws::is_status_initial(wc));

  // The same settings as before with the trigger set, so the different outcome comes from the
  // trigger alone.
  made_.client->runtime()->block_on(recycle_pass(context_, true, RecycleSettings{60, 1, 0}));
  EXPECT_EQ(rws::kind_of(*wc.status.load()), rws::StatusKind::Closed);
  EXPECT_EQ(quota_->used(), 40u) << "the stream's own local data was given back";
  // The forced close wrote the cut to the backend: the first 13 bytes of the original object.
  EXPECT_EQ(made_.backend->object("b", "k")->data, "0123456789abc");
  // Still short afterwards: the pass says so.
  EXPECT_EQ(made_.sink->counter_total("kivclient.force.recycle.warning"), 1);
}

TEST_F(FileBackedStreamTest, ABusyStreamIsLeftAndTheShortfallCounted) {
  auto stream = cut("k", 13);
  auto& wc = *stream->write_context;
  wc.last_activity.store(rws::Timestamp::now().secs - 5);
  ASSERT_TRUE(quota_->try_acquire(60));
  // Holding the operation lock plays the part of a foreground operation; the stream must then come
  // through the triggered pass with its initial status.
  auto held = wc.operation_lock.try_write();
  ASSERT_TRUE(held);
  made_.client->runtime()->block_on(recycle_pass(context_, true, RecycleSettings{60, 1, 0}));
  EXPECT_TRUE(rws::is_status_initial(wc));
  EXPECT_EQ(made_.sink->counter_total("kivclient.force.recycle.warning"), 1);
}

// The stream has 20 bytes in parts of 8, so part 1 is full and not the last, as the flush choice
// requires.
TEST_F(FileBackedStreamTest, TheFlushPassUploadsAnIdleFullPartIntoTheUpload) {
  auto stream = cut("k", 20);
  auto& wc = *stream->write_context;
  rws::PartRef first;
  {
    // The map lock is held just long enough to copy the part reference, which stays valid
    // afterwards.
    std::shared_lock lock(stream->part_map_mutex);
    ASSERT_TRUE(stream->parts.contains(1));
    first = stream->parts.at(1);
  }
  {
    // Released at the end of the block; if it were still held, the flush could not get the part's
    // state lock.
    auto state = first->state_lock.try_write();
    ASSERT_TRUE(state && first->status);
    const auto now = rws::Timestamp::now();
    // Dates the change 100 s back, well past the 30 s interval passed to flush_pass.
    first->status->state = rws::PartModified{{1, {now.secs - 100, 0}}};
  }
  std::uint64_t cursor = 0;
  made_.client->runtime()->block_on(flush_pass(context_, 30, 100, cursor));
  {
    auto state = first->state_lock.try_read();
    ASSERT_TRUE(state && first->status);
    EXPECT_EQ(first->status->kind(), rws::PartKind::Uploaded);
  }
  EXPECT_FALSE(wc.upload_id.get().empty());
  // One call shows that the pass itself opened the multipart upload, and that it did so once.
  EXPECT_EQ(made_.backend->call_count("create_multipart_upload"), 1);
  // The stream's own flush completes the upload with the part already there.
  auto flushed = made_.client->runtime()->block_on(rws::flush(stream));
  ASSERT_TRUE(flushed) << flushed.error().format_message();
  // The first 20 bytes of the original object, so the part uploaded in the background and those
  // added by the stream's own flush fit together.
  EXPECT_EQ(made_.backend->object("b", "k")->data, "0123456789abcdefghij");
}

// The background passes and the context's close write to the common log
// target, which the audit log leaves out, never to their module path.
TEST_F(FileBackedStreamTest, BackgroundAndCloseRecordsGoToTheCommonTarget) {
  platform::log::ScopedCapture capture;
  // A stream whose idle first part the flush pass fails to upload: the stream
  // fails, with its upload open, and waits in the invalid-stream map.
  const auto fail_in_flush_pass = [&](const std::string& key) {
    auto stream = cut(key, 20);
    {
      std::shared_lock lock(stream->part_map_mutex);
      auto first = stream->parts.at(1);
      auto state = first->state_lock.try_write();
      ASSERT_TRUE(state && first->status);
      // Dated back as in the previous test, so that flush_pass picks the part and reaches the
      // prepared upload failure.
      first->status->state = rws::PartModified{{1, {rws::Timestamp::now().secs - 100, 0}}};
    }
    made_.backend->fail_next("upload_part_from_file", KivError::client_error("refused"));
    std::uint64_t cursor = 0;
    made_.client->runtime()->block_on(flush_pass(context_, 30, 100, cursor));
  };
  fail_in_flush_pass("k");
  // Handles the first failed stream and writes the recycle records that the check below looks for.
  made_.client->runtime()->block_on(recycle_pass(context_, false, RecycleSettings{60, 1, 0}));
  // The close aborts the second one.
  fail_in_flush_pass("k2");
  made_.client->runtime()->block_on(context_->close());

  // Makes sure the expected records exist; without this the loop below would also pass on an empty
  // capture.
  for (const char* expected : {"[write_stream_context] background flush failed",
                               "[write_stream_context] background recycle found"})
    EXPECT_TRUE(capture.sink().contains(expected)) << expected;
  for (const auto& record : capture.sink().records()) {
    // Records from other code are skipped, as the rule covers only messages with this prefix.
    if (record.message.starts_with("[write_stream_context]")) {
      EXPECT_EQ(record.target, common::common_target()) << record.message;
    }
  }
}

}  // namespace
}  // namespace kivnativeclient_core::random_write_stream_context
