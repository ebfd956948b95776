/*
 * Drives random-write streams against a fake backend and checks the bytes the backend ends up
 * holding, the requests that got them there and the status the stream is left in. A typical case
 * puts an object, opens a stream over it, writes or truncates, and then flushes, closes or aborts.
 * The recorded calls show whether data was put whole, copied on the service or uploaded in parts.
 * Some cases call the part, body and range helpers directly. Unless a case starts again with other
 * settings, parts are 8 bytes long and stay in memory, so short texts already span several of
 * them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "kivnativeclient_core/file_slot/file_slot.h"
#include "kivnativeclient_core/file_slot/write_at.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/random_write_stream/leftover_files.h"
#include "kivnativeclient_core/random_write_stream/part_body.h"
#include "kivnativeclient_core/random_write_stream/part_materialise.h"
#include "kivnativeclient_core/random_write_stream/part_recycle.h"
#include "kivnativeclient_core/random_write_stream/part_upload.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_test_fixture.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream/truncate_ranges.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"
#include "kivnativeclient_core/testing/memory_byte_stream.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

// Walks truncation through sizes on and between part boundaries. A result that fits one part goes
// out as a single put, a larger one as a multipart upload in which whole untouched parts are
// copied. For size 20 the cut falls 4 bytes into the third part, so parts one and two are copied
// and the third alone is uploaded.
TEST_F(RandomWriteStreamTest, TruncateKeepsTheLeadingBytesAndCopiesUntouchedPartsOnTheService) {
  struct Case {
    std::int64_t new_size;
    int puts;
    int part_copies;
    int part_uploads;
  };
  // part size 8 over 30 bytes: parts [0,8) [8,16) [16,24) [24,30).
  const std::vector<Case> cases = {
      {0, 1, 0, 0},   // an empty object, one put
      {1, 1, 0, 0},   // one byte: materialised from the object and put
      {5, 1, 0, 0},   // inside the first part
      {8, 1, 0, 0},   // exactly one part, smaller than the object: materialised and put
      {16, 0, 2, 0},  // on a part boundary: both parts copied
      {20, 0, 2, 1},  // inside the last part: two copies and one upload
  };
  const std::string data = random_text(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_size);
    // A key for each case keeps the recorded calls apart, since the whole loop shares one backend.
    const std::string key = "k" + std::to_string(c.new_size);
    const auto etag = backend_->put("b", key, data).etag;
    auto stream = open(key);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(run(truncate(stream, c.new_size)));
    auto flushed = run(flush(stream));
    ASSERT_TRUE(flushed) << flushed.error().format_message();
    EXPECT_EQ(flushed->size, static_cast<std::uint64_t>(c.new_size));
    auto closed = run(close(stream));
    ASSERT_TRUE(closed) << closed.error().format_message();
    EXPECT_EQ(stored(key), data.substr(0, static_cast<std::size_t>(c.new_size)));
    EXPECT_EQ(closed->etag, backend_->object("b", key)->etag);
    // Counted after both flush and close, so a close that sent the object a second time would show
    // up here.
    EXPECT_EQ(puts_for(key), c.puts);
    EXPECT_EQ(calls_for("upload_part_copy", key), c.part_copies);
    // Copies on the service read the source only while it is what the stream saw.
    for (const auto& call : backend_->calls("upload_part_copy")) {
      if (call.key != key) continue;
      EXPECT_EQ(call.args.at("src_if_match"), etag);
    }
    EXPECT_EQ(part_uploads_for(key), c.part_uploads);
    EXPECT_EQ(kind_of(*stream->write_context->status_snapshot()), StatusKind::Closed);
  }
}

// Writes are applied in order, so later bytes win. The one at 3 overlaps XYZ and crosses from the
// first part into the second, covering [3,13), and Q at 6 then replaces its s. Bytes 20 to 29 and
// 33 to 39 lie past the old end and are not written, so they must read as zeros.
TEST_F(RandomWriteStreamTest, RandomAndOverlappingWritesLeaveZerosInHolesAndOldBytesElsewhere) {
  const std::string old = random_text(20, 3);
  const auto etag = backend_->put("b", "k", old).etag;
  auto stream = open("k");
  std::string expected = old;
  // 45 is the end of the furthest write, offset 40 plus five bytes.
  expected.resize(45, '\0');
  const std::vector<std::pair<std::int64_t, std::string>> writes = {
      {2, "XYZ"}, {3, "pqrstuvwxy"}, {30, "END"}, {40, "tail!"}, {6, "Q"}};
  for (const auto& [offset, bytes] : writes) {
    write(stream, offset, bytes);
    expected.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
  }
  auto flushed = run(flush(stream));
  ASSERT_TRUE(flushed) << flushed.error().format_message();
  EXPECT_EQ(stored("k"), expected);
  // Old bytes were read back guarded by the etag the stream was opened over.
  ASSERT_FALSE(backend_->calls("get_object").empty());
  for (const auto& call : backend_->calls("get_object")) EXPECT_EQ(call.args.at("if_match"), etag);
}

// Part size 8 exceeds the buffer size 4, which sends part data to files instead of memory. The
// write at 9 lies within the second part, [8,16), so exactly one file is expected.
TEST_F(RandomWriteStreamTest, PartsInFilesAreMaterialisedAndTheirFilesArePrivate) {
  // Starting again replaces the backend and context made by SetUp, so the object has to be put
  // afterwards.
  start({.part_size = 8, .buffer_size = 4});
  backend_->put("b", "k", random_text(24, 5));
  auto stream = open("k");
  write(stream, 9, "zz");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
    // The mask keeps just the owner, group and others bits, so a special bit such as setgid
    // inherited by a directory does not upset the comparison.
    const auto mode = fs::status(entry.path()).permissions() & fs::perms::all;
    if (entry.is_directory()) {
      EXPECT_EQ(mode, fs::perms::owner_all) << entry.path();
    } else {
      EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << entry.path();
      files.push_back(entry.path());
    }
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("2_8_", 0), 0u) << files[0];
  // Copied before the flush, because the flush replaces the stored object.
  std::string expected = backend_->object("b", "k")->data;
  expected.replace(9, 2, "zz");
  ASSERT_TRUE(run(flush(stream)));
  EXPECT_EQ(stored("k"), expected);
  // Close-and-invalidate at the context's close drops the local files and their quota.
  ASSERT_TRUE(run(async_close_and_invalid(stream)));
  EXPECT_EQ(kind_of(*stream->write_context->status_snapshot()), StatusKind::Invalid);
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_EQ(quota_->used(), 0u);
}

// The stream keeps the etag it was opened over, while the second put gives the object another.
// Truncating to 20 needs parts one and two copied on the service, and the condition on their
// source fails with 412. The stream then becomes Invalid rather than Failed.
TEST_F(RandomWriteStreamTest, AnObjectChangedUnderTheStreamMakesItInvalid) {
  backend_->put("b", "k", random_text(30));
  auto stream = open("k");
  backend_->put("b", "k", random_text(30, 99));
  // Truncate works on the stream's own state, so the changed object goes unnoticed until the
  // flush.
  ASSERT_TRUE(run(truncate(stream, 20)));
  auto flushed = run(flush(stream));
  ASSERT_FALSE(flushed);
  // The answer itself, or, for a part that started after another part's 412,
  // the text the stream was marked with.
  EXPECT_NE(error_text(flushed.error()).find("status_code: 412"), std::string::npos)
      << error_text(flushed.error());
  EXPECT_EQ(kind_of(*stream->write_context->status_snapshot()), StatusKind::Invalid);
  // Once Invalid, the stream refuses a close with the general status error, not with the 412 that
  // caused it.
  auto again = run(close(stream));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().format_message(),
            KivError::client_error("invalid write stream status").format_message());
}

// The write covers [17,24), the last seven bytes of the third part, so that part goes up from a
// buffer and meets the scripted error. Without it the object would be incomplete, which is why no
// completion may be sent.
TEST_F(RandomWriteStreamTest, AFailedPartUploadFailsTheStreamAndSendsNoCompletion) {
  backend_->put("b", "k", random_text(30));
  auto stream = open("k");
  write(stream, 17, "changed");
  backend_->fail_next("upload_part_from_buffer", status_error(500));
  auto flushed = run(flush(stream));
  ASSERT_FALSE(flushed);
  EXPECT_EQ(kind_of(*stream->write_context->status_snapshot()), StatusKind::Failed);
  EXPECT_EQ(backend_->call_count("complete_multipart_upload"), 0);
}

// A failed completion leaves the stream Opened and its parts uploaded, so the next flush only has
// to complete again.
TEST_F(RandomWriteStreamTest, ASecondFlushAfterALostCompletionReusesTheUploadedParts) {
  backend_->put("b", "k", random_text(30));
  auto stream = open("k");
  write(stream, 17, "changed");
  backend_->fail_next("complete_multipart_upload", status_error(500), 1);
  ASSERT_FALSE(run(flush(stream)));
  // Taken between the two flushes; equal counts afterwards prove that the second one sent no part
  // again.
  const auto copies = backend_->call_count("upload_part_copy");
  const auto uploads = backend_->call_count("upload_part_from_buffer");
  // The stream was marked failed by nothing but the completion, which only returns.
  ASSERT_EQ(kind_of(*stream->write_context->status_snapshot()), StatusKind::Opened);
  ASSERT_TRUE(run(flush(stream)));
  EXPECT_EQ(backend_->call_count("upload_part_copy"), copies);
  EXPECT_EQ(backend_->call_count("upload_part_from_buffer"), uploads);
  std::string expected = random_text(30);
  expected.replace(17, 7, "changed");
  EXPECT_EQ(stored("k"), expected);
}

// Eight bytes fill one part and go out as a put; nine need a second part and therefore a multipart
// upload.
TEST_F(RandomWriteStreamTest, ASingleOrAMultipartUploadFollowsThePartCount) {
  for (const std::int64_t size : {8, 9}) {
    SCOPED_TRACE(size);
    const std::string key = "new-" + std::to_string(size);
    auto stream = open(key);
    write(stream, 0, random_text(static_cast<std::size_t>(size)));
    ASSERT_TRUE(run(close(stream)));
    EXPECT_EQ(stored(key), random_text(static_cast<std::size_t>(size)));
    EXPECT_EQ(puts_for(key), size == 8 ? 1 : 0);
    EXPECT_EQ(calls_for("complete_multipart_upload", key), size == 8 ? 0 : 1);
  }
}

// Opening with an unchanged etag gives back the same stream. After the etag changes, the context
// makes a new stream, marks the old one Failed and keeps it in invalid_streams.
TEST_F(RandomWriteStreamTest, AStreamIsReusedOnlyWhileTheObjectIsUnchanged) {
  backend_->put("b", "k", "0123456789");
  auto first = open("k");
  EXPECT_EQ(open("k"), first);
  backend_->put("b", "k", "changed by another writer");
  auto second = open("k");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(kind_of(*first->write_context->status_snapshot()), StatusKind::Failed);
  // The lock ends with the test body, before TearDown closes the context.
  std::lock_guard lock(context_->invalid_streams_mutex);
  ASSERT_EQ(context_->invalid_streams.size(), 1u);
  EXPECT_EQ(context_->invalid_streams.begin()->second, first);
}

// Holding the operation lock plays the part of an operation in progress. A replacement would mark
// the stream Failed in the middle of that operation, so the context refuses it.
TEST_F(RandomWriteStreamTest, ABusyStreamIsNotReplaced) {
  backend_->put("b", "k", "0123456789");
  auto first = open("k");
  auto held = first->write_context->operation_lock.try_write();
  ASSERT_TRUE(held);
  backend_->put("b", "k", "changed");
  auto object = backend_->object("b", "k");
  // Called on the context directly, because the open helper reports a refused open as a test
  // failure.
  auto refused =
      context_->open_write_stream("b", "k", 7, {.etag = object->etag, .size = 7, .exists = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().format_message(),
            KivError::client_error("cannot replace a busy write stream").format_message());
}

// With 8-byte parts the limit is 8 * 10000 = 80000. A size equal to it is already refused, so
// 79999 is the largest accepted.
TEST_F(RandomWriteStreamTest, TruncateRefusesSizesBeyondTenThousandParts) {
  backend_->put("b", "k", "0123456789");
  auto stream = open("k");
  auto refused = run(truncate(stream, 8 * 10000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().format_message(),
            KivError::client_error("truncate beyond the max size 80000").format_message());
  // A negative size is taken as 0.
  EXPECT_TRUE(run(truncate(stream, -5)));
  EXPECT_EQ(stream->write_context->size.load(), 0);
}

// A quota of 2 cannot hold the 4 bytes that remain of the cut third part, so no local file can be
// filled for it. When the retries run out, the flush sends that part as a stream, and the two
// whole parts are copied as usual.
TEST_F(RandomWriteStreamTest, WithoutWriteQuotaTheFlushStreamsTheCutPartInsteadOfGivingWay) {
  start({.part_size = 8, .buffer_size = 4, .write_quota = 2, .max_quota_retries = 2});
  const std::string old = random_text(30);
  backend_->put("b", "k", old);
  auto stream = open("k");
  ASSERT_TRUE(run(truncate(stream, 20)));
  auto flushed = run(flush(stream));
  ASSERT_TRUE(flushed) << flushed.error().format_message();
  EXPECT_EQ(stored("k"), old.substr(0, 20));
  EXPECT_EQ(calls_for("upload_part_copy", "k"), 2);
  EXPECT_EQ(calls_for("upload_part_from_stream", "k"), 1);
  EXPECT_EQ(kind_of(*stream->write_context->status_snapshot()), StatusKind::Opened);
  // Looks at the parts for the current size, 20 bytes in three parts, without asking for new ones.
  auto parts = get_or_create_part_streams(*stream, false, 0).valid;
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_TRUE(parts[2]->status);
  EXPECT_EQ(parts[2]->status->kind(), PartKind::Uploaded);
  // The attempts that ran into the quota must not leave anything reserved.
  EXPECT_EQ(quota_->used(), 0u);
}

// Close-and-invalidate returns success even though its flush failed; the failure shows in the log
// and in the Failed status. Unlike after a successful flush, the part file and the upload id stay,
// so the written bytes are not lost.
TEST_F(RandomWriteStreamTest, AFailedFlushAtContextCloseKeepsTheLocalDataAndFailsTheStream) {
  start({.part_size = 8, .buffer_size = 4});
  backend_->put("b", "k", random_text(30));
  auto stream = open("k");
  write(stream, 18, "keep");
  backend_->fail("upload_part_from_file", status_error(500));
  // Capturing has to begin before the close, since the message is logged during it.
  platform::log::ScopedCapture capture(platform::log::Level::Error);
  ASSERT_TRUE(run(async_close_and_invalid(stream)));
  EXPECT_TRUE(capture.sink().contains(
      "[random_read_write_stream] try to flush failed, bucket: b, key: k, status_code: 500"));
  EXPECT_EQ(kind_of(*stream->write_context->status_snapshot()), StatusKind::Failed);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder_))
    files += entry.is_regular_file();
  EXPECT_GT(files, 0u);
  EXPECT_FALSE(stream->write_context->upload_id.get().empty());
}

// One stream has changes still to send and the other is already closed. Both must end Invalid, and
// the first must be flushed on the way.
TEST_F(RandomWriteStreamTest, CloseAndInvalidateBringsOpenAndClosedStreamsToAFinalState) {
  backend_->put("b", "a", random_text(30));
  backend_->put("b", "c", random_text(30, 4));
  auto modified = open("a");
  write(modified, 3, "new");
  auto closed = open("c");
  ASSERT_TRUE(run(truncate(closed, 4)));
  ASSERT_TRUE(run(close(closed)));
  // Invalidating the closed stream must not send any request, so the total is compared before and
  // after.
  const auto requests = backend_->calls().size();
  ASSERT_TRUE(run(async_close_and_invalid(closed)));
  EXPECT_EQ(backend_->calls().size(), requests);
  ASSERT_TRUE(run(async_close_and_invalid(modified)));
  EXPECT_EQ(kind_of(*modified->write_context->status_snapshot()), StatusKind::Invalid);
  EXPECT_EQ(kind_of(*closed->write_context->status_snapshot()), StatusKind::Invalid);
  std::string expected = random_text(30);
  expected.replace(3, 3, "new");
  EXPECT_EQ(stored("a"), expected);
}

// Covers three streams at once: one with changes, one replaced while its multipart upload was
// open, and the unmodified replacement. Of these, just the changes to a may reach the backend.
TEST_F(RandomWriteStreamTest, ContextCloseBringsEveryStreamToAFinalState) {
  backend_->put("b", "a", random_text(30));
  backend_->put("b", "c", random_text(30, 4));
  auto modified = open("a");
  write(modified, 3, "new");
  auto replaced = open("c");
  write(replaced, 20, "lost");
  // Gives the replaced stream an upload of its own, so that the empty upload list at the end shows
  // it was aborted.
  ASSERT_TRUE(run(RandomWriteStreamContext::create_multipart_upload(replaced->write_context)));
  auto object = backend_->object("b", "c");
  // An etag other than the one the stream was opened over forces the replacement.
  auto replacing =
      context_->open_write_stream("b", "c", 7, {.etag = "elsewhere", .size = 3, .exists = true});
  ASSERT_TRUE(replacing);
  run(context_->close());
  EXPECT_EQ(kind_of(*modified->write_context->status_snapshot()), StatusKind::Invalid);
  EXPECT_EQ(kind_of(*replaced->write_context->status_snapshot()), StatusKind::Failed);
  EXPECT_EQ(kind_of(*replacing->stream->write_context->status_snapshot()), StatusKind::Invalid);
  std::string expected = random_text(30);
  expected.replace(3, 3, "new");
  EXPECT_EQ(stored("a"), expected);
  // Bytes written to the replaced stream are dropped, so c keeps its old content.
  EXPECT_EQ(stored("c"), object->data);
  EXPECT_TRUE(backend_->upload_ids("b").empty());
  // A closed context hands out no more streams.
  EXPECT_FALSE(context_->open_write_stream("b", "a", 7, {}));
}

// Abort gives up the local change. The upload begun for it has to go as well, since an unfinished
// multipart upload would otherwise remain on the backend.
TEST_F(RandomWriteStreamTest, AbortRecyclesPartsAndAbortsTheUpload) {
  backend_->put("b", "k", random_text(30));
  auto stream = open("k");
  write(stream, 17, "x");
  ASSERT_TRUE(run(RandomWriteStreamContext::create_multipart_upload(stream->write_context)));
  ASSERT_EQ(backend_->upload_ids("b").size(), 1u);
  ASSERT_TRUE(run(async_abort(stream)));
  EXPECT_TRUE(backend_->upload_ids("b").empty());
  EXPECT_EQ(kind_of(*stream->write_context->status_snapshot()), StatusKind::Failed);
  // Each part must have let go of its local buffer or file.
  for (const auto& part : all_parts(*stream)) EXPECT_FALSE(part->status->data->local);
}

// A file that cannot be removed still takes up disk space, so it keeps its reservation and is
// remembered in leftover_files. Here 100 bytes stay counted through the delete and the first
// retry, and drop to 0 when the second retry runs after the path is gone.
TEST_F(RandomWriteStreamTest, APartFileThatCannotBeRemovedStaysCountedUntilItIsGone) {
  start({.part_size = 8, .buffer_size = 4, .write_quota = 1000});
  auto wc = context_->new_write_context("b", "k", 1);
  // A folder in place of the file: its removal fails for any user.
  const auto stuck = folder_ / "stuck.temp";
  fs::create_directories(stuck / "inside");
  // Reserved by hand, because the record below claims 100 bytes that no write has acquired.
  ASSERT_TRUE(quota_->try_acquire(100));
  run(delete_local_data(FileData{.path = stuck.string(), .reserved = 100}, wc));
  EXPECT_EQ(quota_->used(), 100u);
  EXPECT_EQ(wc->handles.leftover_files->size(), 1u);
  ASSERT_EQ(made_.sink->named("kivclient.delete.file.failed").size(), 1u);
  EXPECT_EQ(made_.sink->named("kivclient.delete.file.failed")[0].label("bucket"), "b");
  run(wc->handles.leftover_files->retry(*made_.client->runtime()));
  EXPECT_EQ(quota_->used(), 100u);
  // With the path removed from outside, the next retry finds nothing there and counts that as
  // done.
  fs::remove_all(stuck);
  run(wc->handles.leftover_files->retry(*made_.client->runtime()));
  EXPECT_EQ(quota_->used(), 0u);
  EXPECT_EQ(wc->handles.leftover_files->size(), 0u);
}

// One 400-byte part is made of four stretches: [0,100) local, [100,200) from the old object,
// [200,300) local and [300,400) zeros. The old object reaches to 250, but its last 50 bytes are
// hidden by the second write.
TEST_F(RandomWriteStreamTest, AStreamedBodyJoinsLocalFileRemoteAndZeroBytes) {
  start({.part_size = 400, .buffer_size = 4});
  const std::string old = random_text(250, 8);
  backend_->put("b", "k", old);
  auto stream = open("k");
  const std::string first = random_text(100, 1);
  const std::string second = random_text(100, 2);
  write(stream, 0, first);
  write(stream, 200, second);
  // Raised without a write, so the last 100 bytes belong to the object but have neither local nor
  // remote data.
  stream->write_context->size.store(400);
  auto part = all_parts(*stream).front();
  auto data = part->status->data;

  auto plan = run(build_body_stream(data, stream->write_context, 0, 400));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->pieces.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<LocalFilePiece>(plan->pieces[0]));
  EXPECT_TRUE(std::holds_alternative<RemotePiece>(plan->pieces[1]));
  EXPECT_TRUE(std::holds_alternative<LocalFilePiece>(plan->pieces[2]));
  EXPECT_TRUE(std::holds_alternative<ZerosPiece>(plan->pieces[3]));

  auto put = run(put_object_stream(part, data, 400, "", false));
  ASSERT_TRUE(put) << put.error().format_message();
  EXPECT_EQ(stored("k"), first + old.substr(100, 100) + second + std::string(100, '\0'));
  EXPECT_EQ(put->etag, backend_->object("b", "k")->etag);
}

// In write-back mode close sets a mark and reports the size, 12 after the truncate. The stream
// stays Opened, and the upload waits for background_writeback_close.
TEST_F(RandomWriteStreamTest, AWriteBackCloseIsRecordedAndPerformedLater) {
  start({.writeback_close_mode = true});
  backend_->put("b", "k", random_text(30));
  auto stream = open("k");
  ASSERT_TRUE(run(truncate(stream, 12)));
  auto recorded = run(close(stream));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, (EtagSize{"", 12}));
  auto& wc = *stream->write_context;
  const auto mark = wc.writeback_close_mark.load();
  EXPECT_NE(mark, 0u);
  EXPECT_EQ(kind_of(*wc.status_snapshot()), StatusKind::Opened);
  // A repeated close must keep the first mark rather than set a new one.
  ASSERT_TRUE(run(close(stream)));
  EXPECT_EQ(wc.writeback_close_mark.load(), mark);
  // Until the write-back close ran, the stream cannot be replaced.
  EXPECT_FALSE(context_->open_write_stream("b", "k", 7, {.etag = "x", .size = 5, .exists = true}));

  // True means that a recorded close was carried out. The mark is then cleared, so the last call
  // finds nothing to do and gives false.
  auto done = run(background_writeback_close(stream));
  ASSERT_TRUE(done) << done.error().format_message();
  EXPECT_TRUE(*done);
  EXPECT_EQ(wc.writeback_close_mark.load(), 0u);
  EXPECT_EQ(kind_of(*wc.status_snapshot()), StatusKind::Closed);
  EXPECT_EQ(stored("k"), random_text(30).substr(0, 12));
  EXPECT_FALSE(*run(background_writeback_close(stream)));
}

// The key changes after the stream was opened over k, but no byte does. The flush can therefore
// copy the whole object on the service from the old key to the new one, provided the source still
// has the etag seen at open.
TEST_F(RandomWriteStreamTest, AfterAKeyChangeTheCopyIsGuardedByTheSourceEtag) {
  const auto etag = backend_->put("b", "k", "12345678").etag;
  auto stream = open("k");
  auto& wc = *stream->write_context;
  wc.key.set("moved");
  // Set by hand, as no write or truncate has marked this stream modified.
  wc.modified.store(true);
  auto flushed = run(flush(stream));
  ASSERT_TRUE(flushed) << flushed.error().format_message();
  ASSERT_EQ(backend_->calls("copy_object").size(), 1u);
  const auto call = backend_->calls("copy_object").front();
  EXPECT_EQ(call.key, "moved");
  EXPECT_EQ(call.args.at("src_key"), "k");
  EXPECT_EQ(call.args.at("src_if_match"), etag);
  EXPECT_EQ(stored("moved"), "12345678");
  // The recorded remote object moves to the new key, so it no longer points at the source of the
  // copy.
  EXPECT_EQ(remote_object(wc)->key, "moved");
}

// A short source must not pass for a complete body. With 6 of 8 promised bytes delivered, an
// ordinary end of the body would let a shortened object be stored.
TEST_F(RandomWriteStreamTest, ARemoteSourceThatEndsEarlyEndsTheBodyWithAnError) {
  backend_->put("b", "k", random_text(6));
  auto stream = open("k");
  auto wc = stream->write_context;
  BodyPlan plan;
  plan.pieces.emplace_back(RemotePiece{0, 8});
  // The source claims 8 bytes where the object holds 6.
  plan.remote_read = RemoteRead{.key = "k",
                                .etag = backend_->object("b", "k")->etag,
                                .source_size = 8,
                                .offset = 0,
                                .length = 8};
  auto [sender, body] = new_channel_body();
  // Feeding runs as a task of its own while the test drains the other end of the channel.
  auto feeder = made_.client->runtime()->spawn(feed_body(std::move(plan), wc, std::move(sender)));
  auto read = run(test_support::read_all(*body));
  // The six bytes the object holds may go first; the body then ends with an error.
  ASSERT_FALSE(read);
  EXPECT_TRUE(run(feeder.join()));
}

// Bytes [0,3) are local, so [3,8) would have to be read back from a part already uploaded. The
// default settings leave uploaded_part_reads off, so the part is refused.
TEST_F(RandomWriteStreamTest, AnUploadedPartThatMayNotBeReadBackIsRefused) {
  auto stream = open("k");
  auto part = get_or_create_part_streams(*stream, true, 1).valid.front();
  auto data = part->status->data;
  data->remote_source = UploadedPartSource{"k", "u", "e", 1, 8};
  data->covered.insert(0, 3);
  auto prepared = run(prepare_part(part, data, 8, false));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(),
            "get uploaded part is not supported, but part 1 requires remote uploaded part read, "
            "stream_id=" +
                stream->write_context->stream_id + ", bucket=b, key=k");
  // Covered and zero ranges together leave nothing to read: the body plans without it.
  data->zero_ranges.insert(3, 8);
  EXPECT_TRUE(run(build_body_stream(data, stream->write_context, 0, 8)));
}

// Ranges are half-open. Covered ranges are clipped at the new length, and the rest of the part up
// to 8 becomes zeros. In the first case length 6 cuts {5, 9} to {5, 6} and adds {6, 8}, while
// [3,5) stays in neither set and is still to be read from the remote source. Length 8 cuts
// nothing, and length 0 turns the whole part into zeros.
TEST(TruncateRangesTest, CutsBothSetsAndZeroesTheRestOfThePart) {
  struct Case {
    std::vector<CoveredRanges::Range> covered, zeros;
    std::int64_t length;
    std::vector<CoveredRanges::Range> covered_after, zeros_after;
  };
  const std::vector<Case> cases = {
      {{{0, 3}, {5, 9}}, {}, 6, {{0, 3}, {5, 6}}, {{6, 8}}},
      {{}, {{7, 8}}, 6, {}, {{6, 8}}},
      {{{0, 8}}, {}, 8, {{0, 8}}, {}},
      {{{2, 4}}, {{4, 6}}, 0, {}, {{0, 8}}},
      {{}, {{1, 2}}, 5, {}, {{1, 2}, {5, 8}}},
  };
  for (const auto& c : cases) {
    CoveredRanges covered, zeros;
    for (const auto& [s, e] : c.covered) covered.insert(s, e);
    for (const auto& [s, e] : c.zeros) zeros.insert(s, e);
    truncate_ranges(covered, zeros, c.length, 8);
    EXPECT_EQ(std::vector(covered.ranges().begin(), covered.ranges().end()), c.covered_after)
        << c.length;
    EXPECT_EQ(std::vector(zeros.ranges().begin(), zeros.ranges().end()), c.zeros_after) << c.length;
  }
}

// Forty bytes make five parts. At size 9 two remain, and those from number 3 on are handed back as
// removed for the caller to recycle. Size 0 still keeps one part, which truncate relies on when it
// takes the last valid one.
TEST(PartSetsTest, ValidAndRemovedPartsFollowTheSize) {
  auto wc = std::make_shared<WriteContext>();
  wc->part_size = 8;
  RandomWriteStream stream(wc);
  wc->size.store(40);
  auto sets = get_or_create_part_streams(stream, true, 5);
  EXPECT_EQ(sets.valid.size(), 5u);
  wc->size.store(9);
  sets = get_or_create_part_streams(stream, false, 0);
  ASSERT_EQ(sets.valid.size(), 2u);
  ASSERT_EQ(sets.removed.size(), 3u);
  EXPECT_EQ(sets.removed.front()->part_number, 3);
  EXPECT_EQ(stream.highest_part_number, 2);
  wc->size.store(0);
  sets = get_or_create_part_streams(stream, false, 0);
  EXPECT_EQ(sets.valid.size(), 1u);
}

// The remote object ends at 10. Part 2 begins at 8 and overlaps it by two bytes; part 3 begins at
// 16 and has nothing to read there.
TEST(PartSetsTest, PartsReadTheRemoteObjectOnlyWhereItReaches) {
  auto wc = std::make_shared<WriteContext>();
  wc->part_size = 8;
  set_remote_object(*wc, RemoteObject{"k", "e", 10, std::nullopt});
  EXPECT_TRUE(
      std::holds_alternative<RemoteObjectSource>(new_part(wc, 2)->status->data->remote_source));
  EXPECT_TRUE(std::holds_alternative<NoRemoteSource>(new_part(wc, 3)->status->data->remote_source));
}

}  // namespace
}  // namespace kivnativeclient_core::random_write_stream
