/*
 * Drives whole streams against an in-memory service and checks what the service ends up holding,
 * which requests it received and which errors come back. The fixture builds a fresh backend and
 * client for each test; a test then opens a stream, writes a patterned string through the blocking
 * entries, ends the stream by close, finish, abort or drop, and compares the stored object with
 * the string. Gates hold a chosen backend call, and scripted failures replace its answer, so that
 * a test can act while a request is under way. The later tests queue several operations behind one
 * held write to fix the order in which they get the stream's lock.
 */
#include "kivnativeclient_core/write_stream/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/testing/error_text.h"
#include "kivnativeclient_core/testing/eventually.h"
#include "platform/crc/crc64.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core::write_stream {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::FakeObject;
using test_support::FakeUniClient;

// 65536 bytes keeps multipart cases small and quick. Sizes in the tests are written relative to
// it, because one byte more or less decides how many parts a stream makes.
constexpr std::int64_t kPart = 64 * 1024;

// The bytes repeat only after 251 positions, a prime that does not divide the part size, so
// neighbouring parts differ and a swapped or shifted part shows in a comparison. With seed 0, byte
// 0 is 0, while byte 65536, the first of the second part, is 65536 * 131 % 251 = 12. Another seed
// starts the cycle elsewhere, which tells two writes to one object apart.
std::string pattern(std::size_t size, int seed = 0) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return data;
}

// The span borrows the string's memory. A temporary, as in bytes_of("x"), lives to the end of the
// full expression, which is long enough for a blocking write but not for a span kept in a
// variable.
std::span<const std::uint8_t> bytes_of(const std::string& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// The members are shared by the helpers: the backend holds the objects and the call record, the
// client is built on that backend, and both are replaced together. A test that wants another
// client-wide upload limit sets it first and then renews the backend.
class WriteStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { renew_backend(); }
  // A fresh fake service and client, for cases that script the service.
  void renew_backend() {
    // Replacing the backend also drops its objects, scripted failures and call counts, so a loop
    // that renews it can count calls from zero in each round.
    backend_ = std::make_shared<FakeUniClient>();
    backend_->add_bucket("bucket");
    // The second bucket is hierarchical, where a stream continues an object by appending; the flat
    // one needs an appendable object for that.
    backend_->add_bucket("hns", orv_kiv_sdk::BucketType::Hns);
    auto config = test_support::small_config();
    config.enable_crc = true;
    // Read only here: changing the member afterwards affects the streams that args() describes,
    // but not the client already made.
    config.max_upload_part_tasks = upload_tasks_;
    made_ = test_support::make_client(backend_, std::move(config));
    ASSERT_TRUE(made_.client);
  }
  void TearDown() override {
    // Removes the folder named last; a test that makes a new folder in each round removes the
    // earlier ones itself. An empty path means that no folder was used.
    if (!temp_.empty()) fs::remove_all(temp_);
  }

  // Settings for a small checked stream; callers change single fields before opening. The client
  // must already exist, since the stream runs on its runtime.
  OpenArgs args(std::string bucket = "bucket", std::string key = "key") {
    OpenArgs open;
    open.config.bucket = std::move(bucket);
    open.config.key = std::move(key);
    open.part_size = kPart;
    open.upload_task_count = upload_tasks_;
    open.enable_crc = true;
    // Streams open with this 0 although the smallest real quota is three parts, so tests that care
    // about quota pass a limiter of their own.
    open.write_quota = QuotaLimiter::create(0);
    open.client = made_.client;
    return open;
  }

  // Runs the asynchronous open to its end on the client's runtime. A failure is recorded with its
  // message and gives null, so cases that expect a refusal call WriteStream::open directly.
  std::shared_ptr<WriteStream> open(OpenArgs open) {
    auto stream = made_.client->runtime()->block_on(WriteStream::open(std::move(open)));
    EXPECT_TRUE(stream) << stream.error().format_message();
    return stream ? *stream : nullptr;
  }

  // Writes `data` in pieces of `piece` bytes.
  void write_all(WriteStream& stream, const std::string& data, std::size_t piece = 10000) {
    // The default piece does not divide a part, so writes cross part boundaries: the seventh
    // covers bytes 60000 to 69999, with the boundary at 65536. The last piece is cut to what is
    // left, and empty data makes no write at all.
    for (std::size_t at = 0; at < data.size(); at += piece) {
      auto written = stream.write(bytes_of(data).subspan(at, std::min(piece, data.size() - at)));
      // A fatal assertion leaves only this helper; the test that called it goes on with the
      // failure recorded.
      ASSERT_TRUE(written) << written.error().format_message();
    }
  }

  std::string stored(const std::string& bucket = "bucket", const std::string& key = "key") {
    auto object = backend_->object(bucket, key);
    // The marker keeps an absent object apart from one that exists and is empty, which several
    // tests need to distinguish.
    return object ? object->data : "<missing>";
  }

  // Used twice: as the client-wide limit when the client is made, and as the upload count of each
  // stream from args().
  std::int64_t upload_tasks_ = 4;
  std::shared_ptr<FakeUniClient> backend_;
  test_support::ClientUnderTest made_;
  fs::path temp_;
};

// Sizes on both sides of the part boundary: up to and including 65536 bytes the object goes up in
// a single put, and 65537 is the first size that needs a multipart upload. The last case, 196625
// bytes, makes three full parts and one of 17 bytes.
TEST_F(WriteStreamTest, ObjectsOfEverySizeArriveExactly) {
  const struct {
    std::size_t size;
    bool multipart;
  } cases[] = {{0, false},     {1, false},        {kPart - 1, false},
               {kPart, false}, {kPart + 1, true}, {3 * kPart + 17, true}};
  for (const auto& c : cases) {
    // One key per size, because the backend and its call record serve every case of the loop.
    const std::string key = "size-" + std::to_string(c.size);
    const std::string data = pattern(c.size);
    auto stream = open(args("bucket", key));
    write_all(*stream, data, 7000);
    ASSERT_TRUE(stream->close()) << c.size;
    EXPECT_EQ(stored("bucket", key), data) << c.size;
    EXPECT_EQ(stream->crc64(), platform::crc::crc64(data)) << c.size;
    EXPECT_EQ(stream->offset(), static_cast<std::int64_t>(c.size));
    const auto creates = backend_->calls("create_multipart_upload");
    // The create calls of earlier sizes are still on record, so only those for this key count.
    const bool multipart = std::any_of(creates.begin(), creates.end(),
                                       [&](const auto& call) { return call.key == key; });
    EXPECT_EQ(multipart, c.multipart) << c.size;
    const auto meta = backend_->object("bucket", key)->meta.meta;
    // The idempotent id is stored with multipart objects only; a later commit uses it to recognise
    // an upload that it has already completed.
    EXPECT_EQ(meta.contains(std::string(kIdempotentIdKey)), c.multipart) << c.size;
  }
}

