#include "kivnativeclient_jni/kiv_client/client_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/testing/eventually.h"
#include "kivnativeclient_core/write_stream/writer.h"
#include "platform/log/capture.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace core = kivnativeclient_core;

// Records the order in which destroy ends streams; write streams may fail.
struct Ends {
  std::vector<std::string> order;

  std::shared_ptr<ReadStreamEntry> read(std::string name) {
    auto entry = std::make_shared<ReadStreamEntry>();
    entry->end = [this, name]() -> std::expected<void, NativeErrorInfo> {
      order.push_back(name);
      return {};
    };
    return entry;
  }

  std::shared_ptr<WriteStreamEntry> write(std::string name, std::optional<std::string> failure) {
    auto entry = std::make_shared<WriteStreamEntry>();
    entry->end = [this, name, failure]() -> std::expected<void, NativeErrorInfo> {
      order.push_back(name);
      if (!failure) return {};
      NativeErrorInfo info{"InternalError", "0001", "req-" + name, *failure, 500};
      return std::unexpected(info);
    };
    return entry;
  }
};

class ClientRegistryTest : public ::testing::Test {
 protected:
  std::int64_t add_client(std::shared_ptr<core::KivClient> client = nullptr) {
    return registries_.clients
        .insert(counter_, std::make_shared<ClientEntry>(ClientEntry{std::move(client), nullptr}))
        .value();
  }

  template <class T>
  static void poison(HandleRegistry<T>& registry) {
    try {
      registry.with_lock_held([] { throw std::runtime_error("unwinds holding the lock"); });
    } catch (const std::runtime_error&) {
    }
  }

  Registries registries_;
  HandleCounter counter_;
  HandleCounter streams_;
  Ends ends_;
};

TEST_F(ClientRegistryTest, DestroyEndsOnlyTheClientsStreamsReadsFirstThenWrites) {
  const auto mine = add_client();
  const auto other = add_client();
  ASSERT_TRUE(registries_.write_streams.insert(streams_, ends_.write("w1", std::nullopt), mine));
  ASSERT_TRUE(registries_.read_streams.insert(streams_, ends_.read("r1"), mine));
  ASSERT_TRUE(registries_.read_streams.insert(streams_, ends_.read("r-other"), other));
  const auto kept =
      registries_.write_streams.insert(streams_, ends_.write("w-other", std::nullopt), other);

  ASSERT_TRUE(destroy_client(registries_, mine));
  EXPECT_EQ(ends_.order, (std::vector<std::string>{"r1", "w1"}));
  EXPECT_EQ(registries_.clients.lookup(mine).error().message, "native client handle not found");
  EXPECT_TRUE(registries_.clients.lookup(other));
  EXPECT_TRUE(registries_.write_streams.lookup(kept.value()));
}

TEST_F(ClientRegistryTest, DestroyOfNoClientIsNoError) {
  for (std::int64_t handle : {0L, -1L, 99L}) EXPECT_TRUE(destroy_client(registries_, handle));
  const auto handle = add_client();
  EXPECT_TRUE(destroy_client(registries_, handle));
  EXPECT_TRUE(destroy_client(registries_, handle));
}

TEST_F(ClientRegistryTest, DestroyReportsTheFirstWriteStreamFailureAndLogsTheOthers) {
  const auto handle = add_client();
  ASSERT_TRUE(
      registries_.write_streams.insert(streams_, ends_.write("a", "abort a failed"), handle));
  ASSERT_TRUE(registries_.write_streams.insert(streams_, ends_.write("b", std::nullopt), handle));
  ASSERT_TRUE(
      registries_.write_streams.insert(streams_, ends_.write("c", "abort c failed"), handle));

  platform::log::ScopedCapture capture;
  auto destroyed = destroy_client(registries_, handle);
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(ends_.order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(destroyed.error().status_code, 500);
  EXPECT_EQ(destroyed.error().request_id, "req-a");
  EXPECT_EQ(destroyed.error().message, "abort a failed");
  EXPECT_TRUE(capture.sink().contains("abort c failed"));
  EXPECT_FALSE(capture.sink().contains("abort a failed"));
  // The client is gone even though its streams did not end cleanly.
  EXPECT_FALSE(registries_.clients.lookup(handle));
}

TEST_F(ClientRegistryTest, PoisonedClientRegistryCarriesTheFirstStreamFailure) {
  const auto handle = add_client();
  ASSERT_TRUE(registries_.write_streams.insert(streams_, ends_.write("a", "first"), handle));
  ASSERT_TRUE(registries_.write_streams.insert(streams_, ends_.write("b", "second"), handle));
  poison(registries_.clients);

  auto destroyed = destroy_client(registries_, handle);
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error().status_code, 0);
  EXPECT_EQ(destroyed.error().request_id, "");
  EXPECT_EQ(destroyed.error().message,
            "client registry lock poisoned; stream cleanup error: status_code=500, "
            "code=InternalError, ec=0001, request_id=req-a, message=first");
}

