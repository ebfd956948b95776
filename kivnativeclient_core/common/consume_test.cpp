/*
 * Runs consume_to_eof on a scripted body and judges it by what the body saw: the number of reads,
 * the bytes handed out and whether it was destroyed. Those counts live in a Log shared between the
 * body and the test, because the drain takes ownership of the body and it is gone by the time the
 * test looks.
 */
#include "kivnativeclient_core/common/consume.h"

#include "kivnativeclient_core/common/test_loop.h"
#include "platform/log/capture.h"

#include <gtest/gtest.h>

#include <deque>

namespace kivnativeclient_core::common {
namespace {

using platform::bytes::Bytes;
using test_support::TestLoop;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Hands out the scripted chunks, then the end (or an error), and counts reads.
class ScriptedBody : public platform::bytes::ByteStream {
 public:
  struct Log {
    int reads = 0;
    std::uint64_t bytes = 0;
    bool dropped = false;
  };

  ScriptedBody(std::deque<std::size_t> chunks, std::shared_ptr<Log> log,
               std::optional<std::string> error = std::nullopt)
      : chunks_(std::move(chunks)), log_(std::move(log)), error_(std::move(error)) {}
  ~ScriptedBody() override { log_->dropped = true; }

  // The read that reports the end or the error is counted too, so two chunks read to the end make
  // three reads. Only chunks add to the byte count.
  boost::asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    ++log_->reads;
    if (chunks_.empty()) {
      if (error_) co_return std::unexpected(*error_);
      co_return std::nullopt;
    }
    const std::size_t size = chunks_.front();
    chunks_.pop_front();
    log_->bytes += size;
    co_return Bytes::from_string(std::string(size, 'x'));
  }

 private:
  std::deque<std::size_t> chunks_;
  std::shared_ptr<Log> log_;
  std::optional<std::string> error_;
};

// Runs one drain on a loop of its own and keeps the log alive for the checks that follow.
struct Drain {
  std::shared_ptr<ScriptedBody::Log> log = std::make_shared<ScriptedBody::Log>();

  void run(std::optional<std::uint64_t> limit, std::deque<std::size_t> chunks,
           std::uint64_t consumed, std::uint64_t total,
           std::optional<std::string> error = std::nullopt) {
    TestLoop loop;
    loop.run(consume_to_eof(limit, std::make_unique<ScriptedBody>(std::move(chunks), log, error),
                            consumed, total));
  }
};

// The rest is 3 MiB - 100 bytes, above the default limit of 1 MiB, so the drain returns before its
// first read.
TEST(ConsumeToEofTest, FarFromTheEndTheBodyIsDroppedUnread) {
  Drain drain;
  drain.run(std::nullopt, {kMiB, kMiB, kMiB}, 100, 3 * kMiB);
  EXPECT_EQ(drain.log->reads, 0);
  EXPECT_TRUE(drain.log->dropped);
}

TEST(ConsumeToEofTest, NearTheEndTheRestIsDrained) {
  Drain drain;
  drain.run(std::nullopt, {4, 6}, 3 * kMiB - 10, 3 * kMiB);
  EXPECT_EQ(drain.log->bytes, 10u);
  EXPECT_EQ(drain.log->reads, 3);  // two chunks and the end
  EXPECT_TRUE(drain.log->dropped);
}

// The rest equals the limit, 100, which still allows draining. After the first chunk 60 is below
// 100; after the second 120 is not, so the last two chunks stay unread.
TEST(ConsumeToEofTest, DrainingStopsAtTheLimit) {
  Drain drain;
  // The server sends more than announced: reading stops once the limit is reached.
  drain.run(100, {60, 60, 60, 60}, 0, 100);
  EXPECT_EQ(drain.log->bytes, 120u);
  EXPECT_EQ(drain.log->reads, 2);
}

// 10 - 11 wraps to 2^64 - 1, which is above any limit the default could allow.
TEST(ConsumeToEofTest, ConsumedPastTheTotalIsTooFarToDrain) {
  Drain drain;
  drain.run(std::nullopt, {1}, 11, 10);
  EXPECT_EQ(drain.log->reads, 0);
}

TEST(ConsumeToEofTest, ReadErrorEndsTheDrainWithADebugRecord) {
  // Must be in place before the drain runs, or its record would be missed.
  platform::log::ScopedCapture capture;
  Drain drain;
  drain.run(std::nullopt, {5}, 0, 10, "connection reset");
  EXPECT_EQ(drain.log->reads, 2);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::Debug);
  EXPECT_EQ(records[0].target, "kivnativeclient_core::common");
  EXPECT_EQ(records[0].message, "try to consume to eof failed, connection reset");
}

}  // namespace
}  // namespace kivnativeclient_core::common
