/*
 * Carries a request body from a producing coroutine to the stream that reads it. new_channel_body
 * pairs a sender with a ChannelBody, which turns each received item into a chunk or an error and a
 * drained, closed channel into the end. The bounded channel holds the producer back when the
 * reader is slow, and send_body_item tells it when to stop.
 */
#include "kivnativeclient_core/random_write_stream/body_channel.h"

#include <vector>

namespace kivnativeclient_core::random_write_stream {
namespace {

class ChannelBody final : public platform::bytes::ByteStream {
 public:
  explicit ChannelBody(platform::async::Receiver<BodyItem> receiver)
      : receiver_(std::move(receiver)) {}

  boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>> next()
      override {
    // Failure and end are remembered, so a further call repeats the same result without touching
    // the channel.
    if (failure_) co_return std::unexpected(*failure_);
    if (ended_) co_return std::optional<platform::bytes::Bytes>{};
    auto item = co_await receiver_.recv();
    if (!item) {
      ended_ = true;
      co_return std::optional<platform::bytes::Bytes>{};
    }
    if (auto* error = std::get_if<BodyError>(&*item)) {
      failure_ = error->message;
      co_return std::unexpected(*failure_);
    }
    co_return std::optional<platform::bytes::Bytes>{std::get<platform::bytes::Bytes>(*item)};
  }

 private:
  platform::async::Receiver<BodyItem> receiver_;
  std::optional<std::string> failure_;
  bool ended_ = false;
};

}  // namespace

std::pair<BodySender, std::unique_ptr<platform::bytes::ByteStream>> new_channel_body() {
  auto [sender, receiver] = platform::async::make_channel<BodyItem>(body_channel_capacity);
  return {std::move(sender), std::make_unique<ChannelBody>(std::move(receiver))};
}

boost::asio::awaitable<bool> send_body_item(const BodySender& sender, BodyItem item) {
  auto sent = co_await sender.send(std::move(item));
  co_return sent.has_value();
}

const platform::bytes::Bytes& zero_megabyte() {
  // Built on first use, exactly once even when several threads arrive together.
  static const platform::bytes::Bytes zeros =
      platform::bytes::Bytes::from_vector(std::vector<std::uint8_t>(body_chunk_size, 0));
  return zeros;
}

}  // namespace kivnativeclient_core::random_write_stream