TEST_F(ClientRegistryTest, PoisonedStreamRegistryStopsTheTakingButStillRemovesTheClient) {
  const auto handle = add_client();
  ASSERT_TRUE(registries_.read_streams.insert(streams_, ends_.read("r"), handle));
  const auto later = registries_.list_streams.insert(streams_, nullptr, handle);
  poison(registries_.write_streams);

  auto destroyed = destroy_client(registries_, handle);
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error().message, "write stream registry lock poisoned");
  // Taken out but not closed; the registries after the poisoned one untouched.
  EXPECT_TRUE(ends_.order.empty());
  EXPECT_FALSE(registries_.read_streams.lookup(1));
  EXPECT_EQ(registries_.list_streams.lookup(later.value()).value(), nullptr);
  EXPECT_FALSE(registries_.clients.lookup(handle));
}

TEST_F(ClientRegistryTest, DestroyClosesTheRemovedClient) {
  auto made = core::test_support::make_client();
  ASSERT_TRUE(made.client);
  const auto handle = add_client(made.client);
  int closes = 0;
  ASSERT_TRUE(destroy_client(registries_, handle, [&](core::KivClient& client) {
    ++closes;
    client.close();
  }));
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(made.client->is_closed());
}

struct FakeStream {
  bool closed = false;
  bool fail_abort = false;
  int closes = 0;
  int aborts = 0;
  void close() { ++closes; }
  bool is_closed() const { return closed; }
  bool end_succeeded() const { return closed; }
  KivResult<void> abort() {
    ++aborts;
    if (fail_abort) return std::unexpected(KivError::client_error("abort failed"));
    closed = true;
    return {};
  }
};

TEST(StreamEnderTest, ReadStreamsCloseAndWriteStreamsAbortUnlessClosed) {
  auto read = std::make_shared<FakeStream>();
  ASSERT_TRUE(read_stream_ender(read)());
  EXPECT_EQ(read->closes, 1);

  auto open = std::make_shared<FakeStream>();
  ASSERT_TRUE(write_stream_ender(open)());
  EXPECT_EQ(open->aborts, 1);
  ASSERT_TRUE(write_stream_ender(open)());
  EXPECT_EQ(open->aborts, 1) << "a closed stream is not aborted again";

  auto failing = std::make_shared<FakeStream>();
  failing->fail_abort = true;
  auto ended = write_stream_ender(failing)();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "abort failed");
}

// What the destroy and abort tests of real write streams share: a client over
// the fake service and streams of small parts with some bytes written.
class WriteStreamEndTest : public ClientRegistryTest {
 protected:
  static constexpr std::size_t kPart = 64 * 1024;
  static constexpr std::string_view kWaiting = "waiting for the close or finish in progress";

  void SetUp() override {
    backend_->add_bucket("b");
    made_ = core::test_support::make_client(backend_);
    ASSERT_TRUE(made_.client);
  }

  std::shared_ptr<core::write_stream::WriteStream> open_written(const std::string& key) {
    core::WriteOptions options;
    options.write_part_size = kPart;
    auto stream = made_.client->open_put_stream("b", key, std::move(options), std::nullopt);
    EXPECT_TRUE(stream);
    if (!stream) return nullptr;
    auto written =
        (*stream)->write({reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size()});
    EXPECT_TRUE(written);
    return *stream;
  }

  // Waits until a close running on another thread took `stream`. A failed wait
  // lets the test go on, so that it still opens its gate and joins its threads.
  static void wait_closing(const core::write_stream::WriteStream& stream) {
    EXPECT_TRUE(core::test_support::eventually([&] { return stream.is_closed(); }))
        << "the close never took the stream";
  }