TEST_F(WriteStreamTest, FileStagingLeavesNoFilesBehind) {
  temp_ = fs::temp_directory_path() / ("write_stream_test_" + kiv_client::uuid_v7());
  auto open_args = args();
  open_args.temp_folder = temp_.string();
  // The data is 5 * 65536 + 3 = 327683 bytes and the quota 262144, so the writes can finish only
  // if quota is given back while the stream is still being written.
  open_args.write_quota = QuotaLimiter::create(4 * kPart);
  // Keeps a handle on the limiter before the arguments are moved into the stream, so that its use
  // can be read after the close.
  auto quota = open_args.write_quota;
  auto stream = open(std::move(open_args));
  const std::string data = pattern(5 * kPart + 3);
  write_all(*stream, data);
  ASSERT_TRUE(stream->close());
  EXPECT_EQ(stored(), data);
  EXPECT_EQ(quota->used(), 0u);
  // Only regular files count as left behind; directories that the staging made may remain until
  // TearDown removes the tree.
  for (const auto& entry : fs::recursive_directory_iterator(temp_))
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

// Under the smallest write quota, parts in memory and parts on their way to
// files count against it, and a part size that no pool buffer divides still
// leaves room for the two parts the first upload may wait for.
TEST_F(WriteStreamTest, PartBuffersStayWithinTheWriteQuota) {
  // 5242881 bytes, one more than 5 MiB, so that a part does not fill a whole number of evenly
  // sized buffers.
  constexpr std::int64_t kOddPart = 5 * 1024 * 1024 + 1;
  for (const bool in_files : {false, true}) {
    upload_tasks_ = 1;
    // The upload limit of 1 reaches the client only through a new backend and client; the renewal
    // also empties the store between the two rounds.
    renew_backend();
    auto open_args = args();
    open_args.part_size = kOddPart;
    open_args.upload_task_count = 1;
    // Three parts are the least that opening accepts for a part size, so a stream that held on to
    // more than its share would block here.
    open_args.write_quota = QuotaLimiter::create(3 * kOddPart);
    if (in_files) {
      temp_ = fs::temp_directory_path() / ("write_stream_test_" + kiv_client::uuid_v7());
      open_args.temp_folder = temp_.string();
    }
    auto quota = open_args.write_quota;
    auto stream = open(std::move(open_args));
    // Three full parts and 17 bytes. The 17 bytes do not fill a part, so they are still buffered
    // once the writes return, which is why the quota is in use until the close.
    const std::string data = pattern(3 * kOddPart + 17);
    write_all(*stream, data, 1 << 20);
    EXPECT_GT(quota->used(), 0u) << in_files;  // the unfinished last part
    ASSERT_TRUE(stream->close()) << in_files;
    EXPECT_EQ(stored(), data) << in_files;
    EXPECT_EQ(quota->used(), 0u) << in_files;
  }
}

// A single upload slot must not leave the writer waiting for itself: full parts have to move
// through it one after another while the writes are still coming in.
TEST_F(WriteStreamTest, OnePermitStillWritesSeveralParts) {
  upload_tasks_ = 1;
  auto open_args = args();
  open_args.upload_task_count = 1;
  auto stream = open(std::move(open_args));
  // More parts than the part channel and the store hold together.
  const std::string data = pattern(3 * kPart + 17);
  write_all(*stream, data);
  // A persisting flush completes the object, so the close that follows has no new bytes to send
  // and must leave the content as it is.
  ASSERT_TRUE(stream->flush(true));
  ASSERT_TRUE(stream->close());
  EXPECT_EQ(stored(), data);
}

// Continues an existing object of 4 bytes in both kinds of place that allow appending. Neither may
// fall back to a multipart upload, which the call count at the end checks for both buckets
// together.
TEST_F(WriteStreamTest, AppendsOnHierarchicalAndAppendableObjects) {
  FakeObject appendable;
  appendable.object_type = "Appendable";
  backend_->put("hns", "key", "head", appendable);
  backend_->put("bucket", "key", "head", appendable);
  for (const std::string bucket : {"hns", "bucket"}) {
    const auto existing = *backend_->object(bucket, "key");
    auto open_args = args(bucket);
    // The size 4 is the length of "head" and becomes the stream's starting offset. The CRC-64 is
    // the one of those 4 bytes, from which the stream goes on to reach the checksum of the whole
    // object.
    open_args.etag_size = EtagSize{existing.etag, 4, existing.crc64};
    auto stream = open(std::move(open_args));
    const std::string more = pattern(2 * kPart + 5);
    write_all(*stream, more);
    ASSERT_TRUE(stream->flush(true)) << bucket;
    // Written after the flush already appended, so this goes out as a further append at offset 4 +
    // 131077 = 131081.
    write_all(*stream, "tail");
    ASSERT_TRUE(stream->close()) << bucket;
    EXPECT_EQ(stored(bucket), "head" + more + "tail") << bucket;
    EXPECT_EQ(stream->crc64(), platform::crc::crc64("head" + more + "tail"));
  }
  EXPECT_EQ(backend_->call_count("create_multipart_upload"), 0);
}

TEST_F(WriteStreamTest, FlushOnAFlatBucketCarriesTheObjectOver) {
  // Copy parts for whole parts, the short tail read back into the next part.
  auto stream = open(args());
  // 131172 bytes: two whole parts and a tail of 100. The flush completes them as an object, so the
  // next write has to begin a new upload that starts from that object.
  const std::string first = pattern(2 * kPart + 100, 1);
  write_all(*stream, first);
  ASSERT_TRUE(stream->flush(true));
  EXPECT_EQ(stored(), first);
  // 65545 bytes after the 100 carried over: 65436 of them fill the third part, and the remaining
  // 109 become the fourth.
  const std::string second = pattern(kPart + 9, 2);
  write_all(*stream, second);
  ASSERT_TRUE(stream->close());
  EXPECT_EQ(stored(), first + second);
  // One copy for each of the two whole parts, made inside the service; only the tail travels back
  // to the writer.
  EXPECT_EQ(backend_->call_count("upload_part_copy"), 2);
  ASSERT_EQ(backend_->calls("get_object").size(), 1u);
  // Range ends are inclusive, so the last 100 bytes of the 131172 are 131072 to 131171.
  EXPECT_EQ(backend_->calls("get_object")[0].args.at("range"),
            fmt::format("bytes={}-{}", 2 * kPart, 2 * kPart + 99));
  // The close has made the object, so there is no open upload left for a finish to hand over.
  auto finish = stream->finish();
  EXPECT_FALSE(finish);
}

// A finish uploads everything but leaves the completion to whoever holds the record. The test
// follows that record through a refused close, the real commit, a repeated commit, and commits
// with one altered field.
TEST_F(WriteStreamTest, FinishedUploadsCommitOnceAndRecogniseAnEarlierCommit) {
  auto stream = open(args());
  const std::string data = pattern(2 * kPart + 1);
  write_all(*stream, data);
  auto pending = stream->finish();
  ASSERT_TRUE(pending) << pending.error().format_message();
  EXPECT_TRUE(stream->is_closed());
  EXPECT_EQ(pending->size, static_cast<std::int64_t>(data.size()));
  // 131073 bytes: two full parts and one of a single byte, all uploaded before finish returns.
  EXPECT_EQ(pending->uploaded_parts.size(), 3u);
  EXPECT_EQ(pending->crc64, platform::crc::crc64(data));
  EXPECT_FALSE(backend_->object("bucket", "key"));
  // The upload stays open and nothing was completed: a later close fails.
  auto closed = stream->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().format_message(), "message: close on finished object writer");
  EXPECT_TRUE(stream->is_finished());
  EXPECT_FALSE(backend_->object("bucket", "key"));

  ASSERT_TRUE(commit_pending_upload(*made_.client, *pending));
  EXPECT_EQ(stored(), data);
  // The service forgot the upload: recognised by size and idempotent id.
  auto again = commit_pending_upload(*made_.client, *pending);
  EXPECT_TRUE(again) << again.error().format_message();
  auto other = *pending;
  // The size still matches, so the refusal rests on the id alone: an object of equal length from
  // another writer must not pass for this commit.
  other.idempotent_id = "someone else";
  EXPECT_FALSE(commit_pending_upload(*made_.client, other));
  auto wrong_crc = *pending;
  // Size and id still match, so the object is recognised as this upload's and the checksum becomes
  // the deciding comparison.
  wrong_crc.crc64 = *pending->crc64 + 1;
  auto mismatch = commit_pending_upload(*made_.client, wrong_crc);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().format_message().find("[pending_upload] mismatched crc64") !=
              std::string::npos);
}

