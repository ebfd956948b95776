/*
 * Drives Channel and its counted Sender and Receiver handles, plus the oneshot channel, through
 * sending, closing, dropping and lost races. Small coroutines do the awaiting inside tasks, and
 * the test bodies start them on a Runtime, join them and compare what came out. Tests about who
 * closes a channel or drains it run on the fixture's two workers. Those about an item handed back
 * by a losing receive use a runtime with one worker, because they depend on the order in which
 * tasks run.
 */
#include "platform/async/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "platform/async/notify.h"
#include "platform/async/oneshot.h"
#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/async/yield.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class ChannelTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no runtime or leftover task is shared
  // between tests.
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
};

TEST_F(ChannelTest, TrySendAndTryRecvReportFullEmptyAndClosed) {
  auto channel = Channel<std::string>::bounded(1);
  EXPECT_EQ(channel.try_recv().error(), TryRecvError::empty);
  EXPECT_TRUE(channel.try_send("a"));
  auto full = channel.try_send("b");
  ASSERT_FALSE(full);
  EXPECT_FALSE(full.error().closed);
  EXPECT_EQ(full.error().item, "b");
  channel.close();
  // "a" still fills the channel, so it is now both full and closed; try_send looks at closed
  // first, which is why the flag turns true here.
  auto closed = channel.try_send("c");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().closed);
  EXPECT_EQ(closed.error().item, "c");
  // Queued items drain after close, then the end shows.
  EXPECT_EQ(channel.try_recv().value(), "a");
  EXPECT_EQ(channel.try_recv().error(), TryRecvError::closed);
}

// Taking a ChannelHandle by value slices a Receiver down to an uncounted handle: the coroutine
// keeps the channel state alive but not the receiver count. The caller must hold on to its own
// Receiver, or the channel closes under the senders.
asio::awaitable<std::vector<int>> drain(ChannelHandle<int> channel) {
  std::vector<int> items;
  for (;;) {
    auto item = co_await channel.recv();
    // A cancelled receive gives nullopt too, so the loop ends on cancellation as well as at the
    // end of the channel.
    if (!item) break;
    items.push_back(*item);
  }
  co_return items;
}

// Sends from up to but not including to. The frame owns its counted Sender, so finishing the range
// and destroying the frame is what drops the count, and the last one to do so closes the channel.
asio::awaitable<void> send_range(Sender<int> sender, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto sent = co_await sender.send(i);
    EXPECT_TRUE(sent);
  }
}

TEST_F(ChannelTest, BoundedChannelCarriesEverythingInOrderAndEndsWhenTheSenderGoes) {
  // With room for 2 of the 100 items, the producer can get ahead by little and has to wait for the
  // consumer, so the waiting path of send is exercised along with the direct one.
  auto [sender, receiver] = make_channel<int>(2);
  auto consumer = runtime.spawn_on(1, drain(receiver));
  runtime.spawn_on(0, send_range(std::move(sender), 0, 100));
  auto items = consumer.join_blocking();
  ASSERT_TRUE(items);
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(*items, expected);
}

TEST_F(ChannelTest, TheEndShowsOnlyWhenEveryProducerIsGone) {
  auto [sender, receiver] = make_unbounded_channel<int>();
  std::vector<JoinHandle<void>> producers;
  // The producers get copies of the sender and the ranges 0 to 49, 50 to 99, 100 to 149 and 150 to
  // 199, so no value is sent twice.
  for (int p = 0; p < 4; ++p)
    producers.push_back(runtime.spawn_spread(send_range(sender, p * 50, p * 50 + 50)));
  { auto dropped = std::move(sender); }
  // The test's own Sender is gone by now; if it were still held, the count would stay above zero
  // and drain would never return.
  auto items = runtime.block_on(drain(receiver));
  EXPECT_EQ(items.size(), 200u);
  // Producers interleave freely, so arrival order says nothing. After sorting, 200 items without
  // equal neighbours and with 199 as the largest show that each value arrived once.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(std::adjacent_find(items.begin(), items.end()), items.end());
  EXPECT_EQ(items.back(), 199);
}

asio::awaitable<std::expected<void, std::string>> send_one(ChannelHandle<std::string> channel,
                                                           std::string item) {
  co_return co_await channel.send(std::move(item));
}

