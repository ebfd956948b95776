// A caller's upload stream lent to one attempt. An attempt that never reached
// a server (the connection was refused) has read nothing of it; the stream
// then goes back to its cell, so the next attempt sends it whole.
#pragma once

#include <memory>

#include "kiv_sdk/request.h"
#include "platform/bytes/byte_stream.h"

namespace kiv_sdk {

class LentBody final : public platform::bytes::ByteStream {
 public:
  // Takes the stream out of `cell`; null when the cell holds none.
  static std::unique_ptr<platform::bytes::ByteStream> take(const BodyCell& cell);

  LentBody(BodyCell cell, std::unique_ptr<platform::bytes::ByteStream> stream)
      : cell_(std::move(cell)), stream_(std::move(stream)) {}
  LentBody(const LentBody&) = delete;
  LentBody& operator=(const LentBody&) = delete;
  ~LentBody() override;

  boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>> next()
      override;

 private:
  BodyCell cell_;
  std::unique_ptr<platform::bytes::ByteStream> stream_;
  bool read_ = false;
};

}  // namespace kiv_sdk
