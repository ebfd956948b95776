// ByteStream: a body read chunk by chunk at the consumer's pace (a response
// body, a file range). The producer applies back-pressure by producing only
// when asked.
#pragma once

#include "platform/bytes/bytes.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace platform::bytes {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next chunk; std::nullopt at the end; an error text on failure. After
  // the end or an error, later calls repeat that outcome.
  virtual boost::asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() = 0;
};

}  // namespace platform::bytes
