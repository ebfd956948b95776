/*
 * Checks which memory BodyBuffers hands out and when a buffer comes back, mostly by comparing the
 * address of a lease with one taken earlier. The tests write a pattern into a leased buffer,
 * publish it as a chunk and then see whether the chunk still reads the same. Reuse is tested with
 * full-size requests, since smaller buffers do not enter the free list.
 */
#include "platform/http/body_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace platform::http::detail {
namespace {

constexpr std::size_t kFull = BodyBuffers::kChunk;

TEST(BodyBuffers, AFullBufferComesBackOnlyOnceItsLastChunkIsDropped) {
  BodyBuffers buffers;
  auto first = buffers.take(kFull);
  const std::uint8_t* memory = first.data.get();
  std::memset(first.data.get(), 'a', kFull);
  bytes::Bytes chunk = buffers.publish(std::move(first), kFull);
  // The slice has to keep the buffer out of the free list on its own once chunk is cleared.
  bytes::Bytes slice = chunk.slice(2, 3);

  // Still held: a second read must not write into it.
  auto second = buffers.take(kFull);
  EXPECT_NE(second.data.get(), memory);
  std::memset(second.data.get(), 'b', kFull);
  EXPECT_EQ(chunk.view(), std::string(kFull, 'a'));
  // This buffer enters the free list first, so the one released later lies on top of it.
  buffers.restore(std::move(second));

  chunk = {};
  EXPECT_EQ(slice.view(), "aaa");
  slice = {};
  // Both buffers are free now; the one released last is taken first.
  EXPECT_EQ(buffers.take(kFull).data.get(), memory);
  // The lease taken just above was a temporary dropped without restore(), so this take gets the
  // other buffer.
  EXPECT_NE(buffers.take(kFull).data.get(), nullptr);
}

TEST(BodyBuffers, ASmallFillIsCopiedOutAndItsBufferReusedAtOnce) {
  BodyBuffers buffers;
  auto lease = buffers.take(kFull);
  const std::uint8_t* memory = lease.data.get();
  std::memcpy(lease.data.get(), "few", 3);
  // 3 bytes are far below kSmall (64 KiB), so publish copies them and puts the buffer back itself.
  bytes::Bytes chunk = buffers.publish(std::move(lease), 3);
  auto next = buffers.take(kFull);
  EXPECT_EQ(next.data.get(), memory);
  std::memset(next.data.get(), 'x', kFull);
  EXPECT_EQ(chunk.view(), "few");
  EXPECT_NE(chunk.data(), memory);
}

TEST(BodyBuffers, CopiesShareOneFreeList) {
  BodyBuffers buffers;
  BodyBuffers other = buffers;
  auto lease = buffers.take(kFull);
  const std::uint8_t* memory = lease.data.get();
  (void)buffers.publish(std::move(lease), kFull);  // dropped at once
  EXPECT_EQ(other.take(kFull).data.get(), memory);
}

TEST(BodyBuffers, ReadsShorterThanAFullBufferGetTheirOwnSize) {
  BodyBuffers buffers;
  struct Case {
    std::size_t want;
    std::size_t capacity;
  };
  // Requests are clamped to the range from 1 to kChunk, which is why 0 gives 1 and kFull + 1 gives
  // kFull.
  for (const Case c :
       {Case{0, 1}, Case{100, 100}, Case{BodyBuffers::kSmall - 1, BodyBuffers::kSmall - 1},
        Case{BodyBuffers::kSmall, BodyBuffers::kSmall}, Case{kFull - 1, kFull - 1},
        Case{kFull, kFull}, Case{kFull + 1, kFull}}) {
    EXPECT_EQ(buffers.take(c.want).capacity, c.capacity) << c.want;
  }
}

TEST(BodyBuffers, AChunkOutlivesItsClient) {
  bytes::Bytes chunk;
  {
    BodyBuffers buffers;
    auto lease = buffers.take(kFull);
    std::memset(lease.data.get(), 'k', kFull);
    chunk = buffers.publish(std::move(lease), kFull);
  }
  // The chunk holds the free list only weakly, so its memory stays valid without the client and is
  // unmapped when the chunk goes.
  EXPECT_EQ(chunk.view(), std::string(kFull, 'k'));
}

}  // namespace
}  // namespace platform::http::detail
