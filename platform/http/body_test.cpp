/*
 * Reads both kinds of request body through read_to_end, including a range that runs past its file
 * and a body over the limit.
 */
#include "platform/http/body.h"

#include "platform/http/testing_pki.h"
#include "platform/http/testing_run.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {
namespace asio = boost::asio;
using bytes::Bytes;

TEST(Bodies, BuffersAndFileRangesInOrder) {
  asio::io_context context;
  // The empty buffer in the middle must not be taken for the end of the stream.
  auto buffers = buffers_body({Bytes::from_string("ab"), Bytes{}, Bytes::from_string("cd")});
  EXPECT_EQ(testing::run_coro(context, read_to_end(*buffers, 100)), "abcd");
  testing::TempDir dir;
  testing::write_file(dir / "f", "0123456789");
  // 7 bytes in chunks of 3 take pulls of 3, 3 and 1.
  auto range = file_range_body((dir / "f").string(), 2, 7, 3);
  EXPECT_EQ(testing::run_coro(context, read_to_end(*range, 100)), "2345678");
  // Offset 8 leaves 2 of the file's 10 bytes, so a range of 5 is 3 short.
  auto past_end = file_range_body((dir / "f").string(), 8, 5);
  auto failed = testing::run_coro(context, read_to_end(*past_end, 100));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("ended 3 bytes before the end of the body"), std::string::npos)
      << failed.error();
  auto big = buffers_body({Bytes::from_string("abcdef")});
  EXPECT_FALSE(testing::run_coro(context, read_to_end(*big, 5)));
}

}  // namespace
}  // namespace platform::http
