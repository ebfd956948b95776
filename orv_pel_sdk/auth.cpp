/*
 * Builds the authorization value of a request in stages. The method, path, query, chosen headers
 * and payload hash are first brought into one canonical text; the hash of that text goes into a
 * string to sign, which is then signed with a key derived from the secret, date, region and
 * service. The functions share no state, and apart from the one that reads the clock their results
 * depend on their arguments alone. The date, region and service appear in the key, in the string
 * to sign and in the credential, so the three places must agree.
 */
#include "orv_pel_sdk/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/crypto/hex.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/sha256.h"
#include "platform/text/ascii.h"
#include "platform/text/trim.h"
#include "platform/text/utf8.h"
#include "platform/time/clock.h"
#include "platform/time/format.h"

namespace orv_pel_sdk::auth {

namespace {

// Expects a name already in lower case. Headers outside this set, such as Content-Type or
// User-Agent, stay out of the signature and can change without affecting it.
bool is_signed(std::string_view lowered) {
  return lowered == "host" || lowered == "x-date" || lowered == "x-security-token" ||
         lowered.starts_with("x-pel-");
}

// Splits at runs of Unicode white space and joins the pieces with one space.
std::string normalise_value(std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < value.size()) {
    const auto cp = platform::text::decode_utf8_at(value, pos);
    if (platform::text::is_unicode_whitespace(cp.value)) {
      // A space is owed only once something has been written, which drops leading white space. It
      // is paid when the next visible character arrives, which drops trailing white space: "
      // light   blue " becomes "light blue".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      // The source bytes are copied rather than the decoded character, so a malformed sequence
      // that is not white space passes through unchanged.
      out.append(value.substr(pos, cp.length));
    }
    pos += cp.length;
  }
  return out;
}

std::string_view host_of(std::string_view url) {
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

std::string canonical_query(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  // A fragment is not part of the query, so "v=1#frag=2" counts as "v=1".
  query = query.substr(0, query.find('#'));
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Doubled, leading or trailing ampersands add no empty parameter.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A name without "=" is kept with an empty value and comes out as "c=".
      pairs.emplace_back(query_decode(piece), std::string());
    } else {
      pairs.emplace_back(query_decode(piece.substr(0, eq)), query_decode(piece.substr(eq + 1)));
    }
  }
  // Sorts the decoded pairs by name and then by value, before encoding, so the order of parameters
  // in the URL does not matter: "b=2&a=1&a=0" becomes "a=0&a=1&b=2".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += uri_encode(name, true);
    out += '=';
    out += uri_encode(value, true);
  }
  return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool encode_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works on unsigned bytes, so each byte of a multi-byte character gets its own escape and the
  // shift below gives a valid index; 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (c == '/' && !encode_slash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string query_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must exist and be hexadecimal. Otherwise the "%" is copied as an ordinary
    // character, and canonical_query later writes it as "%25".
    if (c == '%' && i + 2 < text.size() &&
        platform::text::hex_digit_value(text[i + 1]) >= 0 &&
        platform::text::hex_digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(platform::text::hex_digit_value(text[i + 1]) * 16 +
                                 platform::text::hex_digit_value(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  // UTF-8 is checked in a second pass because one character may be spread over several escapes. A
  // lone "%FF" turns into U+FFFD, which encodes again as "%EF%BF%BD".
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto cp = platform::text::decode_utf8_at(bytes, pos);
    platform::text::append_utf8(out, cp.value);
    pos += cp.length;
  }
  return out;
}

// The path is expected in decoded form, since it is percent-encoded here; an existing "%20" would
// become "%2520". The URL supplies the query and, when no host header is given, the host.
CanonicalRequest canonical_request(std::string_view method, std::string_view url,
                                   std::string_view path, std::string_view timestamp,
                                   const HeaderList& headers, std::string_view payload_hash) {
  CanonicalRequest result;
  result.timestamp = std::string(timestamp);
  result.date = std::string(timestamp.substr(0, 8));

  std::vector<std::pair<std::string, std::string>> kept;
  bool has_host = false;
  bool has_date = false;
  for (const auto& [name, value] : headers) {
    std::string lowered = platform::text::to_ascii_lower(name);
    if (!is_signed(lowered)) continue;
    has_host = has_host || lowered == "host";
    has_date = has_date || lowered == "x-date";
    kept.emplace_back(std::move(lowered), normalise_value(value));
  }
  // Host and date are always signed. Values supplied by the caller win over these fallbacks, and a
  // supplied x-date is not compared with the timestamp.
  if (!has_host) kept.emplace_back("host", std::string(host_of(url)));
  if (!has_date) kept.emplace_back("x-date", std::string(timestamp));
  // Stability matters for repeated names: their values stay in the order given, and the name is
  // listed once per occurrence.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical_headers;
  for (const auto& [name, value] : kept) {
    if (!result.signed_headers.empty()) result.signed_headers += ';';
    result.signed_headers += name;
    canonical_headers += name;
    canonical_headers += ':';
    canonical_headers += value;
    canonical_headers += '\n';
  }
  const std::string uri = path.empty() ? std::string("/") : uri_encode(path, false);
  // Each header line already ends in a newline, so the one added by the format leaves an empty
  // line before the list of signed names.
  result.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, uri, canonical_query(url),
                                         canonical_headers, result.signed_headers, payload_hash);
  return result;
}

std::string string_to_sign(std::string_view timestamp, std::string_view date, std::string_view region,
                           std::string_view service, std::string_view canonical_request) {
  return fmt::format("HMAC-SHA256\n{}\n{}/{}/{}/request\n{}", timestamp, date, region, service,
                     sha256_hex(canonical_request));
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  return platform::crypto::hmac_sha256(
      key, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
}

// Each raw digest keys the next step, which ties the result to one day, region and service. The
// secret enters as it stands, without a prefix.
std::array<std::uint8_t, 32> derive_signing_key(std::string_view secret_key, std::string_view date,
                                                std::string_view region, std::string_view service) {
  const auto k_date = platform::crypto::hmac_sha256(secret_key, date);
  const auto k_region = hmac_sha256(k_date, region);
  const auto k_service = hmac_sha256(k_region, service);
  return hmac_sha256(k_service, "request");
}

std::string sha256_hex(std::string_view data) { return platform::crypto::sha256_hex(data); }

std::string sign_request(std::string_view method, std::string_view url, std::string_view path,
                         std::string_view timestamp, const HeaderList& headers,
                         std::string_view payload_hash, std::string_view access_key,
                         std::string_view secret_key, std::string_view region,
                         std::string_view service) {
  const CanonicalRequest canonical =
      canonical_request(method, url, path, timestamp, headers, payload_hash);
  const std::string to_sign = string_to_sign(canonical.timestamp, canonical.date, region, service,
                                             canonical.canonical_request);
  // Uses the date cut from the timestamp, the same one as in the string to sign and the
  // credential.
  const auto key = derive_signing_key(secret_key, canonical.date, region, service);
  const std::string signature = platform::crypto::hex_lower(hmac_sha256(key, to_sign));
  return fmt::format("HMAC-SHA256 Credential={}/{}/{}/{}/request, SignedHeaders={}, Signature={}",
                     access_key, canonical.date, region, service, canonical.signed_headers, signature);
}

std::string x_date_now() { return platform::time::format_compact(platform::time::now_utc()); }

}  // namespace orv_pel_sdk::auth
