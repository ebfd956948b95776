/*
 * Checks the bytes, errors and checksums that come out of the reader, as seen by a consumer that
 * pulls until the end or an error. Bodies are built from string parts so that chunk borders are
 * known, and the checksum is read from a CrcCell the test shares with the reader. No listener is
 * set here, so no events are sent. The last test covers the cell alone.
 */
#include "orv_kiv_sdk/reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "platform/crc/crc64.h"
#include "platform/http/body.h"
#include "platform/http/testing_run.h"

namespace orv_kiv_sdk::reader {
namespace {

namespace asio = boost::asio;
using platform::bytes::Bytes;

struct Drained {
  std::string data;
  std::optional<std::string> error;
  std::size_t chunks = 0;
};

// Data received before an error stays in the result, which lets a test tell what was handed out
// before the failure.
asio::awaitable<Drained> drain(platform::bytes::ByteStream* stream) {
  Drained out;
  for (;;) {
    auto next = co_await stream->next();
    if (!next) {
      out.error = next.error();
      co_return out;
    }
    if (!*next) co_return out;
    out.data.append(reinterpret_cast<const char*>((*next)->data()), (*next)->size());
    ++out.chunks;
  }
}

std::unique_ptr<platform::bytes::ByteStream> body_of(std::vector<std::string> parts) {
  std::vector<Bytes> chunks;
  for (auto& part : parts) chunks.push_back(Bytes::from_string(std::move(part)));
  return platform::http::buffers_body(std::move(chunks));
}

class ReaderTest : public ::testing::Test {
 protected:
  Drained read(RequestBodyReader& reader) {
    return platform::http::testing::run_coro(context_, drain(&reader));
  }
  asio::io_context context_;
};

TEST_F(ReaderTest, CutsAtDeclaredLengthAndPublishesCrc) {
  auto cell = std::make_shared<CrcCell>();
  // After "hello " 2 of the 8 bytes remain, so "world" is cut to "wo". The digest runs after the
  // cut and covers only those 8 bytes.
  RequestBodyReader reader(body_of({"hello ", "world", "never read"}),
                           ReaderOptions{.content_length = 8, .crc_cell = cell});
  const Drained out = read(reader);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.data, "hello wo");
  EXPECT_EQ(cell->value(), platform::crc::crc64(std::string_view("hello wo")));
}

TEST_F(ReaderTest, ShortBodyFailsAndLeavesCellUnset) {
  auto cell = std::make_shared<CrcCell>();
  // The length check comes before the checksum is finished, so a short body never publishes the
  // CRC of its partial data.
  RequestBodyReader reader(body_of({"abc"}), ReaderOptions{.content_length = 4, .crc_cell = cell});
  const Drained out = read(reader);
  EXPECT_EQ(out.error, "premature end, expected 4, actual 3");
  EXPECT_EQ(cell->value(), std::nullopt);
}

TEST_F(ReaderTest, NoLengthAcceptsAnyAmount) {
  auto cell = std::make_shared<CrcCell>();
  // The empty part must neither end the body nor change the count or the CRC.
  RequestBodyReader reader(body_of({"a", "", "bc"}), ReaderOptions{.crc_cell = cell});
  const Drained out = read(reader);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.data, "abc");
  EXPECT_EQ(reader.bytes_read(), 3u);
  EXPECT_EQ(cell->value(), platform::crc::crc64(std::string_view("abc")));
}

TEST_F(ReaderTest, EmptyBodyPublishesZeroCrc) {
  auto cell = std::make_shared<CrcCell>();
  // 0 bytes read is not less than the declared 0, so the immediate end of the source is a success
  // and not a premature end.
  RequestBodyReader reader(body_of({}), ReaderOptions{.content_length = 0, .crc_cell = cell});
  EXPECT_FALSE(read(reader).error);
  // The CRC-64 of no bytes is 0, and it is still a published value.
  EXPECT_EQ(cell->value(), std::optional<std::uint64_t>(0));
}

TEST_F(ReaderTest, InitialCrcContinuesEarlierRange) {
  auto cell = std::make_shared<CrcCell>();
  const std::uint64_t head = platform::crc::crc64(std::string_view("0123"));
  const std::uint64_t whole = platform::crc::crc64(std::string_view("0123456789"));
  // The digest starts from the CRC of "0123", so after "456789" it equals the CRC of all ten
  // bytes. content_length counts only this body's 6 bytes, while expected_crc covers the whole.
  RequestBodyReader reader(
      body_of({"456", "789"}),
      ReaderOptions{
          .content_length = 6, .initial_crc = head, .expected_crc = whole, .crc_cell = cell});
  EXPECT_FALSE(read(reader).error);
  EXPECT_EQ(cell->value(), whole);
}

TEST_F(ReaderTest, CrcMismatchReplacesLastChunk) {
  auto cell = std::make_shared<CrcCell>();
  RequestBodyReader reader(
      body_of({"abc", "def"}),
      ReaderOptions{.content_length = 6, .expected_crc = 42, .crc_cell = cell});
  // "def" fills the remaining 3 bytes, so the CRC is checked before it is handed out and the error
  // takes its place. "abc" had already gone out by then.
  const Drained out = read(reader);
  EXPECT_EQ(out.data, "abc");
  EXPECT_EQ(out.error, fmt::format("expect crc64 42, actual crc64 {}",
                                   platform::crc::crc64(std::string_view("abcdef"))));
}

TEST_F(ReaderTest, ChunkAboveLimiterCapacityGoesInPieces) {
  // Capacity 4 tokens, one earned per request: a 10-byte chunk can never be
  // granted whole and must pass as 4 + 4 + 2.
  auto limiter = std::make_shared<RateLimiter>(4, 0);
  // At rate 0 try_acquire grants at once, so the pieces come from capacity() alone, which is
  // max(4, 0) = 4. The reader cuts to it whether or not the limiter makes it wait.
  RequestBodyReader reader(body_of({"0123456789"}), ReaderOptions{.rate_limiter = limiter});
  const Drained out = read(reader);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.data, "0123456789");
  EXPECT_EQ(out.chunks, 3u);
}

TEST_F(ReaderTest, SlowLimiterStillReleasesEveryByte) {
  // Rate 0 earns one token per request only: the reader waits between pieces
  // and releases everything within its bounded number of tries.
  auto slow = std::make_shared<RateLimiter>(2, 0);
  // The capacity of 2 splits "abc" into 2 + 1 bytes, and at rate 0 both requests are granted on
  // the first try.
  RequestBodyReader paced(body_of({"abc"}), ReaderOptions{.rate_limiter = slow});
  const Drained out = read(paced);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.data, "abc");
}

TEST(CrcCellTest, FirstPublishWins) {
  CrcCell cell;
  EXPECT_EQ(cell.value(), std::nullopt);
  EXPECT_TRUE(cell.publish(7));
  // The losing call must report false and leave 7 in place, since a reader skips its own
  // comparison on that answer.
  EXPECT_FALSE(cell.publish(8));
  EXPECT_EQ(cell.value(), 7u);
}

}  // namespace
}  // namespace orv_kiv_sdk::reader
