/*
 * Cuts an absolute http or https URL into scheme flag, host, port, authority and target by
 * searching for delimiters from front to back. The first check that fails ends the parse with an
 * InvalidRequest error, whose text quotes the URL no further than its authority. Nothing is
 * decoded or lowercased, so what the caller wrote is what gets sent.
 */
#include "platform/http/request_url.h"

#include "platform/http/headers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace platform::http {
namespace {

// The text names the URL up to its path only: a query may carry a signature.
std::unexpected<Error> invalid(std::string_view url, std::string_view why) {
  const auto sep = url.find("://");
  // The search starts past "://", or the scheme's own slashes would cut the text to "http:".
  // Without a scheme it starts at 0, so "example.com/x" is quoted as "example.com".
  const auto path = url.find_first_of("/?#", sep == std::string_view::npos ? 0 : sep + 3);
  const bool cut = path != std::string_view::npos;
  return std::unexpected(
      Error{ErrorKind::InvalidRequest, fmt::format("invalid URL {:?}{}: {}", url.substr(0, path),
                                                   cut ? " (path and query left out)" : "", why)});
}

}  // namespace

std::expected<RequestUrl, Error> parse_request_url(std::string_view url) {
  RequestUrl out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return invalid(url, "missing scheme");
  const auto scheme = url.substr(0, sep);
  if (iequals(scheme, "https")) {
    out.https = true;
  } else if (!iequals(scheme, "http")) {
    return invalid(url, "unsupported scheme");
  }
  auto rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  // substr(npos) would throw, so a URL that ends with its authority gets an empty target here,
  // which becomes "/" below.
  auto target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    return invalid(url, "user information is not supported");
  }
  std::string_view host = authority;
  std::string_view port_text;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return invalid(url, "unclosed IPv6 literal");
    const auto after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid(url, "bad authority");
      port_text = after.substr(1);
    }
    // For "[::1]" close is 4, so the 3 characters between the brackets remain.
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port_text = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return invalid(url, "empty host");
  for (char c : host) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') {
      return invalid(url, "forbidden character in host");
    }
  }
  out.port = out.https ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [ptr, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops quietly at the first character that is no digit: "12a" gives 12 with ptr on
    // the 'a', so ptr must have reached the end. A number too large for unsigned shows up in ec.
    if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || value > 65535 ||
        value == 0) {
      return invalid(url, "bad port");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  // The fragment goes before the character check, so a space inside it is no error.
  if (const auto hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return invalid(url, "forbidden character in target");
    }
  }
  out.host = std::string(host);
  out.authority = std::string(authority);
  if (target.empty()) {
    out.target = "/";
  } else if (target[0] == '?') {
    out.target = "/" + std::string(target);
  } else {
    out.target = std::string(target);
  }
  return out;
}

}  // namespace platform::http
