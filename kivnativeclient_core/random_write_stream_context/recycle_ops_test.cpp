#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_test_fixture.h"
#include "kivnativeclient_core/random_write_stream_context/background.h"

namespace kivnativeclient_core::random_write_stream_context {
namespace {

namespace rws = random_write_stream;

// The recycles of uploaded parts' local copies, on streams of 8-byte parts
// held in memory.
class RecycleOpsTest : public rws::RandomWriteStreamTest {
 protected:
  void SetUp() override { start({.uploaded_part_reads = true}); }

  // A stream outside the context's map whose four parts hold local data, with
  // parts 1 and 2 uploaded 90 and 30 seconds ago, part 3 modified 90 seconds
  // ago and part 4 uploaded 90 seconds ago.
  rws::StreamRef stream_of_parts(const std::string& key) {
    auto stream =
        std::make_shared<rws::RandomWriteStream>(context_->new_write_context("b", key, 7));
    write(stream, 0, rws::random_text(32));
    const auto now = rws::Timestamp::now();
    const auto ago = [&](std::int64_t secs) { return rws::Timestamp{now.secs - secs, now.nanos}; };
    const auto uploaded = [&](std::int64_t secs) {
      return rws::PartUploaded{.key = key,
                               .etag = "e",
                               .length = 8,
                               .uploaded_at = ago(secs),
                               .modification = {1, ago(secs)}};
    };
    stream->parts.at(1)->status->state = uploaded(90);
    stream->parts.at(2)->status->state = uploaded(30);
    stream->parts.at(3)->status->state = rws::PartModified{{1, ago(90)}};
    stream->parts.at(4)->status->state = uploaded(90);
    return stream;
  }

  // The parts that still hold local data.
  static std::set<std::int64_t> parts_with_local_data(const rws::RandomWriteStream& stream) {
    std::set<std::int64_t> held;
    for (const auto& [number, part] : stream.parts)
      if (part->status && part->status->data->local) held.insert(number);
    return held;
  }
};

enum class Recycle { Routine, Force };

// Which parts lose their local copies: by age or all uploaded ones, never a
// modified part or one whose state lock a flush holds (part 4 here), and
// nothing without reads of uploaded parts or without an idle time.
TEST_F(RecycleOpsTest, UploadedCopiesGoByAgeOrAllAtOnce) {
  struct Case {
    std::string name;
    Recycle recycle;
    std::int64_t idle_secs;
    bool uploaded_part_reads;
    std::uint64_t count;
    std::set<std::int64_t> kept;
  } cases[] = {
      {"older than the idle time", Recycle::Routine, 60, true, 1, {2, 3, 4}},
      {"no idle time", Recycle::Routine, 0, true, 0, {1, 2, 3, 4}},
      {"routine without uploaded-part reads", Recycle::Routine, 60, false, 0, {1, 2, 3, 4}},
      {"every uploaded part whatever its age", Recycle::Force, 0, true, 2, {3, 4}},
      {"forced without uploaded-part reads", Recycle::Force, 0, false, 0, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = stream_of_parts("k");
    stream->write_context->uploaded_part_reads = c.uploaded_part_reads;
    auto held = stream->parts.at(4)->state_lock.try_write();
    ASSERT_TRUE(held);
    auto count = c.recycle == Recycle::Routine
                     ? run(recycle_uploaded_part_local_cache(stream, c.idle_secs))
                     : run(force_recycle_uploaded_part_local_cache(stream));
    held.reset();
    ASSERT_TRUE(count) << count.error().format_message();
    EXPECT_EQ(*count, c.count);
    EXPECT_EQ(parts_with_local_data(*stream), c.kept);
    // A part without its copy stays uploaded: its bytes are read from the upload.
    EXPECT_EQ(stream->parts.at(1)->status->kind(), rws::PartKind::Uploaded);
    EXPECT_TRUE(rws::is_status_initial(*stream->write_context));
  }
  EXPECT_TRUE(backend_->calls().empty()) << "dropping copies sends nothing";
}

// A part whose status was abandoned fails the stream with the operation's own
// text and ends the operation.
TEST_F(RecycleOpsTest, AnAbandonedPartFailsTheStream) {
  struct Case {
    Recycle recycle;
    std::string reason;
  } cases[] = {
      {Recycle::Routine, "recycle_uploaded_part_local_cache: status is None, likely cancelled"},
      {Recycle::Force, "recycle_all_uploaded_part_local_cache: status is None, likely cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto stream = stream_of_parts("k");
    for (auto& [number, part] : stream->parts) part->status.reset();
    auto count = c.recycle == Recycle::Routine
                     ? run(recycle_uploaded_part_local_cache(stream, 60))
                     : run(force_recycle_uploaded_part_local_cache(stream));
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().client()->message,
              "PartWriteStream status is None, operation cannot proceed");
    const auto status = stream->write_context->status.load();
    ASSERT_EQ(rws::kind_of(*status), rws::StatusKind::Failed);
    EXPECT_EQ(std::get<rws::StatusFailed>(*status).message, c.reason);
  }
}

}  // namespace
}  // namespace kivnativeclient_core::random_write_stream_context
