#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kivnativeclient_core/metrics/names.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream/stream_test_fixture.h"
#include "kivnativeclient_core/random_write_stream_context/background.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core::random_write_stream_context {
namespace {

namespace rws = random_write_stream;

// One pass of the background flush over the context's streams (8-byte parts).
class FlushPassTest : public rws::RandomWriteStreamTest {
 protected:
  // A fresh client and context, and a background flush task as it starts.
  void restart(rws::StreamSetup setup) {
    TearDown();
    start(setup);
    cursor_ = 0;
  }

  void pass(std::int64_t max_tasks) { run(flush_pass(context_, 30, max_tasks, cursor_)); }

  // A stream over a stored object whose attributes changed since they were
  // written, and nothing else.
  rws::StreamRef with_changed_attributes(const std::string& key) {
    backend_->put("b", key, "0123456789");
    auto stream = open(key);
    ObjectMeta meta;
    meta.content_type = "text/plain";
    stream->write_context->attributes.store(
        std::make_shared<const rws::StreamAttrs>(rws::StreamAttrs{meta, 1}));
    return stream;
  }

  // A new stream of `due` full parts left idle for 100 seconds and a last one.
  rws::StreamRef with_idle_parts(const std::string& key, int due) {
    auto stream = open(key);
    write(stream, 0, rws::random_text(static_cast<std::size_t>(8 * (due + 1))));
    const auto now = rws::Timestamp::now();
    for (std::int64_t n = 1; n <= due; ++n)
      stream->parts.at(n)->status->state = rws::PartModified{{1, {now.secs - 100, now.nanos}}};
    return stream;
  }

  int part_uploads() const {
    return static_cast<int>(backend_->calls("upload_part_from_buffer").size());
  }
  int attribute_writes() const {
    return static_cast<int>(backend_->calls("set_object_meta").size());
  }

  std::uint64_t cursor_ = 0;
};

// The attribute sync of a stream whose object exists under its key, with no
// upload open, nothing modified and newer attributes: one write each, under
// one upload permit each however few there are; any other stream, or one
// whose operation lock is taken, is left; a failed write is counted and logged.
TEST_F(FlushPassTest, TheAttributeSyncWritesChangedAttributesOfIdleStreams) {
  struct Case {
    std::string name;
    int streams = 1;
    std::int64_t permits = 8;
    std::function<void(rws::WriteContext&)> change = [](rws::WriteContext&) {};
    bool locked = false;
    bool fails = false;
    int writes = 0;
  } cases[] = {
      {.name = "changed attributes, a single permit", .permits = 1, .writes = 1},
      {.name = "more streams than permits", .streams = 3, .permits = 2, .writes = 3},
      {.name = "the write fails", .fails = true, .writes = 1},
      {.name = "modified since", .change = [](auto& wc) { wc.modified.store(true); }},
      {.name = "busy", .change = [](auto& wc) { wc.busy.store(true); }},
      {.name = "an upload is open", .change = [](auto& wc) { wc.upload_id.set("u"); }},
      {.name = "a write-back close is pending",
       .change =
           [](auto& wc) {
             wc.writeback_close_mode = true;
             wc.writeback_close_mark.store(1);
           }},
      {.name = "the operation lock is taken", .locked = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart({.upload_tasks = c.permits});
    std::vector<rws::StreamRef> streams;
    for (int i = 0; i < c.streams; ++i) {
      streams.push_back(with_changed_attributes("k" + std::to_string(i)));
      c.change(*streams.back()->write_context);
    }
    if (c.fails) backend_->fail_next("set_object_meta", rws::status_error(500));
    platform::log::ScopedCapture capture;
    {
      std::optional<platform::async::WriteGuard> held;
      if (c.locked) held = streams[0]->write_context->operation_lock.try_write();
      pass(100);
    }
    EXPECT_EQ(attribute_writes(), c.writes);
    for (const auto& stream : streams) {
      auto& wc = *stream->write_context;
      EXPECT_EQ(wc.synced_attr_version.load(), c.writes > 0 && !c.fails ? 1u : 0u);
      wc.busy.store(false);
      wc.upload_id.set("");
      wc.writeback_close_mark.store(0);
    }
    EXPECT_EQ(made_.sink->counter_total(metrics::names::kBackgroundAttrSyncFailed),
              c.fails ? 1 : 0);
    EXPECT_EQ(capture.sink().contains(
                  "[write_stream_context] background attr sync failed, bucket: b, key: k0, "),
              c.fails);
    if (c.fails) {
      const auto failed = made_.sink->named(metrics::names::kBackgroundAttrSyncFailed);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].label("bucket"), "b");
    }
  }
}