TEST_F(ChannelTest, ASendOnAClosedChannelHandsTheItemBack) {
  auto channel = Channel<std::string>::bounded(1);
  EXPECT_TRUE(runtime.block_on(send_one(channel, "queued")));
  // A pending send (the channel is full) gets its item back when it closes.
  auto pending = runtime.spawn(send_one(channel, "pending"));
  // The spawned send may or may not have queued its wait node yet. If it has, close() finishes the
  // node as closed; if not, its first try_send finds the channel closed. Both ways hand "pending"
  // back.
  channel.close();
  auto result = pending.join_blocking();
  // The outer result tells whether the task ran to its end, the inner one whether the send
  // succeeded.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "pending");
  auto later = runtime.block_on(send_one(channel, "later"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "later");
  EXPECT_EQ(channel.try_recv().value(), "queued");
}

TEST_F(ChannelTest, DroppingEveryReceiverClosesForSenders) {
  auto [sender, receiver] = make_channel<std::string>(4);
  auto second = receiver;
  { auto gone = std::move(receiver); }
  // Moving leaves a null state behind, so the emptied handle is not counted again when destroyed:
  // the count goes from 2 to 1 here, and to 0 once the second copy goes.
  EXPECT_FALSE(sender.is_closed());
  { auto gone = std::move(second); }
  EXPECT_TRUE(sender.is_closed());
  auto result = runtime.block_on(send_one(sender, "x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "x");
}

// The receiver is only pointed to, so it must outlive the task; the callers block until the task
// is done before their scope ends.
asio::awaitable<std::optional<int>> recv_one(oneshot::Receiver<int>* receiver) {
  co_return co_await receiver->recv();
}

TEST_F(ChannelTest, OneshotDeliversOnceAndReportsADroppedSender) {
  {
    auto [sender, receiver] = oneshot::channel<int>();
    EXPECT_TRUE(sender.send(5));
    EXPECT_EQ(sender.send(6).error(), 6);
    EXPECT_EQ(runtime.block_on(recv_one(&receiver)), 5);
  }
  {
    auto [sender, receiver] = oneshot::channel<int>();
    auto waiter = runtime.spawn(recv_one(&receiver));
    { auto gone = std::move(sender); }
    auto result = waiter.join_blocking();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
  }
  {
    auto [sender, receiver] = oneshot::channel<int>();
    receiver.close();
    EXPECT_TRUE(sender.is_closed());
    EXPECT_EQ(sender.send(7).error(), 7);
  }
}

// Gives 0 when the receive wins and 1 when the registration does, following the order of the
// operands.
asio::awaitable<std::size_t> recv_or_notified(Channel<int> channel, Notified registration) {
  auto raced = co_await (channel.recv() || registration.wait());
  co_return raced.index();
}

asio::awaitable<std::optional<int>> recv_plain(Channel<int> channel) {
  co_return co_await channel.recv();
}

// The first receiver is handed the item just before close, but loses its race:
// the item it hands back must reach the receiver still waiting, which must not
// have been told the end in the meantime.
asio::awaitable<std::optional<int>> hand_back_after_close() {
  auto channel = Channel<int>::bounded(1);
  Notify notify;
  // Spawned first so that its receive is first in line and is the one handed the 7.
  auto racing = platform::async::spawn(recv_or_notified(channel, notify.registration()));
  auto waiting = platform::async::spawn(recv_plain(channel));
  for (int i = 0; i < 4; ++i) co_await yield_now();
  // Nothing is awaited from here to close(), so on a single worker neither task can run in
  // between. The registration is woken before the item is handed over, and at close() that item is
  // still in flight, which keeps the second receiver from being told the end.
  notify.notify_waiters();
  EXPECT_TRUE(channel.try_send(7));
  channel.close();
  auto index = co_await racing.join();
  EXPECT_TRUE(index && *index == 1u);
  auto item = co_await waiting.join();
  // Both tasks are joined, so nothing is queued or in flight any more and the answer has to be
  // closed rather than empty.
  auto left = channel.try_recv();
  EXPECT_TRUE(!left && left.error() == TryRecvError::closed) << "an item was left behind";
  co_return item ? *item : std::nullopt;
}

TEST_F(ChannelTest, AnItemHandedBackAfterCloseReachesAWaitingReceiver) {
  Runtime single{RuntimeOptions{.worker_threads = 1}};
  // On the worker, with the tasks it spawns: their order is the shard's.
  auto item = single.spawn(hand_back_after_close()).join_blocking();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, 7);
}

// A receive that finds an item queued races a branch that is done first (or in
// the same instant): the loser must hand the item back, first in line.
struct LosingRace {
  Channel<int> channel = Channel<int>::unbounded();
  Channel<int> other = Channel<int>::unbounded();
  Notify notify;
};

using RaceShape = asio::awaitable<std::optional<int>> (*)(LosingRace*);

// In this and the next three shapes the rival is the left operand, so index 1 means the receive
// won; nullopt means it lost and its item should be back in the channel.
asio::awaitable<std::optional<int>> against_a_tick(LosingRace* race) {
  Interval due_now(1h);
  auto raced = co_await (due_now.tick() || race->channel.recv());
  if (raced.index() == 1) co_return std::get<1>(raced);
  co_return std::nullopt;
}

asio::awaitable<std::optional<int>> against_a_yield(LosingRace* race) {
  auto raced = co_await (yield_now() || race->channel.recv());
  if (raced.index() == 1) co_return std::get<1>(raced);
  co_return std::nullopt;
}

asio::awaitable<std::optional<int>> against_another_channel(LosingRace* race) {
  // Each call adds its own 0, so both receives find an item at once. When this rival loses, its 0
  // returns to the other channel and stays there, which does not affect the items being checked.
  EXPECT_TRUE(race->other.try_send(0));
  auto raced = co_await (race->other.recv() || race->channel.recv());
  if (raced.index() == 1) co_return std::get<1>(raced);
  co_return std::nullopt;
}

asio::awaitable<std::optional<int>> against_a_notify(LosingRace* race) {
  auto registration = race->notify.registration();
  race->notify.notify_waiters();
  auto raced = co_await (registration.wait() || race->channel.recv());
  if (raced.index() == 1) co_return std::get<1>(raced);
  co_return std::nullopt;
}

asio::awaitable<std::optional<int>> in_a_parallel_group(LosingRace* race) {
  auto executor = co_await asio::this_coro::executor;
  // The deferred operations start only when the group is awaited. wait_for_one cancels the
  // remaining branch after the first completes, and order[0] is the index of that first one, so 1
  // stands for the receive.
  auto [order, yield_error, receive_error, received] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, yield_now(), asio::deferred),
          asio::co_spawn(executor, race->channel.recv(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // What a loser returns is not looked at.
  if (order[0] == 1) co_return received;
  co_return std::nullopt;
}

// Runs the races one after another. A lost race adds nothing, and the next one meets the same item
// again at the front, so the result may be shorter than items.
asio::awaitable<std::vector<int>> race_for_each_item(LosingRace* race, RaceShape shape, int items) {
  std::vector<int> won;
  for (int i = 0; i < items; ++i)
    if (auto item = co_await shape(race)) won.push_back(*item);
  co_return won;
}

// Returns void because the ASSERT macros need it; a failure leaves this helper only. If the
// receives won 0, 1 and 2, the queue must still yield 3 to 999: a dropped item shortens the list,
// and one put back in the wrong place breaks the index check.
void expect_every_item_kept_in_order(Runtime& runtime, RaceShape shape) {
  constexpr int kItems = 1000;
  LosingRace race;
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(race.channel.try_send(i));
  auto won = runtime.spawn(race_for_each_item(&race, shape, kItems)).join_blocking();
  ASSERT_TRUE(won);
  // What the receive won, then what is still queued: every item, in order.
  std::vector<int> seen = *won;
  while (auto left = race.channel.try_recv()) seen.push_back(*left);
  ASSERT_EQ(seen.size(), std::size_t{kItems}) << won->size() << " won";
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], i);
}

TEST_F(ChannelTest, AReceiveThatTookAQueuedItemAndLostItsRaceHandsItBack) {
  const std::pair<const char*, RaceShape> kShapes[] = {
      {"|| a tick that is due", against_a_tick},
      {"|| a yield", against_a_yield},
      {"|| another channel's receive", against_another_channel},
      {"|| a notified registration", against_a_notify},
      {"make_parallel_group", in_a_parallel_group},
  };
  // On one worker, so that the branches' order is the shard's.
  Runtime single{RuntimeOptions{.worker_threads = 1}};
  for (const auto& [name, shape] : kShapes) {
    SCOPED_TRACE(name);
    expect_every_item_kept_in_order(single, shape);
  }
}

// The receive takes "a" from a full channel, which admits the waiting send of
// "b", then loses its race: "a" goes back first, over the capacity.
asio::awaitable<void> hand_back_into_a_full_channel(Channel<std::string> channel) {
  EXPECT_TRUE(channel.try_send("a"));
  auto sending = platform::async::spawn(send_one(channel, "b"));
  co_await yield_now();  // the send waits for room
  // Receiving "a" empties the queue and lets "b" in, and the lost race then puts "a" in front,
  // leaving "a", "b" in a channel of capacity 1.
  auto raced = co_await (yield_now() || channel.recv());
  EXPECT_EQ(raced.index(), 0u);
  auto sent = co_await sending.join();
  EXPECT_TRUE(sent && *sent) << "the admitted send must stay a success";
}

TEST_F(ChannelTest, AnItemHandedBackMayGoOverTheCapacityButSendsWaitBelowIt) {
  Runtime single{RuntimeOptions{.worker_threads = 1}};
  auto channel = Channel<std::string>::bounded(1);
  ASSERT_TRUE(single.spawn(hand_back_into_a_full_channel(channel)).join_blocking());
  EXPECT_EQ(channel.size(), 2u);
  // Full means size at or above capacity: 2 against 1 here, and still 1 against 1 once "a" is
  // taken. Only taking "b" makes room for "c".
  EXPECT_FALSE(channel.try_send("c"));
  EXPECT_EQ(channel.try_recv().value(), "a");
  EXPECT_FALSE(channel.try_send("c")) << "a send went over the capacity";
  EXPECT_EQ(channel.try_recv().value(), "b");
  EXPECT_TRUE(channel.try_send("c"));
  EXPECT_EQ(channel.try_recv().value(), "c");
}

}  // namespace
}  // namespace platform::async