TEST_F(WriteStreamTest, PendingUploadsAbortAndEmptyOnesPutAnEmptyObject) {
  auto stream = open(args());
  write_all(*stream, pattern(kPart + 1));
  auto pending = stream->finish();
  ASSERT_TRUE(pending);
  ASSERT_TRUE(abort_pending_upload(*made_.client, *pending));
  EXPECT_TRUE(backend_->upload_ids("bucket").empty());
  // Neither the upload nor an object under the key exists now, so there is nothing to complete and
  // no earlier commit to recognise.
  EXPECT_FALSE(commit_pending_upload(*made_.client, *pending));

  auto empty = open(args("bucket", "empty"));
  auto nothing = empty->finish();
  ASSERT_TRUE(nothing);
  // An empty upload id marks a stream that finished without bytes. Nothing was sent for it, and
  // the commit makes the object with a put instead of completing an upload.
  EXPECT_TRUE(nothing->upload_id.empty());
  EXPECT_EQ(backend_->call_count("put_object_from_buffer"), 0);
  ASSERT_TRUE(commit_pending_upload(*made_.client, *nothing));
  EXPECT_EQ(stored("bucket", "empty"), "");
}

// A failed abort of a pending upload is returned and logged once on the common
// target: a 404 at INFO, any other failure at WARN.
TEST_F(WriteStreamTest, AFailedPendingUploadAbortIsLoggedOnTheCommonTarget) {
  const struct {
    KivError error;
    platform::log::Level level;
  } cases[] = {
      {KivError::server_error({.message = "gone", .code = "NoSuchUpload", .status_code = 404}),
       platform::log::Level::Info},
      {KivError::server_error({.message = "boom", .code = "InternalError", .status_code = 500}),
       platform::log::Level::Warn},
      {KivError::client_error("connection reset"), platform::log::Level::Warn},
  };
  // No such upload exists at the service. That does not matter, because the scripted error answers
  // each abort in its place.
  const PendingUpload pending{.bucket = "bucket", .key = "key", .upload_id = "upload-1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.format_message());
    backend_->fail_next("abort_multipart_upload", c.error);
    // Made anew in each round, so the count of log lines below covers this round's abort alone.
    platform::log::ScopedCapture capture(platform::log::Level::Info);
    auto aborted = abort_pending_upload(*made_.client, pending);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error(), c.error);
    int logged = 0;
    for (const auto& record : capture.sink().records()) {
      // Other code may log at INFO as well; only lines of this abort are compared and counted.
      if (!record.message.starts_with("[pending_upload] abort multipart upload")) continue;
      ++logged;
      EXPECT_EQ(record.message,
                "[pending_upload] abort multipart upload in bucket bucket with key key failed, "
                "upload id upload-1, " +
                    c.error.format_message());
      EXPECT_EQ(record.level, c.level);
      EXPECT_EQ(record.target, common::common_target());
    }
    EXPECT_EQ(logged, 1);
  }
}

// An upload error can surface in any later call, so the test pins what is certain: close reports
// it, a second close repeats the same error, no object appears, and the multipart upload is gone.
TEST_F(WriteStreamTest, AFailedPartUploadFailsCloseAgainAndAgain) {
  backend_->fail(
      "upload_part_from_buffer",
      KivError::server_error({.message = "boom", .code = "InternalError", .status_code = 500}), 2);
  auto stream = open(args());
  const std::string data = pattern(3 * kPart);
  // Writes may already see the failure.
  for (std::size_t at = 0; at < data.size(); at += kPart)
    (void)stream->write(bytes_of(data).subspan(at, kPart));
  auto closed = stream->close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().format_message().find("upload part in bucket bucket with key key "
                                                   "failed") != std::string::npos);
  auto again = stream->close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), closed.error());
  EXPECT_FALSE(backend_->object("bucket", "key"));
  EXPECT_TRUE(backend_->upload_ids("bucket").empty());
  auto write = stream->write(bytes_of("x"));
  ASSERT_FALSE(write);
  // After a close the answer to a write is that the stream is closed, not the upload error that
  // made the close fail.
  EXPECT_EQ(write.error().format_message(), "message: write on closed object writer");
}

// The gate keeps the completion from being answered, so the first close is still running when the
// second one is started. The second must take over the first one's result and not complete the
// upload again.
TEST_F(WriteStreamTest, ConcurrentClosesShareOneOutcome) {
  auto gate = backend_->gate("complete_multipart_upload");
  auto stream = open(args());
  write_all(*stream, pattern(2 * kPart + 1));
  KivResult<void> first, second;
  std::thread a([&] { first = stream->close(); });
  // A failed wait goes on, so that the gate opens and the threads are joined.
  EXPECT_TRUE(eventually([&] { return stream->is_closed(); })) << "the first close never began";
  std::thread b([&] { second = stream->close(); });
  gate->open();
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(backend_->call_count("complete_multipart_upload"), 1);
}

