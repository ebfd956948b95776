/*
 * Decides whether a caller is who it claims to be, by two independent routes. verify_signature
 * parses the authorization header, rebuilds the canonical request from what arrived, signs it with
 * the expected secret and compares, returning the reason at the first check that fails; it keeps
 * no state. TokenBook holds access tokens with their expiry, and unused refresh tokens, behind one
 * mutex that each of its methods takes for its whole run.
 */
#include "emulator/pel/verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/crypto/hex.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/sha256.h"
#include "platform/time/clock.h"
#include "platform/time/format.h"
#include "platform/url/percent.h"

namespace pel_emulator {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is defined for unsigned char values and EOF, so a negative char has to be cast first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// "a b/c" gives "a%20b/c" with keep_slash, as paths need, and "a%20b%2Fc" without it, as query
// names and values need.
std::string escape(std::string_view text, bool keep_slash) {
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Form decoding of one query piece: "+" is a space, "%XX" a byte.
std::string unescape_query(std::string_view text) {
  std::string spaced(text);
  // Must come before percent decoding, or an escaped plus would turn into a space: "a+b%2Bc" has
  // to give "a b+c".
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return platform::url::percent_decode(spaced);
}

// Runs of ASCII white space become one space; the ends are trimmed.
std::string squeeze(std::string_view value) {
  std::string out;
  bool gap = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // Stays false until something is written, which drops leading space; a trailing gap is
      // dropped because no character follows to write it.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

struct Parsed {
  std::string access_key, date, region, service, signed_headers, signature;
};

std::optional<Parsed> parse_authorization(std::string_view value) {
  constexpr std::string_view kAlgo = "HMAC-SHA256 ";
  if (!value.starts_with(kAlgo)) return std::nullopt;
  value.remove_prefix(kAlgo.size());
  Parsed p;
  std::string credential;
  while (!value.empty()) {
    // Fields are split at a comma plus a space. Unknown names are passed over, a repeated name
    // keeps its last value, and a field without "=" rejects the header.
    const auto comma = value.find(", ");
    std::string_view part = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 2);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto name = part.substr(0, eq);
    const auto v = part.substr(eq + 1);
    if (name == "Credential") credential = v;
    else if (name == "SignedHeaders") p.signed_headers = v;
    else if (name == "Signature") p.signature = v;
  }
  std::vector<std::string> scope;
  std::size_t start = 0;
  while (true) {
    const auto slash = credential.find('/', start);
    // On the last piece slash is npos, and npos - start still reaches past the end, so substr
    // takes what is left.
    scope.push_back(credential.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The scope is key/day/region/service/request. A header without Credential yields one empty
  // piece and fails here too.
  if (scope.size() != 5 || scope[4] != "request") return std::nullopt;
  p.access_key = scope[0];
  p.date = scope[1];
  p.region = scope[2];
  p.service = scope[3];
  return p;
}

}  // namespace

std::string verify_signature(const SignedRequest& request, std::string_view access_key,
                             std::string_view secret_key, std::string_view region,
                             std::chrono::seconds allowed_skew, std::chrono::seconds clock_offset) {
  const auto auth = platform::http::find_header(*request.headers, "authorization");
  if (!auth) return "missing authorization";
  const auto parsed = parse_authorization(*auth);
  if (!parsed) return "malformed authorization";
  if (parsed->access_key != access_key) return "unknown access key";
  if (parsed->region != region || parsed->service != "kiv") return "wrong credential scope";
  const auto x_date = platform::http::find_header(*request.headers, "x-date");
  if (!x_date) return "missing x-date";
  // The signing key is derived from the scope's day, so the timestamp must begin with the same
  // eight characters.
  if (x_date->substr(0, 8) != parsed->date) return "x-date outside the credential scope";
  // The offset moves the emulator's idea of now, which lets a caller be made to look early or late
  // without changing the system clock.
  const auto now = platform::time::now_utc() + clock_offset;
  const auto ahead = std::chrono::floor<std::chrono::seconds>(now + allowed_skew);
  const auto behind = std::chrono::floor<std::chrono::seconds>(now - allowed_skew);
  // Compares text, which follows time order only while both sides share one fixed-width layout.
  // Both limits are accepted: at 12:00:00 with a skew of 900 seconds, 11:45:00 to 12:15:00 passes.
  if (*x_date > platform::time::format_compact(ahead) || *x_date < platform::time::format_compact(behind)) {
    return "request time too skewed";
  }

  // Path: decoded, then escaped the one canonical way.
  std::string_view target = request.raw_target;
  const auto q = target.find('?');
  // Without a query q is npos, and substr then takes the whole target.
  const std::string path = platform::url::percent_decode(target.substr(0, q));
  std::vector<std::pair<std::string, std::string>> query;
  if (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const auto piece = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (piece.empty()) continue;
      const auto eq = piece.find('=');
      query.emplace_back(unescape_query(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : unescape_query(piece.substr(eq + 1)));
    }
  }
  // Sorts the decoded pairs, by name and then by value, before they are escaped again, so the
  // order in the request does not matter. "b&&a=1" becomes "a=1&b=": empty pieces are gone and a
  // bare name gets an "=".
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += escape(k, false) + "=" + escape(v, false);
  }

  // The headers the client says it signed, in its order, must be present.
  std::vector<std::pair<std::string, std::string>> signed_list;
  for (const auto& [name, value] : *request.headers) {
    const std::string n = lower(name);
    if (n == "host" || n == "x-date" || n == "x-security-token" || n.starts_with("x-pel-")) {
      signed_list.emplace_back(n, squeeze(value));
    }
  }
  // Stable, so repeated headers of one name keep their order of arrival, which matters because
  // their values are signed.
  std::stable_sort(signed_list.begin(), signed_list.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string names, lines;
  for (const auto& [n, v] : signed_list) {
    names += (names.empty() ? "" : ";") + n;
    lines += n + ":" + v + "\n";
  }
  // Tests for equality, not for a subset: a selected header sent but not listed fails, and so does
  // a listed one that did not arrive. The list must be lowercase, sorted and joined with ";".
  if (names != parsed->signed_headers) return "signed headers differ: " + parsed->signed_headers;
  // Each header line already ends in a newline, so the one in the format leaves a blank line
  // before the names. The fixed payload text means the body is not covered by the signature.
  const std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method,
                                            path.empty() ? "/" : escape(path, true), canonical_query, lines,
                                            names, platform::crypto::sha256_hex(std::string_view("UNSIGNED-PAYLOAD")));
  const std::string to_sign =
      fmt::format("HMAC-SHA256\n{}\n{}/{}/kiv/request\n{}", *x_date, parsed->date, region,
                  platform::crypto::sha256_hex(canonical));
  // Each result is the key of the next step: secret over day, then region, "kiv" and "request".
  // The last one signs to_sign, so a key is good for one day and region.
  auto key = platform::crypto::hmac_sha256(secret_key, parsed->date);
  for (std::string_view step : {region, std::string_view("kiv"), std::string_view("request")}) {
    key = platform::crypto::hmac_sha256(
        key, std::span(reinterpret_cast<const std::uint8_t*>(step.data()), step.size()));
  }
  const auto mac = platform::crypto::hmac_sha256(
      key, std::span(reinterpret_cast<const std::uint8_t*>(to_sign.data()), to_sign.size()));
  if (platform::crypto::hex_lower(mac) != parsed->signature) return "signature mismatch";
  return {};
}

void TokenBook::seed(std::string access_token, std::string refresh_token, std::uint64_t expires_in) {
  std::lock_guard lock(mutex_);
  // An empty access token registers the refresh token alone. An expires_in of 0 gives a token that
  // is known but already expired.
  if (!access_token.empty()) access_[access_token] = Clock::now() + std::chrono::seconds(expires_in);
  refresh_.insert(std::move(refresh_token));
}

std::optional<IssuedToken> TokenBook::refresh(std::string_view refresh_token) {
  std::lock_guard lock(mutex_);
  auto it = refresh_.find(refresh_token);
  if (it == refresh_.end()) return std::nullopt;
  // Erased under the same lock as the lookup, so of two callers with one refresh token just one
  // gets a pair. The earlier access token is left to run out by itself.
  refresh_.erase(it);
  IssuedToken t;
  const auto n = next_++;
  t.access_token = fmt::format("at-{}", n);
  t.refresh_token = fmt::format("rt-{}", n);
  t.expires_in = lifetime_;
  access_[t.access_token] = Clock::now() + std::chrono::seconds(lifetime_);
  refresh_.insert(t.refresh_token);
  return t;
}

void TokenBook::revoke(std::string_view access_token) {
  std::lock_guard lock(mutex_);
  // Removing the entry makes check answer "unknown" from now on, not "expired".
  if (auto it = access_.find(access_token); it != access_.end()) access_.erase(it);
}

std::string TokenBook::check(std::string_view access_token) const {
  std::lock_guard lock(mutex_);
  auto it = access_.find(access_token);
  if (it == access_.end()) return "unknown";
  // Expired entries stay in the map, which is how they are told from unknown ones. A token is
  // already expired at the exact moment of its expiry.
  return Clock::now() < it->second ? "" : "expired";
}

void TokenBook::set_lifetime(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  // Applies to pairs issued by later refreshes; tokens already issued keep their expiry.
  lifetime_ = seconds;
}

std::uint64_t TokenBook::token_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// refresh leaves this counter alone, so a call counts when the caller reports it here.
void TokenBook::count_call() {
  std::lock_guard lock(mutex_);
  ++calls_;
}

}  // namespace pel_emulator
