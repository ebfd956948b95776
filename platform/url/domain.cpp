/*
 * Splits an absolute URL into scheme, host and port, working on a cleaned copy of the input.
 * parse_domain reads the scheme and looks it up among the special ones, which decides how slashes,
 * backslashes and default ports are treated. It then cuts out the authority, drops the
 * credentials, separates host from port and hands the host text to parse_host. "file" has a branch
 * of its own. A failure returns at once, as InvalidUrl or NoHost.
 */
#include "platform/url/domain.h"

#include "platform/url/host.h"

#include <array>

namespace platform::url {
namespace {

struct SpecialScheme {
  std::string_view name;
  // None for "file", whose branch returns a result without a port.
  std::optional<std::uint16_t> default_port;
};

constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// Compares exactly, so the scheme must already be in lower case. The pointer leads into the
// constant table and stays valid.
const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Leading and trailing C0 controls and spaces go, and so does every tab and
// newline inside.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    // Dropped rather than refused, so a tab within "host" still gives "host".
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out.push_back(input[i]);
  }
  return out;
}

// Where the authority ends: at "/", "?", "#", or "\" in a special URL.
bool ends_authority(char c, bool special) {
  return c == '/' || c == '?' || c == '#' || (special && c == '\\');
}

}  // namespace

std::expected<Domain, DomainError> parse_domain(std::string_view raw) {
  const std::string input = preprocess(raw);
  std::size_t p = 0;

  // Scheme.
  if (input.empty() || !is_alpha(input[0])) return std::unexpected(DomainError::InvalidUrl);
  std::string scheme;
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' ||
                              input[p] == '-' || input[p] == '.')) {
    scheme.push_back(lower(input[p]));
    ++p;
  }
  // Without the colon there is no scheme: "example.com" is read to its end and refused.
  if (p == input.size() || input[p] != ':') return std::unexpected(DomainError::InvalidUrl);
  ++p;
  const SpecialScheme* special = find_special(scheme);
  const bool is_special = special != nullptr;
  auto slash = [&](std::size_t i) {
    return i < input.size() && (input[i] == '/' || (is_special && input[i] == '\\'));
  };

  // This view and host_text point into input, which must stay unchanged until host and port have
  // been read.
  std::string_view authority;
  if (scheme == "file") {
    // "file:" URLs carry a host only in the "file://host/" form.
    if (!(slash(p) && slash(p + 1))) return std::unexpected(DomainError::NoHost);
    p += 2;
    std::size_t end = p;
    while (end < input.size() && !ends_authority(input[end], true)) ++end;
    std::string_view host_text = std::string_view(input).substr(p, end - p);
    if (host_text.empty()) return std::unexpected(DomainError::NoHost);
    // A drive letter ("C:" or "C|") is the start of a path, not a host.
    if (host_text.size() == 2 && is_alpha(host_text[0]) &&
        (host_text[1] == ':' || host_text[1] == '|')) {
      return std::unexpected(DomainError::NoHost);
    }
    auto host = parse_host(host_text, true);
    if (!host) return std::unexpected(DomainError::InvalidUrl);
    if (host->empty() || *host == "localhost") return std::unexpected(DomainError::NoHost);
    return Domain{.host = *host, .scheme = scheme, .port = std::nullopt};
  }
  if (is_special) {
    // Any number of slashes (or backslashes) may precede the authority.
    while (slash(p)) ++p;
  } else {
    if (!(p + 1 < input.size() && input[p] == '/' && input[p + 1] == '/')) {
      return std::unexpected(DomainError::NoHost);
    }
    p += 2;
  }
  std::size_t end = p;
  while (end < input.size() && !ends_authority(input[end], is_special)) ++end;
  authority = std::string_view(input).substr(p, end - p);

  // Credentials end at the last "@"; an "@" with nothing after it is no host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected(DomainError::InvalidUrl);
  }

  // Host, then an optional port after a ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // In "[::1]:8080" the colons inside the brackets are passed over, and the one at index 5
    // starts the port.
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  // Without a port, colon is npos and substr takes the whole authority.
  std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) {
    if (is_special || colon != std::string_view::npos) {
      return std::unexpected(DomainError::InvalidUrl);
    }
    return std::unexpected(DomainError::NoHost);
  }
  auto host = parse_host(host_text, is_special);
  if (!host) return std::unexpected(DomainError::InvalidUrl);

  std::optional<std::uint16_t> port;
  if (colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return std::unexpected(DomainError::InvalidUrl);
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so value is at most 65535 before the next step and at most 655359
      // after it, and cannot overflow however long the text is.
      if (value > 65535) return std::unexpected(DomainError::InvalidUrl);
    }
    // The number is compared, not its text: "0080" is 80 and vanishes for http. A colon with no
    // digits after it counts as no port.
    if (!digits.empty() && !(special && special->default_port == value)) {
      port = static_cast<std::uint16_t>(value);
    }
  }
  if (host->empty()) return std::unexpected(DomainError::NoHost);

  // scheme can be moved from because special points into the table, not into this string.
  Domain result{.host = std::move(*host), .scheme = std::move(scheme), .port = port};
  if (port) result.host += ":" + std::to_string(*port);
  return result;
}

}  // namespace platform::url