// Both calls end the stream but leave different things behind: a close makes the object, a finish
// an open upload and its record. If both succeeded, the record would name an upload already
// completed; if both failed, the data would be lost.
TEST_F(WriteStreamTest, AFinishAndACloseRacingHaveExactlyOneWinner) {
  const std::string data = pattern(3 * kPart + 5);
  // Which side wins is up to the scheduler; each round checks either outcome.
  for (int round = 0; round < 40; ++round) {
    const std::string key = "race/" + std::to_string(round);
    auto stream = open(args("bucket", key));
    write_all(*stream, data);
    // Both threads arrive here before either goes on, which brings the two calls as close together
    // as possible.
    std::latch start(2);
    // Starts as an error so that only a finish that really succeeded counts as a winner.
    KivResult<PendingUpload> finished = std::unexpected(KivError::client_error(""));
    KivResult<void> closed;
    std::thread finisher([&] {
      start.arrive_and_wait();
      finished = stream->finish();
    });
    std::thread closer([&] {
      start.arrive_and_wait();
      closed = stream->close();
    });
    finisher.join();
    closer.join();
    ASSERT_NE(finished.has_value(), closed.has_value()) << "round " << round;
    if (finished) {
      EXPECT_EQ(closed.error().format_message(), "message: close on finished object writer");
      EXPECT_FALSE(backend_->object("bucket", key)) << "round " << round;
      // Completes the handed over upload, so that both outcomes end with the same object and the
      // checks after the branch hold for either winner.
      ASSERT_TRUE(commit_pending_upload(*made_.client, *finished));
    } else {
      // Refused while the close runs, or after it created the object.
      const auto text = finished.error().format_message();
      EXPECT_TRUE(text == "message: finish on closed object writer" ||
                  text == "message: finish on use_append or created object writer")
          << text;
      EXPECT_FALSE(stream->is_finished());
    }
    EXPECT_EQ(stored("bucket", key), data) << "round " << round;
  }
  // Every round ended in a completed upload, by the close or by the commit, so an id still listed
  // would belong to a loser that left one behind.
  EXPECT_TRUE(backend_->upload_ids("bucket").empty());
}

TEST_F(WriteStreamTest, AbortWhilePartsAreInFlightAbortsTheUpload) {
  auto gate = backend_->gate("upload_part_from_buffer");
  auto stream = open(args());
  write_all(*stream, pattern(3 * kPart));
  ASSERT_TRUE(eventually([&] { return backend_->call_count("upload_part_from_buffer") > 0; }))
      << "no part upload reached the service";
  // The gate is still shut, so the abort has to end the held part upload instead of waiting for
  // the service's answer.
  ASSERT_TRUE(stream->abort());
  EXPECT_TRUE(backend_->upload_ids("bucket").empty());
  auto write = stream->write(bytes_of("x"));
  ASSERT_FALSE(write);
  // Unlike a close, an abort leaves its own reason as the error that later writes and closes
  // return.
  EXPECT_EQ(write.error().format_message(), "message: user abort");
  auto closed = stream->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().format_message(), "message: user abort");
  // The held request may go on only now, after the abort; it must not bring the object into being.
  gate->open();
  EXPECT_FALSE(backend_->object("bucket", "key"));
}

TEST_F(WriteStreamTest, ADroppedStreamAbortsItsUploadInTheBackground) {
  auto stream = open(args());
  write_all(*stream, pattern(2 * kPart + 1));
  // Once a part went up, the writer knows the upload id it must abort.
  ASSERT_TRUE(eventually([&] { return backend_->call_count("upload_part_from_buffer") > 0; }))
      << "no part upload reached the service";
  // Gives up the test's only handle. No caller is left to wait for the abort, so its effect has to
  // be polled for.
  stream.reset();
  EXPECT_TRUE(eventually([&] { return backend_->upload_ids("bucket").empty(); }))
      << "the dropped stream's upload was never aborted";
}

