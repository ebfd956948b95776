/*
 * Checks that quota charges balance however a chunk is moved, split, copied, drained, visited or
 * dropped, mostly by comparing the limiter's used count with worked numbers. It also covers
 * history eviction, the parsing of object sizes from response headers, and the handoff between a
 * reading thread and its caller.
 */
#include "kivnativeclient_core/read_stream/chunk.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <thread>

#include "kivnativeclient_core/read_stream/chunk_handoff.h"
#include "kivnativeclient_core/read_stream/fetch_task.h"

namespace kivnativeclient_core::read_stream {
namespace {

// Charges the quota for exactly the text's length before building the chunk, because the
// constructor takes no charge itself while the destructor gives one back.
Chunk chunk_of(std::string text, std::int64_t start, const std::shared_ptr<QuotaLimiter>& quota) {
  if (quota) {
    EXPECT_TRUE(quota->try_acquire(text.size()));
  }
  return Chunk("k", start, Bytes::from_string(std::move(text)), quota);
}

TEST(Chunk, ReservationIsGivenBackOnceWhateverTheRoute) {
  auto quota = QuotaLimiter::create(100);
  {
    Chunk c = chunk_of("hello", 0, quota);
    c.release_quota();
    EXPECT_EQ(quota->used(), 0u);
    EXPECT_EQ(c.length(), 0);
  }
  EXPECT_EQ(quota->used(), 0u);
  {
    // The split leaves 2 bytes in the front and 4 in the rest, and the move changes no charge, so
    // 6 stay in use until the scope ends.
    Chunk c = chunk_of("abcdef", 10, quota);
    auto front = c.split_to(2);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->data()->to_string(), "ab");
    EXPECT_EQ(front->start(), 10);
    EXPECT_EQ(c.start(), 12);
    EXPECT_FALSE(c.split_to(0));
    Chunk moved = std::move(c);
    EXPECT_EQ(quota->used(), 6u);
  }
  EXPECT_EQ(quota->used(), 0u);
}

TEST(Chunk, HistoryCopiesOnlyWhileTheQuotaStaysUnderHalf) {
  auto quota = QuotaLimiter::create(100);
  ASSERT_TRUE(quota->try_acquire(30));
  Chunk c = chunk_of("0123456789", 0, quota);  // used 40
  // The copy adds 10 to the 40 in use and lands on 50, exactly half of the capacity of 100, which
  // is still allowed.
  auto copy = c.try_copy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(quota->used(), 50u);
  // Without a limiter there is nothing to reserve, so the copy succeeds whatever the quota holds.
  Chunk one = chunk_of("x", 0, nullptr);
  EXPECT_TRUE(one.try_copy());
  Chunk small = Chunk("k", 0, Bytes::from_string("y"), quota);
  EXPECT_FALSE(small.try_copy()) << "51 > 50";
  small.release_quota();
}

TEST(Chunk, DrainHandsOneChunkOverAndJoinsSeveral) {
  auto quota = QuotaLimiter::create(100);
  ChunkList empty;
  EXPECT_FALSE(drain_chunks(empty));
  auto single = ChunkList::with_chunk(chunk_of("12345", 0, quota), 5);
  auto bytes = drain_chunks(single);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->to_string(), "12345");
  EXPECT_EQ(quota->used(), 0u);
  auto failed = ChunkList::with_chunk(Chunk::failure(KivError::client_error("x")), 0);
  EXPECT_FALSE(drain_chunks(failed));
  {
    // The inner scope matters: joining leaves the chunks in the list, so the 7 bytes stay charged
    // until the list is destroyed.
    ChunkList several;
    several.chunks.push_back(chunk_of("abc", 0, quota));
    several.chunks.push_back(chunk_of("defg", 3, quota));
    several.total = 7;
    auto joined = drain_chunks(several);
    EXPECT_EQ(joined->to_string(), "abcdefg");
    EXPECT_EQ(quota->used(), 7u) << "given back when the list goes";
  }
  EXPECT_EQ(quota->used(), 0u);
}

