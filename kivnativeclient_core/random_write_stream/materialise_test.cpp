#include <gtest/gtest.h>

#include <cstdlib>

#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream/stream_test_fixture.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

// "bytes=a-b" as (a, b); (-1, -1) when it is not a closed range.
std::pair<long, long> closed_range(const std::string& range) {
  const auto dash = range.find('-');
  if (!range.starts_with("bytes=") || dash == std::string::npos || dash + 1 == range.size())
    return {-1, -1};
  return {std::atol(range.c_str() + 6), std::atol(range.c_str() + dash + 1)};
}

TEST_F(RandomWriteStreamTest, MaterialisingAPartReadsNoBytesOfTheFollowingParts) {
  // Part size 8 over 64 bytes: the parts after the written one would be read
  // ahead by a stream that knew the object's whole size.
  start({.part_size = 8, .buffer_size = 4});
  const std::string data = random_text(64, 9);
  backend_->put("b", "k", data);
  auto stream = open("k");
  ASSERT_TRUE(stream);
  write(stream, 9, "zz");
  ASSERT_TRUE(run(flush(stream)));
  std::string expected = data;
  expected.replace(9, 2, "zz");
  EXPECT_EQ(stored("k"), expected);
  const auto reads = backend_->calls("get_object");
  ASSERT_FALSE(reads.empty());
  for (const auto& read : reads) {
    const auto range = read.args.count("range") ? read.args.at("range") : std::string();
    const auto [first, last] = closed_range(range);
    EXPECT_GE(first, 8) << range;
    EXPECT_LE(last, 15) << range;
  }
}

}  // namespace
}  // namespace kivnativeclient_core::random_write_stream
