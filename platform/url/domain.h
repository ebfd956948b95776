// Scheme, host and port of an absolute URL, parsed by the rules of the URL
// Standard (the path, query, fragment and credentials are read past, not kept).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

struct Domain {
  // The serialised host, followed by ":" and the port when the URL names one
  // that is not the scheme's default.
  std::string host;
  // The scheme without "://", lower case ("https").
  std::string scheme;
  std::optional<std::uint16_t> port;

  bool operator==(const Domain&) const = default;
};

enum class DomainError {
  // The text is not a valid absolute URL.
  InvalidUrl,
  // The URL is valid but has no host (or an empty one), such as "mailto:x".
  NoHost,
};

std::expected<Domain, DomainError> parse_domain(std::string_view input);

}  // namespace platform::url
