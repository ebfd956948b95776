#include "platform/http/body_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace platform::http::detail {
namespace {

constexpr std::size_t kFull = BodyBuffers::kChunk;

TEST(BodyBuffers, AFullBufferComesBackOnlyOnceItsLastChunkIsDropped) {
  BodyBuffers buffers;
  auto first = buffers.take(kFull);
  const std::uint8_t* memory = first.data.get();
  std::memset(first.data.get(), 'a', 10);
  bytes::Bytes chunk = buffers.publish(std::move(first), 10);
  bytes::Bytes slice = chunk.slice(2, 3);

  // Still held: a second read must not write into it.
  auto second = buffers.take(kFull);
  EXPECT_NE(second.data.get(), memory);
  std::memset(second.data.get(), 'b', kFull);
  EXPECT_EQ(chunk.view(), std::string(10, 'a'));
  buffers.restore(std::move(second));

  chunk = {};
  EXPECT_EQ(slice.view(), "aaa");
  slice = {};
  // Both the restored and the released buffer want the one spare slot; the
  // restored one got it first, the released one is freed.
  auto third = buffers.take(kFull);
  EXPECT_NE(third.data, nullptr);
  EXPECT_EQ(third.capacity, kFull);
}

TEST(BodyBuffers, ReleasedBufferIsReusedAndSmallReadsGetTheirOwnSize) {
  BodyBuffers buffers;
  auto full = buffers.take(kFull);
  const std::uint8_t* memory = full.data.get();
  buffers.publish(std::move(full), kFull);  // dropped at once
  EXPECT_EQ(buffers.take(kFull).data.get(), memory);

  struct Case {
    std::size_t want;
    std::size_t capacity;
  };
  for (const Case c :
       {Case{0, 1}, Case{100, 100}, Case{kFull - 1, kFull - 1}, Case{kFull + 1, kFull}}) {
    EXPECT_EQ(buffers.take(c.want).capacity, c.capacity) << c.want;
  }
}

TEST(BodyBuffers, AChunkOutlivesItsConnection) {
  bytes::Bytes chunk;
  {
    BodyBuffers buffers;
    auto lease = buffers.take(kFull);
    std::memcpy(lease.data.get(), "kept", 4);
    chunk = buffers.publish(std::move(lease), 4);
  }
  EXPECT_EQ(chunk.view(), "kept");
}

}  // namespace
}  // namespace platform::http::detail
