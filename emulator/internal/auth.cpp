/*
 * Decides whether a request is let in, and under which key or subject. authenticate picks one path
 * from the headers present: an identity token, a signed request, a bare access key, or no
 * credentials. On the signed path the header is parsed first, because its expiration is part of
 * the text rebuilt from the request; that text is signed again with the stored secret and the two
 * signatures are compared. Failures come back as values with a status, a code and a message. The
 * state shared between calls is the key table, which guards itself with a mutex.
 */
#include "emulator/internal/auth.h"

#include "platform/crypto/base64.h"
#include "platform/crypto/hmac.h"
#include "platform/json/value.h"

#include <algorithm>
#include <charconv>

namespace emulator::internal {

namespace http = platform::http;

// A pair put under an existing access key replaces the old one, so later lookups see only the new
// secret and token.
void KeyTable::put(const std::string& access_key, KeyPair pair) {
  std::lock_guard lock(mutex_);
  keys_[access_key] = std::move(pair);
}

// Returns a copy made under the lock, so the caller can go on using the pair while another thread
// replaces it.
std::optional<KeyPair> KeyTable::find(std::string_view access_key) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(access_key);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The trailing space is part of the prefix; the error text below cuts it off by taking the first
// 15 characters.
constexpr std::string_view kScheme = "KIV-HMAC-SHA256 ";

// Expects a name already in lower case. Other headers stay outside the signature, so a change to
// Content-Type does not alter the text.
bool is_signed_header(std::string_view lower_name) {
  return lower_name == "range" || lower_name == "x-kiv-copy-source" ||
         lower_name == "x-kiv-copy-destination";
}

// Names are compared exactly, case included. Pairs named here are left out of the signed text, and
// every other pair goes in.
bool is_unsigned_query(std::string_view name) {
  for (const auto n : {"timeout", "kiv-algorithm", "kiv-expiration", "kiv-signature",
                       "kiv-signname", "kiv-credential"})
    if (name == n) return true;
  return false;
}

// A missing header and an empty one both give an empty string; callers that must tell them apart
// use find_header.
std::string header_value(const http::Headers& headers, std::string_view name) {
  return std::string(http::find_header(headers, name).value_or(""));
}

// Builds the 403 answers; the 400 and 401 ones are spelled out where they arise. The default ec
// serves refusals without a more specific one.
AuthFailure denied(std::string code, std::string message, std::string ec = "0003-00000001") {
  return AuthFailure{403, std::move(code), std::move(message), std::move(ec)};
}

}  // namespace

