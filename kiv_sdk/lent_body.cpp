#include "kiv_sdk/lent_body.h"

namespace kiv_sdk {

std::unique_ptr<platform::bytes::ByteStream> LentBody::take(const BodyCell& cell) {
  if (!cell || !*cell) return nullptr;
  return std::make_unique<LentBody>(cell, std::move(*cell));
}

LentBody::~LentBody() {
  // A stream that was read even once cannot be sent again.
  if (!read_ && !*cell_) *cell_ = std::move(stream_);
}

boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>>
LentBody::next() {
  read_ = true;
  co_return co_await stream_->next();
}

}  // namespace kiv_sdk
