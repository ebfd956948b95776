/*
 * Tests range collection from an in-memory body and the text of the range header, without any
 * network. A helper runs the collecting coroutine on a test loop and returns the bytes as a
 * string, so cases can vary chunk size, skip and length separately.
 */
#include "kivnativeclient_jni/kiv_client/object_range_read.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kivnativeclient_core/common/test_loop.h"
#include "kivnativeclient_core/testing/memory_byte_stream.h"
#include "kivnativeclient_jni/kiv_client/native_error.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

using kivnativeclient_core::test_support::MemoryByteStream;
using kivnativeclient_core::test_support::TestLoop;

std::string collect(std::string body, std::size_t chunk, std::uint64_t skip, std::uint64_t length) {
  TestLoop loop;
  MemoryByteStream stream(std::move(body), chunk);
  auto data = loop.run(collect_range(stream, skip, length));
  // The error is read only when the check fails, because a successful result has none. A failed
  // read is recorded here, so it cannot pass as an expected empty string.
  EXPECT_TRUE(data) << data.error().format_message();
  if (!data) return {};
  return std::string(data->begin(), data->end());
}

TEST(ObjectRangeReadTest, TakesExactlyTheBytesAskedForAcrossChunks) {
  struct Case {
    std::size_t chunk;
    std::uint64_t skip;
    std::uint64_t length;
    std::string expected;
  };
  // Skip and length need not fall on chunk borders: with chunks of 3, skip 2 and length 3, "2"
  // comes from the first chunk and "34" from the second.
  const Case cases[] = {
      {3, 0, 4, "0123"},  // a body longer than asked is cut at the length
      {3, 0, 10, "0123456789"}, {4, 0, 64, "0123456789"},  // fewer only where the body ends
      {1, 0, 5, "01234"},       {10, 0, 1, "0"},
      {3, 2, 3, "234"},  // a whole-object answer skips to the offset
      {4, 9, 5, "9"},           {4, 10, 5, ""},
      {2, 20, 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect("0123456789", c.chunk, c.skip, c.length), c.expected)
        << "chunk " << c.chunk << " skip " << c.skip << " length " << c.length;
  }
}

TEST(ObjectRangeReadTest, ABodyErrorIsAClientError) {
  TestLoop loop;
  MemoryByteStream stream("0123456789", 2, 1, "connection reset");
  auto data = loop.run(collect_range(stream, 0, 10));
  ASSERT_FALSE(data);
  EXPECT_EQ(NativeErrorInfo::from_kiv_error(data.error()).message,
            "read object range failed, cause: connection reset");
}

TEST(ObjectRangeReadTest, RangeHeaderNamesTheLastByteAndNeverOverflows) {
  EXPECT_EQ(range_header(0, 1), "bytes=0-0");
  // The last byte is inclusive: 10 + 5 - 1 = 14.
  EXPECT_EQ(range_header(10, 5), "bytes=10-14");
  const auto max = std::numeric_limits<std::int64_t>::max();
  // The plain sum would exceed 64 signed bits, so the last byte stops at the maximum.
  EXPECT_EQ(range_header(max - 1, max), "bytes=9223372036854775806-9223372036854775807");
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