// A pass starts at most its budget of tasks, over all streams; an attribute
// sync is one of them.
TEST_F(FlushPassTest, ThePassStartsNoMoreTasksThanItsBudget) {
  struct Case {
    std::string name;
    std::vector<int> due_parts;
    int attribute_syncs = 0;
    std::int64_t budget;
    int tasks;
  } cases[] = {
      {.name = "fewer due parts than the budget", .due_parts = {2}, .budget = 3, .tasks = 2},
      {.name = "more due parts than the budget", .due_parts = {5}, .budget = 3, .tasks = 3},
      {.name = "the budget spans the streams", .due_parts = {2, 2}, .budget = 3, .tasks = 3},
      // Two syncs and a stream of two due parts for a budget of three: in
      // whatever order the pass visits the streams, syncs it did not count
      // would leave room for all four tasks.
      {.name = "an attribute sync takes one task",
       .due_parts = {2},
       .attribute_syncs = 2,
       .budget = 3,
       .tasks = 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart({});
    for (std::size_t i = 0; i < c.due_parts.size(); ++i)
      with_idle_parts("k" + std::to_string(i), c.due_parts[i]);
    for (int i = 0; i < c.attribute_syncs; ++i)
      with_changed_attributes("synced" + std::to_string(i));
    pass(c.budget);
    EXPECT_EQ(part_uploads() + attribute_writes(), c.tasks);
  }
}

// In write-back close mode a pass finishes the deferred closes, oldest request
// first within its budget and the rest in later passes; a failed one is
// counted and logged, and leaves the stream failed.
TEST_F(FlushPassTest, ThePassFinishesDeferredClosesOldestFirst) {
  struct Case {
    std::string name;
    int streams;
    std::int64_t budget;
    bool fails = false;
    // After the first pass, by request age.
    std::vector<rws::StatusKind> first;
    std::vector<rws::StatusKind> second;
  } cases[] = {
      {.name = "a deferred close",
       .streams = 1,
       .budget = 100,
       .first = {rws::StatusKind::Closed},
       .second = {rws::StatusKind::Closed}},
      {.name = "a budget of one",
       .streams = 2,
       .budget = 1,
       .first = {rws::StatusKind::Closed, rws::StatusKind::Opened},
       .second = {rws::StatusKind::Closed, rws::StatusKind::Closed}},
      {.name = "the close fails",
       .streams = 1,
       .budget = 100,
       .fails = true,
       .first = {rws::StatusKind::Failed},
       .second = {rws::StatusKind::Failed}},
  };
  const auto kinds = [](const std::vector<rws::StreamRef>& streams) {
    std::vector<rws::StatusKind> out;
    for (const auto& stream : streams)
      out.push_back(rws::kind_of(*stream->write_context->status.load()));
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart({.writeback_close_mode = true});
    std::vector<rws::StreamRef> streams;
    for (int i = 0; i < c.streams; ++i) {
      const auto key = "k" + std::to_string(i);
      backend_->put("b", key, "012345");
      auto stream = open(key);
      ASSERT_TRUE(run(rws::truncate(stream, 4)));
      ASSERT_TRUE(run(rws::close(stream)));
      // The later streams asked later.
      stream->write_context->writeback_close_mark.store(100 + static_cast<std::uint64_t>(i));
      streams.push_back(stream);
    }
    if (c.fails)
      for (const auto* operation : {"put_object_from_buffer", "put_object_from_file",
                                    "put_object_from_stream", "copy_object"})
        backend_->fail(operation, rws::status_error(500));
    platform::log::ScopedCapture capture;
    pass(c.budget);
    EXPECT_EQ(kinds(streams), c.first);
    pass(c.budget);
    EXPECT_EQ(kinds(streams), c.second);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (c.second[i] == rws::StatusKind::Closed) {
        EXPECT_EQ(stored("k" + std::to_string(i)), "0123");
      }
    }
    EXPECT_EQ(made_.sink->counter_total(metrics::names::kBackgroundFlushFailed), c.fails ? 1 : 0);
    EXPECT_EQ(capture.sink().contains(
                  "[write_stream_context] background writeback close failed, bucket: b, key: k0, "),
              c.fails);
  }
}

}  // namespace
}  // namespace kivnativeclient_core::random_write_stream_context
