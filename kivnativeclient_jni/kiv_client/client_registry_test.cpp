#include "kivnativeclient_jni/kiv_client/client_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kivnativeclient_core/kiv_client/test_support.h"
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

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
