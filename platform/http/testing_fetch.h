// Test helper: one exchange with its whole body read; the exchange's error or
// the body's is kept for the test to look at.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "platform/http/body.h"
#include "platform/http/client.h"

namespace platform::http::testing {

struct Fetched {
  std::expected<Response, Error> response;
  std::expected<std::string, std::string> body;
};

inline boost::asio::awaitable<Fetched> fetch_all(std::shared_ptr<Client> client, Request request) {
  auto response = co_await client->execute(std::move(request));
  Fetched out{std::move(response), std::string()};
  if (out.response) out.body = co_await read_to_end(*out.response->body, 1 << 30);
  co_return out;
}

}  // namespace platform::http::testing