// Runs each kind of list through both functions and requires the same bytes and the same "nothing
// here" answer, so a caller can swap one for the other.
TEST(Chunk, VisitHandsChunksInOrderWhereDrainWouldJoinThem) {
  auto quota = QuotaLimiter::create(100);
  const auto released = [&] {
    Chunk c = chunk_of("gone", 0, quota);
    c.release_quota();
    return ChunkList::with_chunk(std::move(c), 0);
  };
  const auto several = [&] {
    ChunkList list;
    list.chunks.push_back(chunk_of("abc", 0, quota));
    list.chunks.push_back(chunk_of("defg", 3, quota));
    list.total = 7;
    return list;
  };
  struct Case {
    std::string_view name;
    std::function<ChunkList()> make;
  };
  const Case cases[] = {
      {"empty", [] { return ChunkList{}; }},
      {"single", [&] { return ChunkList::with_chunk(chunk_of("12345", 0, quota), 5); }},
      {"failed",
       [] { return ChunkList::with_chunk(Chunk::failure(KivError::client_error("x")), 0); }},
      {"released", released},
      {"several", several},
  };
  for (const Case& c : cases) {
    auto for_drain = c.make();
    const auto drained = drain_chunks(for_drain);
    // Draining several chunks leaves them charged in the list; without this clear the check for a
    // used count of 0 below would see 7.
    for_drain.chunks.clear();
    auto list = c.make();
    std::string seen;
    std::size_t pieces = 0;
    const bool any = visit_chunks(list, [&](std::span<const std::uint8_t> bytes) {
      seen.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      ++pieces;
    });
    EXPECT_EQ(any, drained.has_value()) << c.name;
    EXPECT_EQ(seen, drained ? drained->to_string() : "") << c.name;
    EXPECT_TRUE(list.chunks.empty()) << c.name;
    EXPECT_EQ(quota->used(), 0u) << c.name << ": reservations given back";
    if (c.name == "several") {
      EXPECT_EQ(pieces, 2u) << "one call per chunk, nothing joined";
    }
  }
}

TEST(ChunkHistory, EvictsOldestAndRefusesOversizeChunks) {
  // The charges succeed although the capacity is 0, so only the history's own limit of 10 is under
  // test.
  auto quota = QuotaLimiter::create(0);
  ChunkHistory history(10);
  history.push(chunk_of("123456", 0, quota));
  // 6 + 5 exceeds 10, so the first chunk is evicted and 5 bytes in one chunk remain.
  history.push(chunk_of("abcde", 6, quota));
  EXPECT_EQ(history.total(), 5);
  EXPECT_EQ(history.size(), 1u);
  // An error chunk has length 0 and is skipped without disturbing what is kept.
  history.push(Chunk::failure(KivError::client_error("x")));
  EXPECT_EQ(history.size(), 1u);
  // Eleven bytes can never fit into 10, and keeping the older chunks would leave a gap before the
  // stream position, so the history empties.
  history.push(chunk_of(std::string(11, 'z'), 11, quota));
  EXPECT_TRUE(history.empty());
  EXPECT_EQ(history.total(), 0);
}

// An empty range falls back to the content length, 42 here; otherwise the number after the slash
// counts. A leading plus is accepted, while a star, a missing number, a second slash or a value
// too large for 64 bits is an error.
TEST(ObjectSize, FromContentRangeOrContentLength) {
  struct Case {
    std::string_view range;
    std::optional<std::int64_t> size;
  };
  for (const Case& c :
       {Case{"", 42}, Case{"bytes 0-1048575/5000000", 5000000}, Case{"bytes 0-1/+7", 7},
        Case{"bytes 0-1/*", std::nullopt}, Case{"bytes 0-1", std::nullopt},
        Case{"a/b/c", std::nullopt}, Case{"bytes 0-1/", std::nullopt},
        Case{"bytes 0-1/+", std::nullopt}, Case{"bytes 0-1/99999999999999999999", std::nullopt}}) {
    auto size = object_size_from_response(c.range, 42, "b", "k");
    if (c.size) {
      EXPECT_EQ(size, *c.size) << c.range;
    } else {
      ASSERT_FALSE(size) << c.range;
      EXPECT_EQ(size.error().format_message(),
                "message: parse content range for object [k] in bucket [b] failed");
    }
  }
}

// The caller takes every chunk pushed before the read ended, in order, and
// then learns the end, however the read's side went away.
TEST(ChunkHandoff, CallerGetsEveryChunkThenTheEnd) {
  auto quota = QuotaLimiter::create(100);
  auto handoff = std::make_shared<ChunkHandoff>();
  // The guard lives in the thread's callable, so its destruction after the body ends the handoff;
  // without that the pop loop below would wait forever. Moving the guard empties the source
  // pointer, so moved-from guards do not end it early.
  std::thread read_side([guard = ChunkHandoff::EndGuard(handoff), &quota]() mutable {
    guard.handoff->push(chunk_of("ab", 0, quota));
    guard.handoff->push(chunk_of("cde", 2, quota));
  });
  std::string got;
  while (auto chunk = handoff->pop()) got += chunk->data()->to_string();
  read_side.join();
  EXPECT_EQ(got, "abcde");
  EXPECT_EQ(quota->used(), 0u);
  // A push after the end drops the chunk, whose destructor returns its 4 bytes to the quota.
  handoff->push(chunk_of("late", 5, quota));
  EXPECT_FALSE(handoff->pop().has_value());
  EXPECT_EQ(quota->used(), 0u);
}

}  // namespace
}  // namespace kivnativeclient_core::read_stream
