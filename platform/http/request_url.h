// Splits an absolute http(s) URL into what a connection needs (scheme, host,
// port) and the request target, which is kept byte for byte as given.
#pragma once

#include "platform/http/error.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::http {

struct RequestUrl {
  bool https = false;
  std::string host;        // without brackets for IPv6 literals
  std::uint16_t port = 0;  // the explicit port, else the scheme's default
  std::string authority;   // host[:port] exactly as written in the URL
  std::string target;      // path and query as written; "/" when the URL has neither
};

// No normalisation: dot segments, percent escapes and letter case stay as they
// are. User information, fragments' absence of a host, and bytes that cannot
// travel in a request line are errors.
std::expected<RequestUrl, Error> parse_request_url(std::string_view url);

}  // namespace platform::http
