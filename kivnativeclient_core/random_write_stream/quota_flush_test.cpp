// Materialising and flushing parts while the write quota is short: the quota of
// every byte to be written locally is taken before any old byte is asked for,
// so a part that has to give way sends no request, and the flush of a stream
// whose parts cannot be completed locally still ends, with exact bytes.
#include <gtest/gtest.h>

#include "kivnativeclient_core/random_write_stream/part_materialise.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream/stream_test_fixture.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

class QuotaFlushTest : public RandomWriteStreamTest {
 protected:
  // Part size 8 in private files; the object of `old_size` bytes is on the service.
  StreamRef start_over(std::int64_t old_size, std::uint64_t quota) {
    start({.part_size = 8, .buffer_size = 4, .write_quota = quota, .max_quota_retries = 3});
    old_ = random_text(static_cast<std::size_t>(old_size), 4);
    backend_->put("b", "k", old_);
    expected_ = old_;
    return open("k");
  }

  void write_expected(const StreamRef& stream, std::int64_t offset, const std::string& bytes) {
    write(stream, offset, bytes);
    expected_.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
  }

  static PartRef part_of(const StreamRef& stream, std::int64_t number) {
    return get_or_create_part_streams(*stream, false, 0)
        .valid.at(static_cast<std::size_t>(number - 1));
  }

  static const FileData& file_of(const PartRef& part) {
    return std::get<FileData>(*part->status->data->local);
  }

  std::string old_;
  std::string expected_;
};

TEST_F(QuotaFlushTest, APartThatCannotGetItsQuotaGivesWayBeforeAnyReadAndKeepsItsData) {
  auto stream = start_over(16, 24);
  write_expected(stream, 10, "ab");
  auto part = part_of(stream, 2);
  // Completing the part needs 6 more bytes; others leave 5.
  ASSERT_TRUE(quota_->try_acquire(17));
  const auto covered = part->status->data->covered;

  auto prepared = run(prepare_part(part, part->status->data, 8, false));
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().is_yield());
  EXPECT_EQ(backend_->call_count("get_object"), 0);
  EXPECT_EQ(part->status->data->covered, covered);
  EXPECT_EQ(file_of(part).reserved, 2);
  EXPECT_EQ(quota_->used(), 19u);

  // One byte more frees it: exactly the missing bytes are taken, once.
  quota_->release(1);
  prepared = run(prepare_part(part, part->status->data, 8, false));
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(backend_->call_count("get_object"), 1);
  EXPECT_FALSE(part->status->data->covered.has_uncovered(0, 8));
  EXPECT_EQ(file_of(part).reserved, 8);
  EXPECT_EQ(quota_->used(), 24u);
}

TEST_F(QuotaFlushTest, AFreshPartGivesWayWithoutCreatingAFile) {
  auto stream = start_over(16, 24);
  ASSERT_TRUE(run(truncate(stream, 12)));
  auto part = part_of(stream, 2);
  ASSERT_FALSE(part->status->data->local);
  ASSERT_TRUE(quota_->try_acquire(21));

  auto prepared = run(prepare_part(part, part->status->data, 4, false));
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().is_yield());
  EXPECT_FALSE(part->status->data->local);
  EXPECT_EQ(backend_->call_count("get_object"), 0);
  EXPECT_EQ(quota_->used(), 21u);
}

TEST_F(QuotaFlushTest, AFlushWhosePartsCannotBeCompletedLocallyStreamsThemOnce) {
  struct Case {
    std::string name;
    std::int64_t old_size;
    std::vector<std::pair<std::int64_t, std::string>> writes;
    std::int64_t size;  // after the writes; 0 keeps the object's size
    int streamed_parts;
    int streamed_puts;
    int part_copies;
    // One for each part that is streamed with old bytes in it.
    int reads;
  };
  const std::vector<Case> cases = {
      {"several parts with holes",
       40,
       {{2, "ab"}, {10, "cd"}, {18, "ef"}, {26, "gh"}, {34, "ij"}},
       0,
       5,
       0,
       0,
       5},
      // [8,16) is copied on the service; [16,24) holds the old end and then zeros.
      {"parts past the old end read as zeros", 20, {{2, "ab"}, {26, "gh"}}, 30, 3, 0, 1, 2},
      {"a one-part object", 8, {{3, "xyz"}}, 0, 0, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = start_over(c.old_size, 64);
    std::uint64_t written = 0;
    for (const auto& [offset, bytes] : c.writes) {
      if (offset + static_cast<std::int64_t>(bytes.size()) > std::ssize(expected_))
        expected_.resize(static_cast<std::size_t>(offset) + bytes.size(), '\0');
      write_expected(stream, offset, bytes);
      written += bytes.size();
    }
    if (c.size > 0) {
      stream->write_context->size.store(c.size);
      expected_.resize(static_cast<std::size_t>(c.size), '\0');
    }
    // Others hold every byte the stream's files do not.
    ASSERT_TRUE(quota_->try_acquire(64 - written));

    auto flushed = run(flush(stream));
    ASSERT_TRUE(flushed) << flushed.error().format_message();
    EXPECT_EQ(stored("k"), expected_);
    EXPECT_EQ(flushed->etag, backend_->object("b", "k")->etag);
    EXPECT_EQ(calls_for("upload_part_from_stream", "k"), c.streamed_parts);
    EXPECT_EQ(calls_for("put_object_from_stream", "k"), c.streamed_puts);
    EXPECT_EQ(calls_for("upload_part_copy", "k"), c.part_copies);
    // No read was opened and thrown away.
    EXPECT_EQ(backend_->call_count("get_object"), c.reads);
    EXPECT_EQ(backend_->cancelled_calls(), 0);
    EXPECT_EQ(quota_->used(), 64u);
    EXPECT_EQ(kind_of(*stream->write_context->status_snapshot()), StatusKind::Opened);
    TearDown();
  }
}

TEST_F(QuotaFlushTest, TheBackgroundPartFlushWaitsForNoQuotaItCannotGet) {
  // Not busy, so the quota wait is the stream's own (none here): it gives way
  // at once, and no read is opened.
  auto stream = start_over(16, 24);
  write_expected(stream, 10, "ab");
  auto part = part_of(stream, 2);
  ASSERT_TRUE(quota_->try_acquire(22));
  auto prepared = run(prepare_part(part, part->status->data, 8, true));
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().is_yield());
  EXPECT_EQ(backend_->call_count("get_object"), 0);
}

}  // namespace
}  // namespace kivnativeclient_core::random_write_stream
