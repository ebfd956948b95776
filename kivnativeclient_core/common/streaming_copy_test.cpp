#include "kivnativeclient_core/common/streaming_copy.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivnativeclient_core {
namespace {

// Every length around the plain-copy limit and the line size, at every
// alignment of source and destination within a line; the bytes around the
// destination range stay untouched.
TEST(StreamingCopy, CopiesExactlyAtEveryAlignmentAndLength) {
  std::vector<std::uint8_t> source(140000);
  for (std::size_t i = 0; i < source.size(); ++i)
    source[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (const std::size_t length : {0, 1, 63, 65535, 65536, 65537, 65600, 131072 + 45}) {
    for (const std::size_t from_offset : {0, 1, 17, 63}) {
      for (const std::size_t to_offset : {0, 5, 16, 63}) {
        std::vector<std::uint8_t> target(length + 200, 0xEE);
        copy_streaming(target.data() + to_offset + 64, source.data() + from_offset, length);
        for (std::size_t i = 0; i < target.size(); ++i) {
          const bool inside = i >= to_offset + 64 && i < to_offset + 64 + length;
          const std::uint8_t expected = inside ? source[i - to_offset - 64 + from_offset] : 0xEE;
          ASSERT_EQ(target[i], expected) << "length " << length << " from " << from_offset << " to "
                                         << to_offset << " at " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivnativeclient_core
