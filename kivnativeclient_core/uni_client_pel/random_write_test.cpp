// Random-write streams over the file-space backend: positional writes with
// holes and overlaps, flushed as parts, part copies and completions against
// the file-space emulator, read back byte exact.
#include <gtest/gtest.h>

#include <map>

#include "emulator/pel/pel_emulator.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream/stream_test_fixture.h"
#include "kivnativeclient_core/testing/memory_byte_stream.h"
#include "kivnativeclient_core/uni_client_pel/test_fixture.h"
#include "platform/crc/crc64.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

using test_support::pel_message;

// Points the inherited client and context members at an emulator started afresh for each test.
// SetUp doesn't call the base version, so whatever a test uses from made_, folder_, quota_ and
// context_ has to be filled in here.
class PelRandomWriteTest : public RandomWriteStreamTest {
 protected:
  // 64 KiB, 65536 bytes. The context cuts parts at this size and the tests express their offsets
  // in it, so 2 * kPart is exactly the start of the third part.
  static constexpr std::int64_t kPart = 64 << 10;

  // The order matters: the emulator must be up before its endpoint can go into the config, and the
  // client must exist before the context takes it and its runtime. A failed ASSERT here ends
  // SetUp, and gtest then skips the test body.
  void SetUp() override {
    auto started = pel_emulator::PelEmulator::start({});
    ASSERT_TRUE(started) << started.error();
    emulator_ = std::move(*started);
    KivClientConfig config = test_support::small_config();
    config.backend_type = BackendType::OrvanePel;
    config.auth = AccessKeyAuth{"pel-access-key", "pel-secret-key", ""};
    config.service_domain = EndpointDomain{emulator_->endpoint(), "cn-beijing"};
    config.enable_crc = true;
    auto made = KivClient::create(std::move(config));
    ASSERT_TRUE(made) << pel_message(made.error());
    made_.client = std::move(*made);
    // The fresh uuid keeps part files of concurrent runs apart in the shared temp directory.
    folder_ = fs::temp_directory_path() / ("pel-rwparts-" + uuid_v4());
    quota_ = QuotaLimiter::create(0);
    ContextSettings settings;
    settings.part_size = kPart;
    settings.quota_wait_secs = 0;
    settings.completion_backoff_base = std::chrono::milliseconds(1);
    // The leftover files and the writes share quota_, while the buffer pool gets a limiter of its
    // own.
    context_ = RandomWriteStreamContext::create(
        settings,
        ContextHandles{
            .client = made_.client,
            .metrics = made_.sink,
            .part_data_folder = folder_.string(),
            .buffer_pool = std::make_shared<BufferPool>(kPart, kPart * 4, QuotaLimiter::create(0)),
            .file_slot_pool = file_slot::FileSlotPool::create(16, made_.client->runtime()),
            .write_quota = quota_,
            .leftover_files = std::make_shared<LeftoverFiles>(quota_)});
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed open
  // therefore yields null, and callers must assert the stream before writing to it.
  StreamRef open_pel(const std::string& key, std::int64_t number, OpenRequest request = {}) {
    auto opened =
        context_->open_write_stream(std::string(test_support::kPelBucket), key, number, request);
    EXPECT_TRUE(opened) << pel_message(opened.error());
    return opened ? opened->stream : nullptr;
  }

  // Reads through the same client as the streams. A failure comes back as its message in angle
  // brackets, so the caller's size and checksum comparisons fail rather than a missing body being
  // dereferenced.
  std::string stored_pel(const std::string& key) {
    auto read = made_.client->run_blocking(
        made_.client->get_object_async(std::string(test_support::kPelBucket), key, std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt));
    if (!read) return "<" + pel_message(read.error()) + ">";
    auto body = run(test_support::read_all(*read->body));
    return body ? *body : "<" + body.error() + ">";
  }

  std::unique_ptr<pel_emulator::PelEmulator> emulator_;
};

TEST_F(PelRandomWriteTest, PositionalWritesWithHolesAndOverlapsAreStoredByteExact) {
  const std::string first = random_text(3 * kPart + 100, 3);
  const std::string patch = random_text(kPart / 2, 4);
  auto stream = open_pel("rw/object", 1);
  ASSERT_TRUE(stream);
  // A hole of one part before the first bytes, then an overlapping patch.
  std::string expected(static_cast<std::size_t>(kPart), '\0');
  // 65536 zero bytes plus 196708 written ones make 262244: four full parts and a tail of 100
  // bytes.
  expected += first;
  write(stream, kPart, first);
  // The patch covers 130072 up to 162840, so it crosses the part boundary at 131072: 1000 bytes
  // land in the second part and 31768 in the third.
  const std::int64_t patch_at = 2 * kPart - 1000;
  write(stream, patch_at, patch);
  expected.replace(static_cast<std::size_t>(patch_at), patch.size(), patch);
  auto closed = run(close(stream));
  ASSERT_TRUE(closed) << pel_message(closed.error());
  EXPECT_EQ(closed->size, static_cast<std::int64_t>(expected.size()));
  const std::string back = stored_pel("rw/object");
  EXPECT_EQ(back.size(), expected.size());
  EXPECT_EQ(platform::crc::crc64(back), platform::crc::crc64(expected));

  // Reopened and changed in its middle part only: the untouched parts are
  // copied on the service, the changed one uploaded.
  auto head =
      made_.client->head_object(std::string(test_support::kPelBucket), "rw/object", std::nullopt);
  ASSERT_TRUE(head) << pel_message(head.error());
  auto again = open_pel("rw/object", 2,
                        {.etag = head->object.etag,
                         .size = head->object.size,
                         .crc64 = head->object.crc64,
                         .exists = true});
  ASSERT_TRUE(again);
  // Drops the calls of the first upload, so that the counts below cover only the reopened stream.
  emulator_->service().journal().clear();
  const std::string middle = random_text(100, 5);
  // Bytes 131082 to 131182 lie wholly inside the third part, which is why exactly one upload is
  // expected below.
  write(again, 2 * kPart + 10, middle);
  expected.replace(static_cast<std::size_t>(2 * kPart + 10), middle.size(), middle);
  auto reclosed = run(close(again));
  ASSERT_TRUE(reclosed) << pel_message(reclosed.error());
  const std::string changed = stored_pel("rw/object");
  EXPECT_EQ(changed.size(), expected.size());
  EXPECT_EQ(platform::crc::crc64(changed), platform::crc::crc64(expected));
  std::map<std::string, int> calls;
  for (const auto& entry : emulator_->service().journal().entries()) ++calls[entry.operation];
  // The number of copies is left open, while the upload and the completion must each happen
  // exactly once. An operation that never ran reads as 0 from the map.
  EXPECT_GE(calls["UploadPartCopy"], 1);
  EXPECT_EQ(calls["UploadPart"], 1);
  EXPECT_EQ(calls["CompleteMultipart"], 1);
}

}  // namespace
}  // namespace kivnativeclient_core::random_write_stream