// Each case breaks one rule. The smallest quota is three parts, 3 * 8388608 = 25165824: the first
// case is one byte short, and the second has exactly enough, so only its retry count can be
// refused.
TEST_F(WriteStreamTest, OpeningRefusesBadSettings) {
  const struct {
    std::int64_t part_size;
    std::uint64_t quota;
    std::int64_t retries;
    std::string message;
  } cases[] = {
      {8388608, 25165823, 0,
       "message: write quota 25165823 must be at least 25165824 for write part size 8388608"},
      {8388608, 25165824, -1, "message: max retry count -1 must not be negative"},
  };
  for (const auto& c : cases) {
    auto open_args = args();
    open_args.part_size = c.part_size;
    open_args.write_quota = QuotaLimiter::create(c.quota);
    open_args.max_retry_count = c.retries;
    auto opened = made_.client->runtime()->block_on(WriteStream::open(std::move(open_args)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().format_message(), c.message);
  }
  // The settings are checked before anything is sent, so a refused open leaves no trace at the
  // service.
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(WriteStreamTest, WritesMustContinueAtTheStreamOffset) {
  auto stream = open(args());
  ASSERT_TRUE(stream->write(bytes_of("abc")));
  // Only the asynchronous write takes a start offset. The stream stands at 3 after "abc", so 1
  // would overwrite accepted bytes.
  auto wrong = made_.client->runtime()->block_on(stream->write_async(1, bytes_of("x")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().format_message(),
            "message: unexpected start to write, expect 3, actual 1");
  // A refused offset takes no bytes and does not end the stream, so the close still succeeds with
  // the first write alone.
  ASSERT_TRUE(stream->close());
  EXPECT_EQ(stored(), "abc");
}

}  // namespace
}  // namespace kivnativeclient_core::write_stream

namespace kivnativeclient_core::write_stream {
namespace {

TEST_F(WriteStreamTest, TheClientOpensPutAndAppendStreams) {
  WriteOptions options;
  options.write_part_size = -5;  // falls back to the client's part size
  // The result holds a shared pointer, so the stream itself is reached through two dereferences.
  auto put = made_.client->open_put_stream("bucket", "put", options, std::nullopt);
  ASSERT_TRUE(put) << put.error().format_message();
  write_all(**put, "hello");
  ASSERT_TRUE((*put)->close());
  EXPECT_EQ(stored("bucket", "put"), "hello");

  auto refused = made_.client->open_append_stream("bucket", "put", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().format_message(), "message: etag_size must not be none");
  // Without the etag and size there is nothing to continue from, so the call is refused before the
  // bucket's type is looked up.
  EXPECT_EQ(backend_->call_count("get_bucket_type"), 0);
}

}  // namespace
}  // namespace kivnativeclient_core::write_stream

namespace kivnativeclient_core::write_stream {
namespace {

// The counterpart of the dropped stream above: after a finish the upload belongs to the record, so
// ending the stream must not abort it. The commit at the end proves that the upload is still
// usable.
TEST_F(WriteStreamTest, AFinishedStreamDroppedKeepsItsUploadOpen) {
  auto stream = open(args());
  write_all(*stream, pattern(kPart + 1));
  auto pending = stream->finish();
  ASSERT_TRUE(pending);
  stream.reset();
  EXPECT_EQ(backend_->call_count("abort_multipart_upload"), 0);
  ASSERT_TRUE(commit_pending_upload(*made_.client, *pending));
}

}  // namespace
}  // namespace kivnativeclient_core::write_stream

namespace kivnativeclient_core::write_stream {
namespace {

// The log line of a failed abort request, with its level.
std::optional<platform::log::Level> abort_failure_level(const platform::log::CaptureSink& sink,
                                                        std::string_view prefix,
                                                        std::string_view ending) {
  // Gives the level of the first matching line. No match gives nullopt, which equals no level, so
  // a missing log line fails the comparison in the caller.
  for (const auto& record : sink.records()) {
    const auto& text = record.message;
    if (text.starts_with(prefix) && text.find("failed, upload id ") != std::string::npos &&
        text.ends_with(ending))
      return record.level;
  }
  return std::nullopt;
}

// One scripted answer to an abort request and what the stream makes of it: whether its abort
// returns the error, and at which level the line is logged.
struct AbortAnswer {
  std::int64_t status;
  std::string code;
  bool reported;
  platform::log::Level level;
};

// Shared by the test of a stream's own abort and that of a pending upload's abort. Only the first
// uses the reported flag; the second returns the error for both answers.
const AbortAnswer kAbortAnswers[] = {
    {503, "ServiceUnavailable", true, platform::log::Level::Warn},
    // The upload is gone already: what the abort wanted.
    {404, "NoSuchUpload", false, platform::log::Level::Info},
};

TEST_F(WriteStreamTest, AFailedAbortOfTheUploadIsReportedUnlessTheUploadIsGone) {
  for (const auto& answer : kAbortAnswers) {
    SCOPED_TRACE(answer.status);
    renew_backend();
    backend_->fail("abort_multipart_upload",
                   KivError::server_error({.message = "try later",
                                           .code = answer.code,
                                           .request_id = "rid-7",
                                           .status_code = answer.status}));
    // Holds the part uploads so that the stream still has an open upload, with a known id, when
    // the abort comes.
    auto gate = backend_->gate("upload_part_from_buffer");
    auto stream = open(args());
    write_all(*stream, pattern(2 * kPart + 1));
    ASSERT_TRUE(eventually([&] { return backend_->call_count("upload_part_from_buffer") > 0; }))
        << "no part upload reached the service";
    platform::log::ScopedCapture capture(platform::log::Level::Info);
    auto aborted = stream->abort();
    // A 503 leaves the upload in place, so the caller learns of it; a 404 means that it is already
    // gone, so the abort counts as a success. Both are logged.
    EXPECT_EQ(!aborted, answer.reported);
    if (!aborted) {
      EXPECT_EQ(aborted.error().server()->code, answer.code);
    }
    EXPECT_EQ(abort_failure_level(capture.sink(),
                                  "[write_stream] abort multipart upload in "
                                  "bucket bucket with key key",
                                  ", try later"),
              answer.level);
    // Only a confirmed abort forgets the upload.
    EXPECT_FALSE(stream->shared()->upload_id().empty());
    EXPECT_TRUE(stream->abort());  // already aborted: nothing more is sent
    // Still one request after two calls: a failed abort is not sent a second time.
    EXPECT_EQ(backend_->call_count("abort_multipart_upload"), 1);
    gate->open();
  }
}

TEST_F(WriteStreamTest, AFailedAbortOfAPendingUploadLogsTheWholeError) {
  for (const auto& answer : kAbortAnswers) {
    SCOPED_TRACE(answer.status);
    renew_backend();
    auto stream = open(args());
    write_all(*stream, pattern(kPart + 1));
    auto pending = stream->finish();
    ASSERT_TRUE(pending);
    // Scripted after the finish, so that the record names a real upload and only its abort fails.
    backend_->fail("abort_multipart_upload",
                   KivError::server_error({.message = "try later",
                                           .code = answer.code,
                                           .request_id = "rid-7",
                                           .status_code = answer.status}));
    platform::log::ScopedCapture capture(platform::log::Level::Info);
    auto aborted = abort_pending_upload(*made_.client, *pending);
    // The caller decides what a pending upload that may be gone means.
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().server()->status_code, answer.status);
    // The stream's own abort logs just the message; this line carries the status, code and request
    // id too, as in ", status_code: 503, code: ServiceUnavailable, request_id: rid-7, message: try
    // later".
    EXPECT_EQ(abort_failure_level(capture.sink(),
                                  "[pending_upload] abort multipart upload in "
                                  "bucket bucket with key key",
                                  fmt::format(", status_code: {}, code: {}, request_id: rid-7, "
                                              "message: try later",
                                              answer.status, answer.code)),
              answer.level);
  }
}

}  // namespace
}  // namespace kivnativeclient_core::write_stream

namespace kivnativeclient_core::write_stream {
namespace {

// An answer may lack the checksum. Taking the gap for 0 would make nearly every comparison fail,
// so a missing value has to skip the check: the close succeeds and the mismatch counter stays at
// 0.
TEST_F(WriteStreamTest, AnswersWithoutACrc64AreNotComparedAgainstZero) {
  const struct {
    std::string operation;
    std::size_t size;
    bool append;
  } cases[] = {
      {"put_object_from_buffer", kPart - 1, false},
      {"upload_part_from_buffer", 2 * kPart + 1, false},
      {"complete_multipart_upload", 2 * kPart + 1, false},
      {"append_object_from_buffer", kPart + 3, true},
  };
  for (const auto& c : cases) {
    renew_backend();
    backend_->omit_crc64(c.operation);
    auto open_args = args();
    std::string expected;
    if (c.append) {
      FakeObject appendable;
      appendable.object_type = "Appendable";
      const auto existing = backend_->put("bucket", "key", "head", appendable);
      // The stream goes on after the 4 bytes of "head", so these come first in the expected
      // content.
      open_args.etag_size = EtagSize{existing.etag, 4, existing.crc64};
      expected = "head";
    }
    auto stream = open(std::move(open_args));
    const std::string data = pattern(c.size);
    write_all(*stream, data);
    // A second append is checked against the first one's missing CRC-64.
    if (c.append) {
      ASSERT_TRUE(stream->flush(true)) << c.operation;
    }
    write_all(*stream, "tail");
    auto closed = stream->close();
    ASSERT_TRUE(closed) << c.operation << ": " << closed.error().format_message();
    EXPECT_EQ(stored(), expected + data + "tail") << c.operation;
    EXPECT_EQ(made_.sink->counter_total("kivclient.write.mismatch.crc"), 0) << c.operation;
  }
}

// The checksum of the whole object is put together from those of the parts. Where the service
// gives none, the one the writer took of the same bytes stands in, so the record still has the
// right total.
TEST_F(WriteStreamTest, PartsAnsweredWithoutACrc64KeepTheirOwnForTheWholeObject) {
  backend_->omit_crc64("upload_part_from_buffer");
  auto stream = open(args());
  const std::string data = pattern(2 * kPart + 1);
  write_all(*stream, data);
  auto pending = stream->finish();
  ASSERT_TRUE(pending) << pending.error().format_message();
  EXPECT_EQ(pending->crc64, platform::crc::crc64(data));
  ASSERT_TRUE(commit_pending_upload(*made_.client, *pending));
  EXPECT_EQ(stored(), data);
}

}  // namespace
}  // namespace kivnativeclient_core::write_stream

