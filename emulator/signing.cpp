/*
 * Checks a request's signature by rebuilding the text the client should have signed and comparing
 * the results. verify_signature reads the Authorization header or, without one, the query
 * parameters; either parser fills a Parsed, so the later checks are shared. Key, token, date,
 * clock and signed-header rules come before the signature is computed. Then build lays out the
 * canonical request, to_sign hashes it into the string to sign, and signing_key_signature derives
 * the expected value. On a mismatch build runs a second time with the token masked, for the
 * diagnostics sent back.
 */
#include "emulator/signing.h"

#include "platform/crypto/hex.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/sha256.h"
#include "platform/text/trim.h"
#include "platform/time/format.h"
#include "platform/url/percent.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace emulator {

namespace {

constexpr std::string_view kAlgorithm = "KIV4-HMAC-SHA256";
constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string lower(std::string_view s) { return platform::http::to_lower(s); }

AuthFailure failure(std::string code, std::string message, std::string ec) {
  AuthFailure f;
  f.code = std::move(code);
  f.message = std::move(message);
  f.ec = std::move(ec);
  return f;
}

// The value of the last header of that name: the signer keeps the last
// entry of a lower-cased name.
std::string_view header_value(const platform::http::Headers& headers, std::string_view name) {
  // An absent header and an empty one both come out as an empty view, so callers cannot tell them
  // apart. The view points into `headers` and lasts no longer than they do.
  std::string_view out;
  for (const auto& [n, v] : headers)
    if (platform::http::iequals(n, name)) out = v;
  return out;
}

struct Credential {
  std::string access_key;
  std::string date;
  std::string region;
};

// Takes exactly five parts, such as "AK/20240102/r/kiv/request"; a slash inside the access key
// makes a sixth and fails. The date is checked for its length alone here; verify_signature later
// compares it with the request time.
std::optional<Credential> parse_credential(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (parts.size() != 5 || parts[3] != "kiv" || parts[4] != "request" || parts[0].empty() ||
      parts[1].size() != 8)
    return std::nullopt;
  return Credential{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

// A closing ';' adds no empty name ("host;" gives one entry), but a leading or doubled one does.
std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto semi = list.find(';');
    out.emplace_back(list.substr(0, semi));
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return out;
}

// Parses "UTC time" of the form 20240102T030405Z.
std::optional<platform::time::UtcTime> parse_compact(std::string_view t) {
  if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return std::nullopt;
  // from_chars stops at the first character that is no digit, so the pointer check is what refuses
  // a field such as "3a".
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    auto r = std::from_chars(t.data() + at, t.data() + at + len, out);
    return r.ec == std::errc{} && r.ptr == t.data() + at + len;
  };
  int y, mo, d, h, mi, s;
  if (!num(0, 4, y) || !num(4, 2, mo) || !num(6, 2, d) || !num(9, 2, h) || !num(11, 2, mi) ||
      !num(13, 2, s))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // Second 60 is let through for a leap second and rolls over: 23:59:60 becomes 00:00:00 of the
  // next day. ymd.ok() refuses dates like 30 February before the conversion to sys_days.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

struct Canonical {
  std::string request;
  std::string string_to_sign;
};

// Header lines follow the order of `signed_names`, while `signed_list` is copied as sent, so both
// must come from the same text. A signed header that the request lacks still adds its line, with
// an empty value. The blank line after the headers comes from the last header's line end plus one
// more. `mask_token` is for text shown to the client: a masked request has another hash and cannot
// serve for checking.
Canonical build(std::string_view method, const Target& target, const std::string& query,
                const platform::http::Headers& headers,
                const std::vector<std::string>& signed_names, std::string_view signed_list,
                std::string_view payload_hash, bool mask_token) {
  std::string req;
  req.append(method).append("\n");
  req.append(canonical_path(target.key)).append("\n");
  req.append(query).append("\n");
  for (const auto& name : signed_names) {
    auto value = platform::text::trim_whitespace(header_value(headers, name));
    req.append(name).append(":");
    if (mask_token && name == "x-kiv-security-token")
      req.append("****");
    else
      req.append(value);
    req.append("\n");
  }
  req.append("\n").append(signed_list).append("\n").append(payload_hash);
  Canonical c;
  c.request = std::move(req);
  return c;
}

std::string to_sign(std::string_view request_time, std::string_view scope,
                    std::string_view canonical_request) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, request_time, scope,
                     platform::crypto::sha256_hex(canonical_request));
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the duration does not tell how
// much of a guess was right. It takes one length for both sides, hence the size comparison first.
bool equal_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Parsed {
  Credential credential;
  std::string signed_list;
  std::string signature;
  std::string request_time;
  std::string token;  // as sent
  std::string payload_hash;
  std::string query;
  bool presigned = false;
};

std::expected<Parsed, AuthFailure> parse_header_form(const SignatureInput& in,
                                                     std::string_view auth) {
  // The algorithm name must be followed by a blank; the size test comes before the index so that
  // the index stays inside the text.
  if (!auth.starts_with(kAlgorithm) || auth.size() == kAlgorithm.size() ||
      auth[kAlgorithm.size()] != ' ')
    return std::unexpected(
        failure("AccessDenied", "unsupported authorization type", "0003-00000001"));
  std::string_view rest = auth.substr(kAlgorithm.size());
  Parsed p;
  std::string credential;
  bool has_c = false, has_h = false, has_s = false;
  // Items may come in any order, and a repeated name keeps its last value. A value starts after
  // the first '=', so it may hold more of them. Pieces without '=' and unknown names are passed
  // over; the flags then show what is missing, and an empty value counts as present.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    auto item = platform::text::trim_chars(rest.substr(0, comma), " ");
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = item.substr(0, eq);
    const auto value = item.substr(eq + 1);
    if (name == "Credential") credential = value, has_c = true;
    if (name == "SignedHeaders") p.signed_list = value, has_h = true;
    if (name == "Signature") p.signature = value, has_s = true;
  }
  if (!has_c || !has_h || !has_s)
    return std::unexpected(
        failure("AccessDenied", "malformed authorization header", "0003-00000001"));
  auto cred = parse_credential(credential);
  if (!cred)
    return std::unexpected(failure("AccessDenied", "malformed credential", "0003-00000001"));
  p.credential = std::move(*cred);
  p.request_time = std::string(header_value(*in.headers, "x-kiv-date"));
  if (p.request_time.empty())
    return std::unexpected(failure("AccessDenied", "missing x-kiv-date header", "0003-00000001"));
  p.token = std::string(header_value(*in.headers, "x-kiv-security-token"));
  p.payload_hash = std::string(kEmptyHash);
  p.query = canonical_query(in.target->query);
  return p;
}

