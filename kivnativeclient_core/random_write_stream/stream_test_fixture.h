// Test support for the random-write stream tests: a client over the fake
// backend with a random-write context of small parts, private part files
// under a temporary folder, and helpers that write into a stream's parts the
// way positional writes do.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "kivnativeclient_core/file_slot/file_slot.h"
#include "kivnativeclient_core/file_slot/write_at.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/random_write_stream/leftover_files.h"
#include "kivnativeclient_core/random_write_stream/part_materialise.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"

namespace kivnativeclient_core::random_write_stream {

namespace fs = std::filesystem;
using random_write_stream_context::ContextHandles;
using random_write_stream_context::ContextRef;
using random_write_stream_context::ContextSettings;
using random_write_stream_context::RandomWriteStreamContext;
using test_support::FakeUniClient;

// The same length and seed give the same text on any platform, because the standard fixes the
// output of mt19937. Tests can therefore call it again to rebuild an expected value. It yields
// lowercase letters only, so zero bytes from holes cannot be mistaken for data.
inline std::string random_text(std::size_t n, unsigned seed = 11) {
  std::mt19937 random(seed);
  std::string text(n, '\0');
  for (auto& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

// Builds the server error that tests script into the fake backend; the status code is what they
// vary.
inline KivError status_error(std::int64_t status) {
  return KivError::server_error({.message = "scripted", .code = "Code", .status_code = status});
}

struct StreamSetup {
  std::int64_t part_size = 8;
  // Parts up to this size stay in memory; larger ones go to private files.
  std::int64_t buffer_size = 64;
  // With the default of 0, part files can still be written; the tests on quota set a small or
  // known limit.
  std::uint64_t write_quota = 0;
  // Retries follow each other without a pause, as start sets the quota wait to zero.
  std::uint64_t max_quota_retries = 600;
  bool writeback_close_mode = false;
  bool uploaded_part_reads = false;
  // Permits of the context's upload semaphore.
  std::int64_t upload_tasks = 8;
};

// Each test gets a fresh backend, client, folder and context. Tests reach past the stream's public
// operations into quota_, folder_ and context_ to check what is left behind.
class RandomWriteStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // The order matters: the client is built over the backend, and the context needs the client and
  // its runtime. A test may call it again for other settings, which drops whatever was put into
  // the earlier backend.
  void start(StreamSetup setup) {
    backend_ = std::make_shared<FakeUniClient>();
    backend_->add_bucket("b");
    made_ = test_support::make_client(backend_);
    ASSERT_TRUE(made_.client);
    // A new random name for each start keeps tests that run at the same time out of each other's
    // files.
    folder_ = fs::temp_directory_path() / ("rwparts-" + uuid_v4());
    // The context and the leftover files share this one limiter, so used() shows the reservations
    // of both.
    quota_ = QuotaLimiter::create(setup.write_quota);
    ContextSettings settings;
    settings.part_size = setup.part_size;
    settings.quota_wait_secs = 0;
    settings.max_quota_retries = setup.max_quota_retries;
    settings.writeback_close_mode = setup.writeback_close_mode;
    settings.uploaded_part_reads = setup.uploaded_part_reads;
    settings.upload_tasks = setup.upload_tasks;
    // Kept tiny so that tests with a failing completion do not wait through real backoff times.
    settings.completion_backoff_base = std::chrono::milliseconds(1);
    context_ = RandomWriteStreamContext::create(
        settings,
        ContextHandles{
            .client = made_.client,
            .metrics = made_.sink,
            .part_data_folder = folder_.string(),
            .buffer_pool = std::make_shared<BufferPool>(setup.buffer_size, setup.buffer_size * 4,
                                                        QuotaLimiter::create(0)),
            .file_slot_pool = file_slot::FileSlotPool::create(16, made_.client->runtime()),
            .write_quota = quota_,
            .leftover_files = std::make_shared<LeftoverFiles>(quota_)});
  }

  void TearDown() override {
    // The context goes first, since its close runs on the client's runtime. The checks cover a
    // start that stopped early, and the close may be the second one for a test that already closed
    // the context.
    if (context_) run(context_->close());
    if (made_.client) made_.client->close();
    std::error_code ignored;
    // Gives the owner full access again so that the removal can enter the folder. Errors are
    // ignored because the folder may not exist.
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    fs::remove_all(folder_, ignored);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return made_.client->runtime()->block_on(std::move(task));
  }

  // Opens the stream of `key` over what the backend holds, as truncate does.
  StreamRef open(const std::string& key) {
    OpenRequest request;
    // Without a stored object the request keeps its defaults, which opens a stream for a new
    // object.
    if (auto object = backend_->object("b", key)) {
      request = {.etag = object->etag,
                 .size = static_cast<std::int64_t>(object->data.size()),
                 .crc64 = object->crc64,
                 .exists = true};
    }
    auto opened = context_->open_write_stream("b", key, 7, request);
    EXPECT_TRUE(opened) << opened.error().format_message();
    return opened ? opened->stream : nullptr;
  }

  // Writes `bytes` at `offset` of a stream the way a positional write does:
  // into the parts' local data, growing the file and marking parts modified.
  void write(const StreamRef& stream, std::int64_t offset, const std::string& bytes) {
    run(write_body(stream, offset, bytes));
  }

  // Parameters are taken by value because they must outlive the suspensions of the coroutine.
  static boost::asio::awaitable<void> write_body(StreamRef stream, std::int64_t offset,
                                                 std::string bytes) {
    auto& wc = *stream->write_context;
    const std::int64_t end = offset + static_cast<std::int64_t>(bytes.size());
    // The size only grows here, and it is set before the parts are looked up because the valid
    // parts follow it.
    if (end > wc.size.load()) wc.size.store(end);
    wc.modified.store(true);
    auto parts = get_or_create_part_streams(*stream, true, part_count(end, wc.part_size)).valid;
    for (std::int64_t pos = offset; pos < end;) {
      auto& part = parts[static_cast<std::size_t>(pos / wc.part_size)];
      const std::int64_t in_part = pos - part->first_offset;
      // Limits each step to the current part. Ten bytes at offset 3 with part size 8 become 5
      // bytes at 3 in the first part and 5 bytes at 0 in the second.
      const std::int64_t n = std::min(end - pos, wc.part_size - in_part);
      // State lock first, then data lock, the same order as in do_truncate; the opposite order
      // could deadlock.
      auto state = co_await part->state_lock.write();
      auto data = part->status->data;
      auto guard = co_await data->lock.write();
      if (!data->local) data->local = (co_await create_local_data(*part)).value();
      const std::string_view piece(bytes.data() + (pos - offset), static_cast<std::size_t>(n));
      auto written = co_await file_slot::write_at(
          *data->local, wc,
          std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()), in_part);
      EXPECT_TRUE(written && *written == file_slot::LocalWrite::Written);
      // Both sets change together so that they stay disjoint; a written byte left in zero_ranges
      // could be sent as zero.
      data->covered.insert(in_part, in_part + n);
      data->zero_ranges.remove(in_part, in_part + n);
      part->status->state = PartModified{{1, Timestamp::now()}};
      pos += n;
    }
  }

  // Calls of `operation` for `key`.
  int calls_for(std::string_view operation, std::string_view key) const {
    int n = 0;
    for (const auto& call : backend_->calls(operation)) n += call.key == key;
    return n;
  }
  int puts_for(std::string_view key) const {
    return calls_for("put_object_from_buffer", key) + calls_for("put_object_from_file", key);
  }
  // Streamed uploads are not included; a test that expects one counts upload_part_from_stream
  // itself.
  int part_uploads_for(std::string_view key) const {
    return calls_for("upload_part_from_buffer", key) + calls_for("upload_part_from_file", key);
  }

  // The marker for an absent object differs from the empty string, so a missing object cannot pass
  // for an empty one.
  std::string stored(const std::string& key) const {
    auto object = backend_->object("b", key);
    return object ? object->data : "<missing>";
  }

  std::shared_ptr<FakeUniClient> backend_;
  test_support::ClientUnderTest made_;
  fs::path folder_;
  std::shared_ptr<QuotaLimiter> quota_;
  // Declared last and so destroyed first, before the quota, client and backend it was built on.
  ContextRef context_;
};

}  // namespace kivnativeclient_core::random_write_stream