namespace kivnativeclient_core::write_stream {
namespace {

// The flushed object has 131172 bytes, so the next upload reads its last 100 back. With 99
// received, new data would land one byte too early in the object, so the write fails instead.
TEST_F(WriteStreamTest, AShortCarriedOverTailFailsWithoutShiftingBytes) {
  backend_->shorten_body("get_object", 1);
  auto stream = open(args());
  const std::string first = pattern(2 * kPart + 100, 1);
  write_all(*stream, first);
  ASSERT_TRUE(stream->flush(true));
  // The next write reads the last 100 bytes back first; one of them is missing.
  auto written = stream->write(bytes_of("more"));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().format_message().find("received 99 of 100 bytes"), std::string::npos)
      << written.error().format_message();
  auto closed = stream->close();
  ASSERT_FALSE(closed);
  // The read error ends the stream, so the close repeats it and does not complete an upload with a
  // gap.
  EXPECT_EQ(closed.error(), written.error());
  // The object that the flush completed stays as it was, because the failed upload was to replace
  // it only on completion.
  EXPECT_EQ(stored(), first);
  EXPECT_TRUE(backend_->upload_ids("bucket").empty());
}

}  // namespace
}  // namespace kivnativeclient_core::write_stream

namespace kivnativeclient_core::write_stream {
namespace {

TEST_F(WriteStreamTest, AnUploadCreatedWhileTheWriterAbortsIsAbortedToo) {
  // The service creates the upload even though the writer gives up meanwhile.
  backend_->finish_when_abandoned("create_multipart_upload");
  auto gate = backend_->gate("create_multipart_upload");
  auto stream = open(args());
  write_all(*stream, pattern(2 * kPart + 1));
  // Waits until the service has the creation request; an abort before that could stop the stream
  // without any upload being created.
  ASSERT_TRUE(gate->wait_for_arrivals(1, std::chrono::seconds(30)));
  // The abort waits for the creation the service received before it returns.
  KivResult<void> aborted;
  // Runs on a thread of its own, because the abort waits for the held creation and the gate is
  // opened only by this thread.
  std::thread aborter([&] { aborted = stream->abort(); });
  // A failed wait goes on, so that the gate opens and the thread is joined.
  EXPECT_TRUE(eventually([&] { return stream->shared()->is_aborted(); }))
      << "the abort never began";
  gate->open();
  aborter.join();
  ASSERT_TRUE(aborted);
  EXPECT_TRUE(backend_->upload_ids("bucket").empty());
  auto closed = stream->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().format_message(), "message: user abort");
  EXPECT_EQ(backend_->call_count("create_multipart_upload"), 1);
  // Checked again after the close, which must not start or leave another upload on a stream that
  // was aborted.
  EXPECT_TRUE(backend_->upload_ids("bucket").empty());
  EXPECT_EQ(backend_->call_count("abort_multipart_upload"), 1);
  EXPECT_EQ(backend_->call_count("upload_part_from_buffer"), 0);
}

}  // namespace
}  // namespace kivnativeclient_core::write_stream

namespace kivnativeclient_core::write_stream {
namespace {

// Each uploaded part carries the CRC-64 the writer took of its bytes, so the
// backend need not digest them again; without CRC checking none is handed.
TEST_F(WriteStreamTest, PartUploadsCarryTheWritersCrc64) {
  // Small parts, and parts that span several digest slices and pool buffers
  // written in pieces that straddle both.
  const struct {
    std::int64_t part_size;
    std::size_t piece;
  } sizes[] = {{kPart, 10000}, {5 * 1024 * 1024 + 3, 1024 * 1024 + 7}};
  for (const auto& size : sizes) {
    const auto part = static_cast<std::size_t>(size.part_size);
    const std::string data = pattern(3 * part + 17);
    for (const bool crc : {true, false}) {
      // The key names both loop values, so each round can pick its own calls out of the shared
      // record.
      const std::string key = fmt::format("{}-{}", crc ? "checked" : "unchecked", part);
      auto open_args = args("bucket", key);
      open_args.enable_crc = crc;
      open_args.part_size = size.part_size;
      auto stream = open(std::move(open_args));
      write_all(*stream, data, size.piece);
      ASSERT_TRUE(stream->close()) << key;
      EXPECT_EQ(stored("bucket", key), data) << key;
      std::size_t seen = 0;
      for (const auto& call : backend_->calls("upload_part_from_buffer")) {
        if (call.key != key) continue;
        ++seen;
        if (!crc) {
          EXPECT_FALSE(call.args.contains("crc64")) << key;
          continue;
        }
        const auto number = std::stoul(call.args.at("part_number"));
        // Part numbers start at 1, so part 2 of the small size begins at byte 65536. The last part
        // is cut short by substr: part 4 begins at 3 * part, and only 17 bytes follow.
        const auto bytes = std::string_view(data).substr((number - 1) * part, part);
        EXPECT_EQ(call.args.at("crc64"), std::to_string(platform::crc::crc64(bytes)))
            << key << " part " << number;
      }
      // Guards the loop above, which would pass without checking anything if no call matched the
      // key.
      EXPECT_EQ(seen, 4u) << key;
    }
  }
}

// A stream that ends before its first part is full is put in one request,
// which carries the CRC-64 the writer took of its bytes.
TEST_F(WriteStreamTest, ASinglePutCarriesTheWritersCrc64) {
  // 32771 bytes, a little over half a part, so the stream ends with its first part still open.
  const std::string data = pattern(kPart / 2 + 3);
  for (const bool crc : {true, false}) {
    const std::string key = crc ? "checked" : "unchecked";
    auto open_args = args("bucket", key);
    open_args.enable_crc = crc;
    auto stream = open(std::move(open_args));
    write_all(*stream, data);
    ASSERT_TRUE(stream->close()) << key;
    EXPECT_EQ(stored("bucket", key), data) << key;
    std::size_t seen = 0;
    for (const auto& call : backend_->calls("put_object_from_buffer")) {
      if (call.key != key) continue;
      ++seen;
      if (crc) {
        EXPECT_EQ(call.args.at("crc64"), std::to_string(platform::crc::crc64(data)));
      } else {
        EXPECT_FALSE(call.args.contains("crc64"));
      }
    }
    EXPECT_EQ(seen, 1u) << key;
    EXPECT_TRUE(backend_->calls("upload_part_from_buffer").empty()) << key;
  }
}

TEST_F(WriteStreamTest, BytesThatCannotBeReadEndTheWriter) {
  auto stream = open(args());
  const std::string data = pattern(3 * kPart);
  // The first part's bytes arrive, then reading fails.
  auto written =
      stream->write_from(data.size(), [&](std::size_t from, std::size_t count, std::uint8_t* into) {
        // Offsets count from the start of this write, so everything from the second part on, byte
        // 65536 onwards, cannot be read.
        if (from >= static_cast<std::size_t>(kPart)) return false;
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), count, into);
        return true;
      });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().format_message(), "message: reading the bytes to write failed");
  // The offset moves only when a whole write is accepted, although the stream has already taken
  // the first part's bytes. The two no longer agree, and that is why the stream cannot go on.
  EXPECT_EQ(stream->offset(), 0);
  // A retry at the same offset would follow the bytes already taken.
  auto again = stream->write(bytes_of(data));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), written.error());
  EXPECT_FALSE(stream->close());
  EXPECT_FALSE(backend_->object("bucket", "key"));
  EXPECT_TRUE(backend_->upload_ids("bucket").empty());
}

}  // namespace
}  // namespace kivnativeclient_core::write_stream

