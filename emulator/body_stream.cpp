/*
 * Serves stored content as a stream that is pulled chunk by chunk, and can cut it short or slow it
 * down. Each call skips finished segments, sizes one slice, waits if asked and then moves the
 * position; an empty optional marks the end.
 */
#include "emulator/body_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace emulator {

namespace asio = boost::asio;
using platform::bytes::Bytes;

namespace {

// Large segments go out in slices so a delay per MiB spreads evenly and one
// write never holds the whole object.
constexpr std::size_t kSlice = 1 << 20;

class ContentStream final : public platform::bytes::ByteStream {
 public:
  ContentStream(Content content, BodyShape shape) : content_(std::move(content)), shape_(shape) {}

  asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    const auto& segments = content_.segments();
    // A loop, so that empty segments are skipped as well.
    while (segment_ < segments.size() && offset_ >= segments[segment_].size()) {
      ++segment_;
      offset_ = 0;
    }
    if (segment_ >= segments.size()) co_return std::optional<Bytes>();
    std::size_t take = std::min<std::size_t>(segments[segment_].size() - offset_, kSlice);
    if (shape_.cut_after) {
      // The end of content is tested first, so a cut at or beyond the full length never fails.
      if (sent_ >= *shape_.cut_after)
        co_return std::unexpected(std::string("body cut short on purpose"));
      take = static_cast<std::size_t>(std::min<std::uint64_t>(take, *shape_.cut_after - sent_));
    }
    if (shape_.delay_per_mib.count() > 0) {
      // The wait scales with the slice: 512 KiB at 100 ms per MiB waits 50 ms.
      const auto delay = shape_.delay_per_mib * static_cast<std::int64_t>(take) / (1 << 20);
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(std::string("cancelled"));
    }
    Bytes out = segments[segment_].slice(offset_, take);
    // The position moves only after the wait, so calls to next() must not overlap.
    offset_ += take;
    sent_ += take;
    co_return std::optional<Bytes>(std::move(out));
  }

 private:
  Content content_;
  BodyShape shape_;
  std::size_t segment_ = 0;
  std::size_t offset_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace

std::unique_ptr<platform::bytes::ByteStream> make_content_stream(Content content, BodyShape shape) {
  return std::make_unique<ContentStream>(std::move(content), shape);
}

}  // namespace emulator
