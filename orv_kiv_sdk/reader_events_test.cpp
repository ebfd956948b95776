/*
 * Checks which transfer events a body produces, in what order and with which counters. The fixture
 * gives each reader a listener on its own channel, run() pulls the body to its end or error, and
 * events() then empties the channel for comparison. The last test leaves the reader out and checks
 * how long a listener keeps its channel open.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orv_kiv_sdk/reader.h"
#include "platform/http/body.h"
#include "platform/http/testing_run.h"

namespace orv_kiv_sdk::reader {
namespace {

namespace asio = boost::asio;
using platform::bytes::Bytes;
using Kind = TransferEventKind;

std::unique_ptr<platform::bytes::ByteStream> body_of(std::vector<std::string> parts) {
  std::vector<Bytes> chunks;
  for (auto& part : parts) chunks.push_back(Bytes::from_string(std::move(part)));
  return platform::http::buffers_body(std::move(chunks));
}

struct Pulled {
  std::vector<std::size_t> sizes;
  std::optional<std::string> error;
};

// The poll limit keeps a reader that never ends from hanging the test. Sizes gathered before an
// error are kept, so a test can check both.
asio::awaitable<Pulled> pull(RequestBodyReader* reader, int polls) {
  Pulled out;
  for (int i = 0; i < polls; ++i) {
    auto next = co_await reader->next();
    if (!next) {
      out.error = next.error();
      co_return out;
    }
    if (!*next) co_return out;
    out.sizes.push_back((*next)->size());
  }
  co_return out;
}

// kind, consumed, total, rw_once
using Event = std::tuple<Kind, std::int64_t, std::int64_t, std::int64_t>;

class ReaderEventsTest : public ::testing::Test {
 protected:
  ReaderOptions options(std::optional<std::uint64_t> length) {
    ReaderOptions out;
    out.content_length = length;
    out.transfer_listener = listener_;
    out.operation = "PutObject";
    out.bucket = "bkt";
    out.key = "k";
    out.retry_count = 2;
    return out;
  }
  Pulled run(RequestBodyReader& reader, int polls = 100) {
    return platform::http::testing::run_coro(context_, pull(&reader, polls));
  }
  // Takes only what is already queued, so it has to be called after run(). Each call empties the
  // channel, and a second one would return nothing new.
  std::vector<Event> events() {
    std::vector<Event> out;
    while (auto status = channel_.receiver.try_recv()) {
      EXPECT_EQ(status->operation, "PutObject");
      EXPECT_EQ(status->key, "k");
      EXPECT_EQ(status->retry_count, 2);
      out.emplace_back(status->kind, status->consumed_bytes, status->total_bytes,
                       status->rw_once_bytes);
    }
    return out;
  }

  asio::io_context context_;
  // Nothing receives while the body is being pulled, and send() waits on a full channel. The
  // capacity must therefore exceed the number of events in a test, or run() would not return.
  platform::async::ChannelPair<TransferStatus> channel_ =
      platform::async::make_channel<TransferStatus>(64);
  // Built from channel_, so it must stay declared after it.
  TransferListener listener_ = std::make_shared<TransferEventChannel>(channel_.sender);
};

TEST_F(ReaderEventsTest, CutBodyReportsEachChunkThenSuccessOnce) {
  // The first part leaves room for 4 bytes, so the second is cut from 8 to 4 and the third is not
  // polled. pull() asks once more after the last chunk, which shows that success is not reported
  // twice.
  RequestBodyReader reader(body_of({"123456", "abcdefgh", "never"}), options(10));
  const Pulled pulled = run(reader);
  EXPECT_FALSE(pulled.error);
  EXPECT_EQ(pulled.sizes, (std::vector<std::size_t>{6, 4}));
  EXPECT_EQ(events(), (std::vector<Event>{{Kind::Started, 0, 10, -1},
                                          {Kind::DataTransferred, 6, 10, 6},
                                          {Kind::DataTransferred, 10, 10, 4},
                                          {Kind::Succeeded, 10, 10, -1}}));
}

TEST_F(ReaderEventsTest, ShortBodyReportsFailure) {
  RequestBodyReader reader(body_of({"123456"}), options(10));
  // The source ends at 6 of 10 bytes. The failure event carries the 6 bytes already handed out and
  // no chunk size.
  const Pulled pulled = run(reader);
  EXPECT_EQ(pulled.error, "premature end, expected 10, actual 6");
  EXPECT_EQ(events(), (std::vector<Event>{{Kind::Started, 0, 10, -1},
                                          {Kind::DataTransferred, 6, 10, 6},
                                          {Kind::Failed, 6, 10, -1}}));
}

TEST_F(ReaderEventsTest, UnknownLengthSucceedsAtTheEndOfTheSource) {
  RequestBodyReader reader(body_of({"ab", "c"}), options(std::nullopt));
  const Pulled pulled = run(reader);
  EXPECT_FALSE(pulled.error);
  EXPECT_EQ(pulled.sizes, (std::vector<std::size_t>{2, 1}));
  // With no declared length the total stays -1, and success can only be known on the poll that
  // finds the source empty, after both chunks.
  EXPECT_EQ(events(), (std::vector<Event>{{Kind::Started, 0, -1, -1},
                                          {Kind::DataTransferred, 2, -1, 2},
                                          {Kind::DataTransferred, 3, -1, 1},
                                          {Kind::Succeeded, 3, -1, -1}}));
}

TEST_F(ReaderEventsTest, ClosedChannelDoesNotDisturbTheBody) {
  // Closed before the reader exists, so even the started event meets a closed channel. The result
  // of each send is discarded, and the bytes still arrive.
  channel_.receiver.close();
  RequestBodyReader reader(body_of({"abc"}), options(3));
  const Pulled pulled = run(reader);
  EXPECT_FALSE(pulled.error);
  EXPECT_EQ(pulled.sizes, (std::vector<std::size_t>{3}));
}

TEST(TransferEventChannelTest, DroppingTheLastListenerClosesTheChannel) {
  auto pair = platform::async::make_channel<TransferStatus>(4);
  // The sender is moved, not copied: one left behind in the pair would keep the channel open after
  // the listeners are gone.
  TransferListener listener = std::make_shared<TransferEventChannel>(std::move(pair.sender));
  TransferListener copy = listener;
  listener.reset();
  // The copy shares the same channel object, so dropping one of the two pointers destroys nothing
  // yet.
  EXPECT_FALSE(pair.receiver.is_closed());
  copy.reset();
  EXPECT_TRUE(pair.receiver.is_closed());
}

}  // namespace
}  // namespace orv_kiv_sdk::reader
