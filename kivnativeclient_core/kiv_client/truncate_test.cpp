/*
 * Checks that truncating a stored object leaves exactly the wanted prefix, and that nothing stays
 * behind in the client or on the backend. The fixture builds a client over an in-process fake
 * backend, and the tests compare stored bytes, recorded backend calls and error messages with what
 * they expect. Later tests reach into the client's random-write context to share a stream with a
 * truncate, or to leave a cut unflushed when the client closes. Such streams must be opened before
 * the truncate or close they are meant to meet.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/random_write_stream/holdings.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core {
namespace {

namespace fs = std::filesystem;
using test_support::FakeUniClient;

// No byte repeats, so a part that is shifted, swapped or copied from the wrong offset fails the
// comparison.
constexpr std::string_view kData = "0123456789abcdefghij";  // 20 bytes: parts of 8, 8 and 4

class TruncateTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here with client_ still null, which is why TearDown tests the
  // pointer before closing.
  void SetUp() override {
    // The unique suffix keeps concurrent runs from sharing a folder, which TearDown deletes whole.
    temp_ = fs::temp_directory_path() / ("truncate_test_" + kiv_client::uuid_v7());
    backend_ = std::make_shared<FakeUniClient>();
    backend_->add_bucket("b");
    auto config = test_support::small_config();
    config.temp_directory = TempDirectory{.folder = temp_.string()};
    // With 8-byte parts a 20-byte object already spans three. A client built without these options
    // and the temp folder has no context, as TruncateWithoutContext shows.
    config.random_write_options = RandomWriteOptions{.part_size = 8};
    auto client = test_support::create_over(backend_, std::move(config), sink_);
    ASSERT_TRUE(client) << client.error().format_message();
    client_ = *client;
  }
  void TearDown() override {
    // Closing comes before the delete because the client may still use the folder. A close whose
    // flush fails keeps the folder, so the fixture removes it itself.
    if (client_) client_->close(true);
    fs::remove_all(temp_);
  }

  fs::path temp_;
  std::shared_ptr<FakeUniClient> backend_;
  std::shared_ptr<test_support::RecordingMetricsSink> sink_ =
      std::make_shared<test_support::RecordingMetricsSink>();
  std::shared_ptr<KivClient> client_;
};

TEST_F(TruncateTest, CutsTheObjectToEachSizeByteForByte) {
  // Covers the empty result, cuts inside the first part (1, 5), cuts on part boundaries (8, 16)
  // and cuts inside the last part (17, 19).
  const std::int64_t sizes[] = {0, 1, 5, 8, 16, 17, 19};
  std::int64_t file_id = 0;
  for (const auto size : sizes) {
    const auto key = "obj-" + std::to_string(size);
    backend_->put("b", key, std::string(kData));
    auto cut = client_->truncate("b", key, ++file_id, size);
    ASSERT_TRUE(cut) << size << ": " << cut.error().format_message();
    auto stored = backend_->object("b", key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data, kData.substr(0, static_cast<std::size_t>(size))) << size;
  }
  // Whole parts that the cut leaves alone are copied on the service.
  EXPECT_GE(backend_->call_count("upload_part_copy"), 1);
}

TEST_F(TruncateTest, AnEqualSizeChangesNothing) {
  const auto before = backend_->put("b", "k", std::string(kData));
  // 20 is the current size, so truncate returns right after the head request and opens no stream.
  // The unchanged etag shows the object was not rewritten.
  ASSERT_TRUE(client_->truncate("b", "k", 1, 20));
  EXPECT_EQ(backend_->object("b", "k")->etag, before.etag);
  EXPECT_EQ(backend_->call_count("head_object"), 1);
  EXPECT_EQ(backend_->call_count("put_object_from_buffer"), 0);
  EXPECT_EQ(backend_->call_count("create_multipart_upload"), 0);
}

TEST_F(TruncateTest, RefusesBadInputBeforeAnyRequest) {
  struct Case {
    std::string key;
    std::int64_t size;
    std::string message;
  } cases[] = {
      {"", 0, "key is invalid, bucket: b, key: "},
      {"dir/", 0, "key is invalid, bucket: b, key: dir/"},
      {"k", -1, "new_size must not be negative, bucket: b, key: k, new_size: -1"},
  };
  for (const auto& c : cases) {
    auto cut = client_->truncate("b", c.key, 1, c.size);
    ASSERT_FALSE(cut) << c.key;
    EXPECT_EQ(cut.error().client()->message, c.message);
  }
  // The key and size checks run ahead of the head request, so even that must not be recorded.
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(TruncateTest, ALargerSizeOrAMissingObjectFails) {
  backend_->put("b", "k", std::string(kData));
  // 21 is one past the 20 stored bytes: truncate only shrinks, and never pads an object.
  auto larger = client_->truncate("b", "k", 1, 21);
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().client()->message,
            "the size of key is less than new_size, bucket: b, key: k, size: 20");
  auto missing = client_->truncate("b", "missing", 1, 0);
  ASSERT_FALSE(missing);
  // The head's error is passed on unchanged, so it stays a server error with its status, unlike
  // the client errors truncate makes itself.
  ASSERT_TRUE(missing.error().is_server());
  EXPECT_EQ(missing.error().server()->status_code, 404);
}

// A job that truncates many files: each truncate's stream leaves the context
// with its parts once closed, or the process would grow with every file until
// the idle recycle removes them. A stream the truncate shared with another
// user stays, without local copies of what the written object holds.
TEST_F(TruncateTest, TruncatesOfNewFilesLeaveNoStreamOrLocalDataBehind) {
  namespace rws = random_write_stream;
  auto context = std::dynamic_pointer_cast<random_write_stream_context::RandomWriteStreamContext>(
      client_->random_write_context());
  ASSERT_TRUE(context);
  // Sizes that leave the last part cut inside (its old bytes read back
  // locally), end on a part boundary, and leave a single part.
  const std::int64_t sizes[] = {13, 19, 16, 5};
  std::int64_t file_id = 0;
  for (const auto size : sizes) {
    const auto key = "k" + std::to_string(++file_id);
    backend_->put("b", key, std::string(kData));
    ASSERT_TRUE(client_->truncate("b", key, file_id, size)) << size;
    EXPECT_EQ(backend_->object("b", key)->data, kData.substr(0, static_cast<std::size_t>(size)));
  }
  EXPECT_TRUE(context->stream_snapshot().empty());
  EXPECT_EQ(client_->temp_quota()->used(), 0u);
  EXPECT_EQ(client_->buffer_pool()->quota()->used(), 0u);

  const auto object = backend_->put("b", "shared", std::string(kData));
  // Bucket, key and file id match the truncate below, so that call gets this stream back as reused
  // and must not remove it.
  auto opened = context->open_write_stream(
      "b", "shared", 9,
      rws::OpenRequest{.etag = object.etag, .size = 20, .crc64 = object.crc64, .exists = true});
  ASSERT_TRUE(opened);
  // 13 keeps the first part whole and 5 bytes of the second, so the shared stream has a partly cut
  // part to deal with.
  ASSERT_TRUE(client_->truncate("b", "shared", 9, 13));
  EXPECT_EQ(backend_->object("b", "shared")->data, kData.substr(0, 13));
  const auto left = context->stream_snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], opened->stream);
  EXPECT_EQ(rws::kind_of(*left[0]->write_context->status.load()), rws::StatusKind::Closed);
  EXPECT_EQ(rws::local_holdings(*left[0]), rws::LocalHoldings{});
  EXPECT_EQ(client_->temp_quota()->used(), 0u);
  EXPECT_EQ(client_->buffer_pool()->quota()->used(), 0u);
}

// Uses no fixture, since the fixture's client has a context. The size 1 is below the 3 stored
// bytes, so the call gets past the size checks and fails only at the context lookup.
TEST(TruncateWithoutContext, FailsAfterTheHead) {
  auto backend = std::make_shared<FakeUniClient>();
  backend->add_bucket("b");
  backend->put("b", "k", "abc");
  auto made = test_support::make_client(backend);
  ASSERT_TRUE(made.client);
  auto cut = made.client->truncate("b", "k", 1, 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().client()->message, "default context is not set");
  EXPECT_EQ(backend->call_count("head_object"), 1);
  made.client->close();
}

TEST_F(TruncateTest, ShutdownLeavesNoStreamOpenAndNoUploadBehind) {
  backend_->put("b", "k", std::string(kData));
  ASSERT_TRUE(client_->truncate("b", "k", 1, 9));
  client_->close(true);
  EXPECT_TRUE(backend_->upload_ids("b").empty());
  EXPECT_EQ(backend_->object("b", "k")->data, kData.substr(0, 9));
  // With the pointer cleared, TearDown skips its own close.
  client_.reset();
}

TEST_F(TruncateTest, AFailedFlushAtShutdownKeepsTheLocalDataAndSaysSo) {
  namespace rws = random_write_stream;
  backend_->put("b", "k", std::string(kData));
  auto context = std::dynamic_pointer_cast<random_write_stream_context::RandomWriteStreamContext>(
      client_->random_write_context());
  ASSERT_TRUE(context);
  const auto head = backend_->object("b", "k");
  rws::OpenRequest request{.etag = head->etag, .size = 20, .crc64 = head->crc64, .exists = true};
  auto opened = context->open_write_stream("b", "k", 1, request);
  ASSERT_TRUE(opened);
  auto stream = opened->stream;
  // Cuts through the stream directly, because the client's truncate would also flush and close it.
  // The cut is thus still pending when the client shuts down.
  ASSERT_TRUE(client_->runtime()->block_on(rws::truncate(stream, 17)));
  // Every upload fails from now on: the last flush at shutdown cannot succeed.
  const auto refused = KivError::server_error({.message = "down", .status_code = 500});
  for (const auto* operation :
       {"upload_part_from_buffer", "upload_part_from_file", "upload_part_from_stream",
        "upload_part_copy", "put_object_from_buffer", "put_object_from_file"})
    backend_->fail(operation, refused);
  // Must exist before the close, which is when the message is logged.
  platform::log::ScopedCapture capture;
  client_->close(true);
  // The local pointer keeps the stream alive, so its status can still be read after the client has
  // closed.
  EXPECT_EQ(rws::kind_of(*stream->write_context->status.load()), rws::StatusKind::Failed);
  EXPECT_TRUE(fs::exists(temp_)) << "the folder with the unflushed data stays";
  EXPECT_TRUE(capture.sink().contains("keep temp file folder"));
  EXPECT_EQ(backend_->object("b", "k")->data, kData) << "the object is untouched";
}

}  // namespace
}  // namespace kivnativeclient_core
