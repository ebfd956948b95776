/*
 * Splits a request target into path and query and decodes them, and takes a bucket name off a Host
 * text. parse_target cuts at the first '?' and hands what follows to parse_query; Target::has and
 * Target::get then search the decoded pairs in arrival order. bucket_from_host works apart from
 * these, on its own lowered copy of the host.
 */
#include "emulator/target.h"

#include "platform/url/percent.h"

namespace emulator {

bool Target::has(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string_view> Target::get(std::string_view name) const {
  for (const auto& [n, v] : query)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

QueryPairs parse_query(std::string_view rest, bool plus_is_blank) {
  QueryPairs out;
  auto decode = [&](std::string_view text) {
    if (!plus_is_blank) return platform::url::percent_decode(text);
    // The blanks go in before decoding, so an escaped "%2B" still comes out as a plus.
    std::string blanks(text);
    for (auto& c : blanks)
      if (c == '+') c = ' ';
    return platform::url::percent_decode(blanks);
  };
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // "a&&b" gives two pairs, not three.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Only the first '=' divides, so "a=b=c" has the value "b=c"; "uploads" alone gets an empty
    // value, the same as "uploads=".
    out.emplace_back(decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
  return out;
}

std::optional<Target> parse_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  Target out;
  const auto q = target.find('?');
  out.raw_path = std::string(target.substr(0, q));
  out.key = platform::url::percent_decode(std::string_view(out.raw_path).substr(1));
  if (q != std::string_view::npos) out.query = parse_query(target.substr(q + 1));
  return out;
}

std::string bucket_from_host(std::string_view host_text, std::string_view domain) {
  // Host names compare without regard to ASCII case.
  std::string lowered(host_text);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view host = lowered;
  if (!host.empty() && host.front() == '[') return {};  // IPv6 literal
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos)
    host = host.substr(0, colon);
  // At least one character must remain before the dot; this also keeps the subtractions below from
  // wrapping round.
  if (domain.empty() || host.size() <= domain.size() + 1) return {};
  const auto suffix = host.substr(host.size() - domain.size());
  // For "bkt.localhost" the suffix starts at 4 and index 3 must be the dot, which leaves "bkt".
  if (suffix != domain || host[host.size() - domain.size() - 1] != '.') return {};
  return std::string(host.substr(0, host.size() - domain.size() - 1));
}

}  // namespace emulator