namespace kivnativeclient_core::write_stream {
namespace {

// Parts cannot be sent without an upload id, so a failed creation has to stop them all, and the
// close has to name the creation as the cause.
TEST_F(WriteStreamTest, AFailedCreationOfTheUploadFailsTheClose) {
  backend_->fail(
      "create_multipart_upload",
      KivError::server_error({.message = "boom", .code = "InternalError", .status_code = 500}));
  auto stream = open(args());
  write_all(*stream, pattern(2 * kPart + 1));
  auto closed = stream->close();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().format_message().find(
                "[write_stream] init multipart upload in bucket bucket with key key failed"),
            std::string::npos)
      << closed.error().format_message();
  EXPECT_EQ(backend_->call_count("upload_part_from_buffer"), 0);
  EXPECT_FALSE(backend_->object("bucket", "key"));
}

}  // namespace
}  // namespace kivnativeclient_core::write_stream

namespace kivnativeclient_core::write_stream {
namespace {

namespace asio = boost::asio;
using test_support::message_of;

// The operations that wait for a stream's lock behind a write.
enum class Queued { Finish, Close, Abort, Write, Flush };

// What a queued operation answered: empty for success, else its error's
// message; a finish that succeeded keeps its pending upload.
struct Answer {
  std::string failure;
  std::optional<PendingUpload> pending;
};

// Serves results of any value type, since only success or the error's message matters here. A
// finish is handled separately because its value is kept.
template <class T>
Answer answer_of(const KivResult<T>& result) {
  return Answer{result ? std::string() : message_of(result.error()), std::nullopt};
}

asio::awaitable<Answer> run_queued(std::shared_ptr<WriteStream> stream, Queued op,
                                   std::int64_t write_at) {
  // Static, so that the span passed to the write stays valid while the coroutine is suspended
  // waiting for the lock. The stream is taken by value for the same reason: the coroutine's copy
  // keeps it alive.
  static const std::string kMore = "more";
  switch (op) {
    case Queued::Finish: {
      auto finished = co_await stream->finish_async();
      if (!finished) co_return Answer{message_of(finished.error()), std::nullopt};
      co_return Answer{"", std::move(*finished)};
    }
    case Queued::Close:
      co_return answer_of(co_await stream->close_async());
    case Queued::Abort:
      co_return answer_of(co_await stream->abort_async());
    case Queued::Write:
      co_return answer_of(co_await stream->write_async(write_at, bytes_of(kMore)));
    case Queued::Flush:
      co_return answer_of(co_await stream->flush_async(true));
  }
  co_return Answer{"unknown operation", std::nullopt};
}

// Spawned behind the queued operations as a marker: once it has ended, those before it on the
// shard have run up to the lock.
asio::awaitable<void> nothing() { co_return; }

// A write that holds the stream's lock until it is released: it copies the
// caller's bytes inside the lock, and the copy waits.
class HeldWrite {
 public:
  HeldWrite(std::shared_ptr<WriteStream> stream, std::string bytes)
      : bytes_(std::move(bytes)), thread_([this, stream] { run(*stream); }) {
    // Returns only when the copy has begun, so whoever made this object knows that the lock is
    // held. The stream must still accept writes, since a write refused before its copy would not
    // signal.
    entered_.wait();
  }
  ~HeldWrite() {
    // Covers a test that leaves early: destroying a thread that is still joinable ends the
    // program. After a release the thread is joined, so the latch is not counted down twice.
    if (thread_.joinable()) release();
  }
  KivResult<std::uint64_t> release() {
    released_.count_down();
    // The join comes before the read of the result, which the other thread writes.
    thread_.join();
    return result_;
  }

 private:
  void run(WriteStream& stream) {
    bool first = true;
    result_ = stream.write_from(bytes_.size(),
                                [&](std::size_t from, std::size_t count, std::uint8_t* into) {
                                  // Only the first copy signals and waits. A write that spans
                                  // several buffers calls back for each, and the later calls just
                                  // copy.
                                  if (std::exchange(first, false)) {
                                    entered_.count_down();
                                    released_.wait();
                                  }
                                  std::copy_n(bytes_.data() + from, count, into);
                                  return true;
                                });
  }