// Parts may come in any order. A repeated or unknown part falls through to the last branch and is
// refused, so no value can silently overwrite an earlier one.
std::expected<SignatureHeader, std::string> parse_signature_header(std::string_view value) {
  if (!value.starts_with(kScheme)) return std::unexpected("the signature scheme is not " + std::string(kScheme.substr(0, 15)));
  value.remove_prefix(kScheme.size());
  SignatureHeader out;
  bool has_expiration = false, has_signame = false, has_signature = false;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto part = value.substr(0, comma);
    // Without a further comma the rest becomes empty, which ends the loop after this part.
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) return std::unexpected("a signature part without '='");
    const auto name = part.substr(0, eq);
    const auto text = part.substr(eq + 1);
    if (name == "expiration" && !has_expiration) {
      auto r = std::from_chars(text.data(), text.data() + text.size(), out.expiration);
      // The end pointer must reach the end of the text, so "12x" is refused although its digits
      // parse; a number too large for 64 bits is refused through the error code.
      if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size())
        return std::unexpected("the expiration is not a number");
      has_expiration = true;
    } else if (name == "signame" && !has_signame) {
      out.signame = std::string(text);
      has_signame = true;
    } else if (name == "signature" && !has_signature) {
      out.signature = std::string(text);
      has_signature = true;
    } else if (name == "credentials" && out.access_key.empty()) {
      // access key / date / region / "kiv" / "sig_request"
      std::vector<std::string_view> pieces;
      for (std::size_t from = 0;;) {
        const auto slash = text.find('/', from);
        // When no slash is left, the count is far larger than the rest, and substr clamps it to
        // the end. "AK/20250615/r1/kiv/sig_request" gives five pieces.
        pieces.push_back(text.substr(from, slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
      }
      // The region, piece 2, may be empty, since clients may sign with no region. The access key
      // may not be: an empty one means elsewhere that there was no credentials part.
      if (pieces.size() != 5 || pieces[0].empty() || pieces[3] != "kiv" ||
          pieces[4] != "sig_request" || pieces[1].size() != 8 ||
          !std::all_of(pieces[1].begin(), pieces[1].end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected("malformed credentials");
      out.access_key = std::string(pieces[0]);
      out.date = std::string(pieces[1]);
      out.region = std::string(pieces[2]);
    } else {
      return std::unexpected("unexpected signature part " + std::string(name));
    }
  }
  // Credentials are optional here, because the access key can also come from a header of its own.
  if (!has_expiration || !has_signame || !has_signature)
    return std::unexpected("the signature lacks expiration, signame or signature");
  return out;
}

// Must build the client's text byte for byte, as any difference changes the signature. A PUT of
// key "k" in bucket "bk" without signed pairs or headers gives "PUT\n/bk/k\n\n" and then the
// expiration.
std::string request_string_to_sign(std::string_view method, std::string_view bucket,
                                   std::string_view key, const QueryPairs& query,
                                   const http::Headers& headers, std::int64_t expiration) {
  std::string text;
  text.append(method).push_back('\n');
  text.append("/").append(bucket);
  if (!key.empty()) text.append("/").append(key);
  text.push_back('\n');
  QueryPairs pairs;
  for (const auto& p : query)
    if (!is_unsigned_query(p.first)) pairs.push_back(p);
  // The stable sort keeps pairs of equal name in the order they were sent.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Without signed pairs the whole query line is missing, its line feed included. A pair with an
  // empty value keeps its "=", as in "copyobject=".
  if (!pairs.empty()) {
    for (std::size_t i = 0; i < pairs.size(); ++i)
      text.append(i ? "&" : "").append(pairs[i].first).append("=").append(pairs[i].second);
    text.push_back('\n');
  }
  std::vector<std::pair<std::string, std::string>> signed_headers;
  for (const auto& [name, value] : headers) {
    // Names are lowered before both the test and the sort, so the spelling a client sent does not
    // matter; the value is taken unchanged.
    auto lower = http::to_lower(name);
    if (is_signed_header(lower)) signed_headers.emplace_back(std::move(lower), value);
  }
  std::stable_sort(signed_headers.begin(), signed_headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : signed_headers) text.append(name).append(":").append(value).push_back('\n');
  text.push_back('\n');  // the empty payload
  text.append(std::to_string(expiration));
  return text;
}

std::string copy_string_to_sign(std::string_view method, std::string_view copy_source,
                                std::int64_t expiration) {
  std::string text;
  text.append(method).append("\n").append(copy_source).append("\n\n");
  text.append(std::to_string(expiration));
  return text;
}

// The 32 bytes of the MAC make 43 Base64 characters, of which the first 30 are kept.
std::string signature_of(std::string_view secret_key, std::string_view string_to_sign) {
  const auto mac = platform::crypto::hmac_sha256(secret_key, string_to_sign);
  return platform::crypto::base64url_encode_nopad(std::span<const std::uint8_t>(mac.data(), mac.size()))
      .substr(0, 30);
}

// Each of the three parts must decode, but only the first two are read as JSON.
std::expected<TokenClaims, std::string> read_identity_token(std::string_view token) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const auto dot = token.find('.', from);
    parts.push_back(token.substr(from, dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.size() != 3) return std::unexpected("the token does not have three parts");
  std::vector<std::string> decoded;
  for (const auto part : parts) {
    if (part.empty()) return std::unexpected("the token has an empty part");
    auto bytes = platform::crypto::base64url_decode_nopad(part);
    if (!bytes) return std::unexpected("a token part is not base64url");
    decoded.emplace_back(bytes->begin(), bytes->end());
  }
  auto header = platform::json::parse(decoded[0]);
  if (!header || !header->as_object()) return std::unexpected("the token header is not a JSON object");
  const auto* alg = header->find("alg");
  if (!alg || !alg->as_string()) return std::unexpected("the token header has no \"alg\"");
  auto payload = platform::json::parse(decoded[1]);
  if (!payload) return std::unexpected("the token payload is not JSON");
  // Both pointers lead into payload, which has to outlive their use below.
  const platform::json::Value* exp = nullptr;
  const platform::json::Value* sub = nullptr;
  if (payload->as_object()) {
    exp = payload->find("exp");
    // Claims may also come as a two-element array with the expiry first and the subject second.
    sub = payload->find("sub");
  } else if (const auto* a = payload->as_array(); a && a->size() == 2) {
    exp = &(*a)[0];
    sub = &(*a)[1];
  }
  if (!exp || !sub) return std::unexpected("the token lacks \"exp\" or \"sub\"");
  // A quoted number is a string and is refused here. The upper bound keeps the cast to a signed
  // value below from changing the number.
  const auto* e = std::get_if<std::uint64_t>(&exp->data);
  if (!e || *e > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected("the token's \"exp\" is not a whole number of seconds");
  const auto* s = sub->as_string();
  if (!s || !s->starts_with("spiffe://"))
    return std::unexpected("the token's subject is not a SPIFFE identifier");
  return TokenClaims{*s, static_cast<std::int64_t>(*e)};
}

namespace {

// Checks one signature over text and returns the key's security token, which the caller can
// compare with the request. Used for the request's signature and again for the copy source's.
std::expected<std::string, AuthFailure> check_signature(const SignatureHeader& sig,
                                                        std::string_view access_key,
                                                        const std::string& text,
                                                        const KeyTable& keys,
                                                        const AuthPolicy& policy,
                                                        std::int64_t now) {
  if (access_key.empty())
    return std::unexpected(denied("InvalidAccessKeyId", "the request names no access key"));
  auto pair = keys.find(access_key);
  if (!pair) return std::unexpected(denied("InvalidAccessKeyId", "unknown access key"));
  // Both fields are empty only when the header had no credentials part, and then there is no
  // region to compare. Credentials with an empty region are still compared, and pass only if the
  // policy's region is empty too.
  if (!sig.region.empty() || !sig.access_key.empty())
    if (sig.region != policy.region)
      return std::unexpected(denied("InvalidRegion", "the credentials name another region"));
  // The signature still holds during its expiration second. This test comes before the comparison,
  // so an expired signature is reported as expired even if it does not match either.
  if (now > sig.expiration)
    return std::unexpected(denied("SignatureExpired", "the signature has expired", "0003-00000002"));
  if (signature_of(pair->secret_key, text) != sig.signature)
    return std::unexpected(denied("SignatureDoesNotMatch",
                                  "the request signature does not match", "0003-00000003"));
  return pair->security_token;
}

}  // namespace

// The first kind of credentials found decides the outcome: a bad token or signature is refused and
// never falls back to a weaker kind. query and headers in the request must not be null.
std::expected<AuthOk, AuthFailure> authenticate(const RequestView& request, const KeyTable& keys,
                                                const AuthPolicy& policy) {
  const auto& headers = *request.headers;
  const auto now = std::chrono::floor<std::chrono::seconds>(request.now).time_since_epoch().count();
  if (auto token = http::find_header(headers, "x-kiv-jortoken-with-acp")) {
    auto claims = read_identity_token(*token);
    if (!claims) return std::unexpected(AuthFailure{401, "InvalidToken", claims.error(), "0003-00000010"});
    // Unlike a signature, a token is already refused in the second its expiry names.
    if (now >= claims->expiry)
      return std::unexpected(AuthFailure{401, "TokenExpired", "the identity token has expired", "0003-00000011"});
    if (!policy.token_subjects.empty() && !policy.token_subjects.contains(claims->subject))
      return std::unexpected(denied("AccessDenied", "the token's subject has no access"));
    return AuthOk{AuthKind::IdentityToken, {}, claims->subject};
  }
  const auto access_header = header_value(headers, "x-kiv-access");
  if (auto value = http::find_header(headers, "x-kiv-signature")) {
    auto sig = parse_signature_header(*value);
    if (!sig) return std::unexpected(AuthFailure{400, "InvalidSignature", sig.error(), "0003-00000004"});
    // The key in the credentials goes first, and the header serves when there are none. If both
    // are given they must agree.
    const std::string access_key = !sig->access_key.empty() ? sig->access_key : access_header;
    if (!sig->access_key.empty() && !access_header.empty() && access_header != sig->access_key)
      return std::unexpected(denied("InvalidAccessKeyId", "X-Kiv-Access differs from the credentials"));
    const auto text = request_string_to_sign(request.method, request.bucket, request.key,
                                             *request.query, headers, sig->expiration);
    auto token = check_signature(*sig, access_key, text, keys, policy, now);
    if (!token) return std::unexpected(token.error());
    // A key without a security token expects the header to be absent or empty; sending one anyway
    // is refused.
    if (header_value(headers, "x-kiv-security-token") != *token)
      return std::unexpected(denied("InvalidSecurityToken", "the security token does not match"));
    // A copy needs a second signature, checked only after the request's own has passed.
    if (auto copy_source = http::find_header(headers, "x-kiv-copy-source")) {
      auto copy_value = http::find_header(headers, "x-kiv-copy-signature");
      if (!copy_value)
        return std::unexpected(denied("AccessDenied", "a signed copy needs X-Kiv-Copy-Signature"));
      auto copy_sig = parse_signature_header(*copy_value);
      if (!copy_sig)
        return std::unexpected(AuthFailure{400, "InvalidSignature", copy_sig.error(), "0003-00000004"});
      // The copy's key: its credentials part, else "X-Kiv-Copy-Access", else the request's.
      std::string copy_key = copy_sig->access_key;
      if (copy_key.empty()) copy_key = header_value(headers, "x-kiv-copy-access");
      if (copy_key.empty()) copy_key = access_key;
      auto ok = check_signature(*copy_sig, copy_key,
                                copy_string_to_sign(request.method, *copy_source, copy_sig->expiration),
                                keys, policy, now);
      if (!ok) return std::unexpected(ok.error());
    }
    return AuthOk{AuthKind::Signed, access_key, {}};
  }
  if (!access_header.empty()) {
    // Only the key's existence is checked, as there is no signature to compare with its secret.
    if (!keys.find(access_header)) return std::unexpected(denied("InvalidAccessKeyId", "unknown access key"));
    return AuthOk{AuthKind::AccessKeyOnly, access_header, {}};
  }
  // A default AuthOk has the kind Anonymous and names no key or subject.
  if (policy.allow_anonymous) return AuthOk{};
  return std::unexpected(denied("AccessDenied", "the request carries no credentials"));
}

}  // namespace emulator::internal