  std::shared_ptr<core::test_support::FakeUniClient> backend_ =
      std::make_shared<core::test_support::FakeUniClient>();
  core::test_support::ClientUnderTest made_;
  const std::string data_ = std::string(2 * kPart + 1, 'd');
};

// A destroy that finds a write stream another thread is closing waits for that
// close: its upload is completed while the backend is still there, not left
// behind by a close that fails once the client is gone.
TEST_F(WriteStreamEndTest, DestroyWaitsForACloseAlreadyRunning) {
  auto gate = backend_->gate("upload_part_from_buffer");
  auto stream = open_written("k");
  ASSERT_TRUE(stream);
  const auto handle = add_client(made_.client);
  auto entry = std::make_shared<WriteStreamEntry>();
  entry->stream = stream;
  entry->end = write_stream_ender(stream);
  ASSERT_TRUE(registries_.write_streams.insert(streams_, std::move(entry), handle));
  ASSERT_TRUE(gate->wait_for_arrivals(1, std::chrono::seconds(30)));

  platform::log::ScopedCapture capture(platform::log::Level::Info);
  KivResult<void> closed;
  std::thread closer([&] { closed = stream->close(); });
  wait_closing(*stream);
  std::atomic<bool> client_closed{false};
  std::expected<void, NativeErrorInfo> destroyed;
  std::thread destroyer([&] {
    destroyed = destroy_client(registries_, handle, [&](core::KivClient& client) {
      client.close();
      client_closed = true;
    });
  });
  // The uploads go on once the destroy waits for the close, or once it went
  // on to release the backend without waiting.
  EXPECT_TRUE(core::test_support::eventually([&] {
    return capture.sink().contains(kWaiting) || client_closed;
  })) << "the destroy neither waited for the close nor went on";
  gate->open();
  destroyer.join();
  closer.join();

  EXPECT_TRUE(closed) << (closed ? std::string() : closed.error().format_message());
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(backend_->object("b", "k").value_or(core::test_support::FakeObject{}).data, data_);
  EXPECT_TRUE(backend_->upload_ids("b").empty());
  EXPECT_TRUE(made_.client->is_closed());
}

// An abort of a stream that a close or finish took answers after that end is
// known: the stream is left to the abort when the end failed, and the abort
// lost when it succeeded, so its answer agrees with what the service holds.
TEST_F(WriteStreamEndTest, AnAbortAnswersByTheEndThatTookTheStream) {
  // A close still running when the abort comes.
  auto gate = backend_->gate("complete_multipart_upload");
  auto closing = open_written("closing");
  ASSERT_TRUE(closing);
  platform::log::ScopedCapture capture(platform::log::Level::Info);
  KivResult<void> closed;
  std::thread closer([&] { closed = closing->close(); });
  wait_closing(*closing);
  std::expected<AbortOutcome, NativeErrorInfo> aborted;
  std::thread aborter([&] { aborted = abort_write_stream_unless_closed(*closing); });
  EXPECT_TRUE(core::test_support::eventually([&] { return capture.sink().contains(kWaiting); }))
      << "the abort never waited for the close";
  gate->open();
  aborter.join();
  closer.join();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(aborted);
  EXPECT_EQ(*aborted, AbortOutcome::Superseded);
  EXPECT_TRUE(backend_->object("b", "closing"));

  // A finish that handed its upload over.
  auto finished = open_written("finished");
  ASSERT_TRUE(finished);
  ASSERT_TRUE(finished->finish());
  EXPECT_EQ(abort_write_stream_unless_closed(*finished).value(), AbortOutcome::Superseded);
  EXPECT_EQ(backend_->upload_ids("b").size(), 1u);

  // A close that failed leaves its stream to the abort.
  backend_->fail(
      "complete_multipart_upload",
      KivError::server_error({.message = "boom", .code = "InternalError", .status_code = 500}));
  auto failed = open_written("failed");
  ASSERT_TRUE(failed);
  ASSERT_FALSE(failed->close());
  EXPECT_EQ(abort_write_stream_unless_closed(*failed).value(), AbortOutcome::Ended);

  // An open stream is aborted.
  auto open = open_written("open");
  ASSERT_TRUE(open);
  EXPECT_EQ(abort_write_stream_unless_closed(*open).value(), AbortOutcome::Ended);
  EXPECT_TRUE(open->shared()->is_aborted());
  EXPECT_FALSE(backend_->object("b", "failed"));
  EXPECT_FALSE(backend_->object("b", "open"));
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