std::expected<Parsed, AuthFailure> parse_query_form(const SignatureInput& in) {
  const Target& t = *in.target;
  auto alg = t.get("X-Kiv-Algorithm");
  auto cred = t.get("X-Kiv-Credential");
  auto date = t.get("X-Kiv-Date");
  auto expires = t.get("X-Kiv-Expires");
  auto list = t.get("X-Kiv-SignedHeaders");
  auto sig = t.get("X-Kiv-Signature");
  if (!alg || *alg != kAlgorithm || !cred || !date || !expires || !list || !sig)
    return std::unexpected(failure("AuthorizationQueryParametersError",
                                   "missing or invalid pre-signed query parameters",
                                   "0003-00000002"));
  auto c = parse_credential(*cred);
  if (!c)
    return std::unexpected(
        failure("AuthorizationQueryParametersError", "malformed credential", "0003-00000002"));
  std::int64_t seconds = 0;
  auto r = std::from_chars(expires->data(), expires->data() + expires->size(), seconds);
  const auto when = parse_compact(*date);
  // The whole expiry text must be a number of at least 1; "60s" stops before its end and fails.
  if (r.ec != std::errc{} || r.ptr != expires->data() + expires->size() || seconds < 1 || !when)
    return std::unexpected(failure("AuthorizationQueryParametersError",
                                   "invalid X-Kiv-Date or X-Kiv-Expires", "0003-00000002"));
  // Expiry is decided before the key lookup and the signature, so an old link reports this even
  // when its signature is wrong too. A link dated 20240102T030000Z with 60 seconds still passes at
  // 03:01:00 and fails after it.
  if (in.now > *when + std::chrono::seconds(seconds))
    return std::unexpected(failure("AccessDenied", "request has expired", "0003-00000003"));
  Parsed p;
  p.presigned = true;
  p.credential = std::move(*c);
  p.signed_list = std::string(*list);
  p.signature = std::string(*sig);
  p.request_time = std::string(*date);
  p.token = std::string(t.get("X-Kiv-Security-Token").value_or(""));
  // A signature cannot cover itself, so it is left out; the other parameters, token and expiry
  // among them, stay in the signed text.
  p.query = canonical_query(t.query, "X-Kiv-Signature");
  p.payload_hash = "UNSIGNED-PAYLOAD";
  return p;
}

}  // namespace