  std::string bytes_;
  std::latch entered_{1};
  std::latch released_{1};
  KivResult<std::uint64_t> result_;
  // Declared last, because members are initialised in order and the thread uses the bytes, the
  // latches and the result as soon as it starts.
  std::thread thread_;
};

// Finish, close and abort queued behind a write, in every order, have exactly
// one winner; what queued after the winner fails as it does after it, and a
// finish's upload stays intact for its record.
TEST_F(WriteStreamTest, EndingsQueuedBehindAWriteHaveExactlyOneWinner) {
  // What a case leaves at the service: an open upload with its record, the finished object, or
  // nothing.
  enum class Left { Record, Object, Nothing };
  const std::string kClosed = "abort on closed object writer";
  const struct {
    const char* name;
    std::vector<Queued> queued;
    std::vector<std::string> answers;  // in queue order; empty for success
    Left left;
  } cases[] = {
      {"finish then abort", {Queued::Finish, Queued::Abort}, {"", kClosed}, Left::Record},
      {"finish then write",
       {Queued::Finish, Queued::Write},
       {"", "write on closed object writer"},
       Left::Record},
      {"finish then flush",
       {Queued::Finish, Queued::Flush},
       {"", "flush on closed object writer"},
       Left::Record},
      {"abort then finish", {Queued::Abort, Queued::Finish}, {"", "user abort"}, Left::Nothing},
      // A close takes the stream when it is called, before it waits for the lock.
      {"finish then close",
       {Queued::Finish, Queued::Close},
       {"finish on closed object writer", ""},
       Left::Object},
      {"abort then close", {Queued::Abort, Queued::Close}, {kClosed, ""}, Left::Object},
      {"finish, abort, close",
       {Queued::Finish, Queued::Abort, Queued::Close},
       {"finish on closed object writer", kClosed, ""},
       Left::Object},
      // The finish gets the lock after the close made the object.
      {"close, finish, abort",
       {Queued::Close, Queued::Finish, Queued::Abort},
       {"", "finish on use_append or created object writer", kClosed},
       Left::Object},
  };
  const std::string data = pattern(2 * kPart + 5);
  const std::string held = "held bytes";
  auto runtime = made_.client->runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("endings/") + c.name;
    auto stream = open(args("bucket", key));
    write_all(*stream, data);
    // Takes the lock before anything is queued, so the operations below can only line up behind
    // it.
    HeldWrite write(stream, held);
    // Tasks on one shard start in the order they were spawned and each runs
    // until it waits for the lock; a task spawned after them ends after that.
    std::vector<platform::async::JoinHandle<Answer>> tasks;
    // The offset once the held write is through, 131077 + 10 = 131087, so a queued write is
    // refused for the state of the stream and not for its start.
    const auto write_at = static_cast<std::int64_t>(data.size() + held.size());
    for (const Queued op : c.queued)
      tasks.push_back(runtime->spawn_on(0, run_queued(stream, op, write_at)));
    // From here on every operation is waiting, so releasing the write lets them take the lock in
    // queue order.
    ASSERT_TRUE(runtime->spawn_on(0, nothing()).join_blocking());
    auto written = write.release();
    ASSERT_TRUE(written) << written.error().format_message();

    std::optional<PendingUpload> pending;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      auto answer = tasks[i].join_blocking();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->failure, c.answers[i]) << "queued operation " << i;
      // Only a finish that succeeded carries a record, and it is needed after the loop to show
      // that the operations behind it left its upload intact.
      if (answer->pending) pending = std::move(answer->pending);
    }
    switch (c.left) {
      case Left::Record: {
        ASSERT_TRUE(pending);
        EXPECT_FALSE(backend_->object("bucket", key));
        auto committed = commit_pending_upload(*made_.client, *pending);
        EXPECT_TRUE(committed) << committed.error().format_message();
        // Comparing inside EXPECT_TRUE keeps both strings of 131087 bytes out of a failure
        // message.
        EXPECT_TRUE(stored("bucket", key) == data + held);
        break;
      }
      case Left::Object:
        EXPECT_TRUE(stored("bucket", key) == data + held);
        break;
      case Left::Nothing:
        EXPECT_FALSE(backend_->object("bucket", key));
        break;
    }
    // Holds for all three outcomes: the upload was committed, completed by the close, or aborted.
    EXPECT_TRUE(backend_->upload_ids("bucket").empty());
  }
}

}  // namespace
}  // namespace kivnativeclient_core::write_stream

namespace kivnativeclient_core::write_stream {
namespace {

// Uses the overloads that report errors by code, because the stream creates and deletes files
// while the folder is walked and a vanished entry must not throw. A folder that is not there gives
// an empty list, and an error on the way ends the walk with what was found.
std::vector<fs::path> files_under(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  return files;
}

// Once an abort of a stream staged in files returns, none of its staged files
// is left, whatever the upload of each part was doing.
TEST_F(WriteStreamTest, AnAbortRemovesEveryStagedFileOfTheStream) {
  // Each case stops the parts at a different stage. The sizes end in an unfinished part, which
  // stays in memory and is not counted: 98305 bytes give one staged part, 262145 four, and 131073
  // two.
  const struct {
    const char* name;
    std::size_t size;
    std::int64_t permits;
    // The backend call held at its gate, if any.
    const char* held;
    // Staged files and part uploads begun to wait for before the abort.
    std::size_t files;
    int uploads;
  } cases[] = {
      // A lone full part waits to learn whether it is the whole object.
      {"first part staged, not sent", static_cast<std::size_t>(kPart + kPart / 2 + 1), 4, nullptr,
       1, 0},
      // Part 1 inside the backend, part 2 waiting for the only permit, 3 and 4 queued.
      {"parts sending and queued", static_cast<std::size_t>(4 * kPart + 1), 1,
       "upload_part_from_file", 4, 1},
      // Both parts uploaded: their files went with their uploads.
      {"parts uploaded", static_cast<std::size_t>(2 * kPart + 1), 4, nullptr, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upload_tasks_ = c.permits;
    // Makes the client again with this case's permits, and has to come before the gate, which
    // belongs to the backend.
    renew_backend();
    std::shared_ptr<test_support::FakeGate> gate;
    if (c.held != nullptr) gate = backend_->gate(c.held);
    temp_ = fs::temp_directory_path() / ("write_stream_test_" + kiv_client::uuid_v7());
    auto open_args = args();
    open_args.upload_task_count = c.permits;
    open_args.temp_folder = temp_.string();
    // Room for eight parts, while the largest case has four full ones and a single byte, so the
    // writes do not block on quota while the gate holds an upload.
    open_args.write_quota = QuotaLimiter::create(8 * kPart);
    auto stream = open(std::move(open_args));
    write_all(*stream, pattern(c.size));
    ASSERT_TRUE(eventually([&] {
      // Both conditions are needed: in the last case no file exists before the first part is
      // staged either, so only the count of uploads shows that the stage was reached.
      return files_under(temp_).size() == c.files &&
             backend_->call_count("upload_part_from_file") >= c.uploads;
    })) << files_under(temp_).size()
        << " staged files, " << backend_->call_count("upload_part_from_file") << " part uploads";

    ASSERT_TRUE(stream->abort());
    // Checked at once, without polling, because the files must be gone by the time abort returns.
    EXPECT_EQ(files_under(temp_), std::vector<fs::path>{});
    EXPECT_TRUE(backend_->upload_ids("bucket").empty());
    auto closed = stream->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(message_of(closed.error()), "user abort");
    // Opened only after the checks, so the abort had to remove the file of a part whose request
    // was still held.
    if (gate) gate->open();
    EXPECT_FALSE(backend_->object("bucket", "key"));
    // Each round has a folder of its own, and TearDown would find only the last one.
    fs::remove_all(temp_);
  }
}

// A part's task registers for the abort before it looks at the writer, so an
// abort that lands between that look and its wait for the signal still ends
// the wait.
TEST_F(WriteStreamTest, SignalWaitsEndOnAnAbortAfterTheirRegistration) {
  auto runtime = made_.client->runtime();
  for (const bool code : {true, false}) {
    SCOPED_TRACE(code ? "code" : "fired");
    auto signal = std::make_shared<TaskSignal>();
    auto cancel = std::make_shared<platform::async::Notify>();
    // Registered before the notification, and the wait starts only afterwards. Were the
    // notification lost in between, the waits below would not end, because nothing fires the
    // signal.
    auto registered = cancel->registration();
    cancel->notify_waiters();
    if (code) {
      // A code of 0 here, and false from the other wait, is the answer of a wait that the abort
      // ended.
      EXPECT_EQ(runtime->block_on(wait_code(signal, std::move(registered))), 0);
    } else {
      EXPECT_FALSE(runtime->block_on(wait_fired(signal, std::move(registered))));
    }
  }
}

}  // namespace
}  // namespace kivnativeclient_core::write_stream