// Sorts pointers into `pairs` instead of copying the texts. Names are compared decoded, before
// encoding, and the stable sort keeps repeated names in arrival order: "b=2&a=1&b=1" gives
// "a=1&b=2&b=1".
std::string canonical_query(const QueryPairs& pairs, std::string_view skip_name) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& p : pairs)
    if (skip_name.empty() || p.first != skip_name) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    // Each pair writes at least its '=', so `out` is empty only before the first one.
    if (!out.empty()) out.push_back('&');
    platform::url::append_percent_encoded(out, p->first, platform::url::kUnreserved);
    out.push_back('=');
    platform::url::append_percent_encoded(out, p->second, platform::url::kUnreserved);
  }
  return out;
}

// Encodes the decoded key afresh, so the result does not depend on how the client escaped it: the
// targets "/a%2Fb" and "/a/b" both give "/a/b".
std::string canonical_path(std::string_view key) {
  return "/" + platform::url::percent_encode(key, platform::url::kUnreservedAndSlash);
}

// The raw digest of each HMAC, not its hex text, is the key of the next: the secret over the date,
// then region, "kiv", "request" and last the string to sign. Date and region must equal those in
// the signed scope. The result is 64 lower-case hex digits, so a signature sent in upper case does
// not match.
std::string signing_key_signature(std::string_view secret, std::string_view date,
                                  std::string_view region, std::string_view string_to_sign) {
  auto as_view = [](const auto& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  const auto k1 = platform::crypto::hmac_sha256(secret, date);
  const auto k2 = platform::crypto::hmac_sha256(as_view(k1), region);
  const auto k3 = platform::crypto::hmac_sha256(as_view(k2), "kiv");
  const auto k4 = platform::crypto::hmac_sha256(as_view(k3), "request");
  const auto sig = platform::crypto::hmac_sha256(as_view(k4), string_to_sign);
  return platform::crypto::hex_lower(std::span<const std::uint8_t>(sig.data(), sig.size()));
}

std::expected<AuthOk, AuthFailure> verify_signature(const SignatureInput& in,
                                                    const AccessKeyTable& keys) {
  const auto auth = header_value(*in.headers, "authorization");
  std::expected<Parsed, AuthFailure> parsed = std::unexpected(AuthFailure{});
  // An Authorization header wins over query parameters. Either of the two query names is enough to
  // choose the query form, so a half-filled link is refused there instead of passing as anonymous.
  if (!auth.empty())
    parsed = parse_header_form(in, auth);
  else if (in.target->has("X-Kiv-Signature") || in.target->has("X-Kiv-Credential"))
    parsed = parse_query_form(in);
  else
    return AuthOk{.anonymous = true};
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Parsed& p = *parsed;

  const auto key = keys.find(p.credential.access_key);
  if (key == keys.end())
    return std::unexpected(failure(
        "InvalidAccessKeyId", "the access key id does not exist in our records", "0003-00000004"));
  if (!key->second.security_token.empty() &&
      !equal_constant_time(p.token, key->second.security_token))
    return std::unexpected(
        failure("InvalidToken", "the security token is missing or invalid", "0003-00000005"));
  // The signing key is derived from the credential's date, so that date must be the day of the
  // request time. In the header form with max_skew_seconds at 0, the time text is not parsed
  // beyond this.
  if (p.request_time.size() < 8 || p.request_time.substr(0, 8) != p.credential.date)
    return std::unexpected(failure(
        "AccessDenied", "the credential date does not match the request time", "0003-00000001"));
  if (!p.presigned && in.max_skew_seconds > 0) {
    const auto when = parse_compact(p.request_time);
    const auto skew = std::chrono::seconds(in.max_skew_seconds);
    // The window reaches both ways and includes its ends: with 900 seconds and a clock at
    // 03:00:00, times from 02:45:00 to 03:15:00 pass. A time that does not parse is refused as
    // well.
    if (!when || *when > in.now + skew || *when + skew < in.now)
      return std::unexpected(failure("RequestTimeTooSkewed",
                                     "the difference between the request time and the "
                                     "server's time is too large",
                                     "0003-00000006"));
  }
  const auto names = split_list(p.signed_list);
  const bool has_host = std::find(names.begin(), names.end(), "host") != names.end();
  // build writes the headers in the order of this list, so the client must send it sorted and in
  // lower case. Requiring "host" ties the signature to the host that was addressed.
  if (!has_host || !std::is_sorted(names.begin(), names.end()) ||
      std::any_of(names.begin(), names.end(), [](const std::string& n) { return n != lower(n); }))
    return std::unexpected(failure("AccessDenied", "invalid signed headers", "0003-00000001"));
  if (!p.presigned) {
    // In the header form the date and token travel outside the canonical query, so they must be
    // among the signed headers. A link has both in its query, which the signature already covers.
    if (std::find(names.begin(), names.end(), "x-kiv-date") == names.end() ||
        (!p.token.empty() &&
         std::find(names.begin(), names.end(), "x-kiv-security-token") == names.end()))
      return std::unexpected(failure("AccessDenied", "invalid signed headers", "0003-00000001"));
  } else if (std::find(names.begin(), names.end(), "x-kiv-content-sha256") != names.end()) {
    const auto v =
        platform::text::trim_whitespace(header_value(*in.headers, "x-kiv-content-sha256"));
    // An absent or blank header leaves "UNSIGNED-PAYLOAD" in place.
    if (!v.empty()) p.payload_hash = std::string(v);
  }
  const std::string scope =
      fmt::format("{}/{}/kiv/request", p.credential.date, p.credential.region);
  auto canonical = build(in.method, *in.target, p.query, *in.headers, names, p.signed_list,
                         p.payload_hash, false);
  const std::string sts = to_sign(p.request_time, scope, canonical.request);
  const std::string expected =
      signing_key_signature(key->second.secret_key, p.credential.date, p.credential.region, sts);
  if (!equal_constant_time(expected, p.signature)) {
    auto f = failure("SignatureDoesNotMatch",
                     "the request signature we calculated does not match the signature you "
                     "provided",
                     "0003-00000007");
    std::string shown_query = p.query;
    // A link carries its token in the query, so the query shown is rebuilt from a masked copy. In
    // the header form the token sits in a header line, which build masks.
    if (p.presigned && !p.token.empty()) {
      QueryPairs masked = in.target->query;
      for (auto& [name, value] : masked)
        if (name == "X-Kiv-Security-Token") value = "****";
      shown_query = canonical_query(masked, "X-Kiv-Signature");
    }
    f.canonical_request = build(in.method, *in.target, shown_query, *in.headers, names,
                                p.signed_list, p.payload_hash, true)
                              .request;
    // This holds the hash of the unmasked request, so when a token was masked, the canonical
    // request shown does not hash to it.
    f.string_to_sign = sts;
    f.signature_provided = p.signature;
    return std::unexpected(std::move(f));
  }
  return AuthOk{.anonymous = false, .access_key = p.credential.access_key};
}

}  // namespace emulator
