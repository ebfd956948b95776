/*
 * Builds, prints and classifies the SDK's errors and decodes the service's error JSON. Decoding
 * goes through key tables whose positions select the field to fill. Transport errors are reduced
 * to a few flags, from which the retry decision is made, and every variant has a display text that
 * the conversion to KivError reuses unless the error came from the service.
 */
#include "orv_pel_sdk/error.h"

#include <fmt/format.h>

#include "platform/json/decode.h"

namespace orv_pel_sdk {
namespace pj = platform::json;

namespace {

// A key's position here is the index that read_pel_error switches on, and the aliases below refer
// to the same positions. Reordering the keys means changing all three together.
constexpr std::string_view kErrorKeys[] = {"Code", "Message", "RequestId"};
constexpr pj::Alias kErrorAliases[] = {{"code", 0}, {"message", 1}, {"RequestID", 2},
                                       {"request_id", 2}};
constexpr pj::RecordSpec kPelError{"struct PelError", kErrorKeys, 0, "struct PelError with 3 elements",
                                   kErrorAliases};

bool read_pel_error(pj::Reader& r, PelError& out) {
  return pj::read_record(r, kPelError, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.code);
      case 1:
        return pj::read_text(r, out.message);
      // Index 2, the request id, is the only one left, and it alone may be null. Headers and
      // status have no key, so decoding leaves them unset.
      default:
        return pj::read_optional_text(r, out.request_id);
    }
  });
}

constexpr std::string_view kEnvelopeKeys[] = {"Error"};
constexpr pj::Alias kEnvelopeAliases[] = {{"error", 0}};
constexpr pj::RecordSpec kEnvelope{"struct ErrorEnvelope", kEnvelopeKeys, 0,
                                   "struct ErrorEnvelope with 1 element", kEnvelopeAliases};

bool read_envelope(pj::Reader& r, ErrorEnvelope& out) {
  // The index is ignored because the table has a single key; both spellings lead to the same
  // field.
  return pj::read_record(r, kEnvelope, [&](pj::Reader& r, std::size_t) {
    return pj::read_optional(r, out.error, read_pel_error);
  });
}

// Needs one overload for each alternative of the variant, otherwise std::visit does not compile.
struct Display {
  std::string operator()(const PelSdkError::Http& e) const { return "http error: " + e.failure.text; }
  std::string operator()(const PelSdkError::Json& e) const { return "json error: " + e.error.to_string(); }
  std::string operator()(const PelSdkError::Server& e) const {
    return "pel server error: " + e.error.to_string();
  }
  std::string operator()(const PelSdkError::Client& e) const { return "client error: " + e.message; }
  std::string operator()(const PelSdkError::InvalidResponse& e) const {
    return "invalid response: " + e.message;
  }
  // The source prints itself through the same visitor, so nested errors read as a chain, such as
  // "max retries exceeded (3 attempts): http error: ...". A null source leaves the part after the
  // colon empty.
  std::string operator()(const PelSdkError::MaxRetriesExceeded& e) const {
    return fmt::format("max retries exceeded ({} attempts): {}", e.attempts,
                       e.source ? e.source->to_string() : std::string());
  }
};

}  // namespace

HttpFailure HttpFailure::from(const platform::http::Error& error) {
  using platform::http::ErrorKind;
  HttpFailure f;
  f.text = error.to_string();
  f.timeout = error.kind == ErrorKind::Timeout;
  // Name lookup, TLS and proxy failures count as connect failures too, and is_retryable therefore
  // accepts them.
  f.connect = error.kind == ErrorKind::Connect || error.kind == ErrorKind::Resolve ||
              error.kind == ErrorKind::Tls || error.kind == ErrorKind::Proxy;
  f.request = error.kind == ErrorKind::InvalidRequest;
  f.body = error.kind == ErrorKind::Body;
  return f;
}

// Sets only the body flag, so a failure while reading an answer is not retryable.
HttpFailure HttpFailure::body_read(std::string text) {
  HttpFailure f;
  f.text = std::move(text);
  f.body = true;
  return f;
}

std::string PelError::to_string() const {
  std::string text = fmt::format("[{}] {}", code, message);
  if (request_id) text += fmt::format(" (request_id={})", *request_id);
  if (status) text += fmt::format(" (status={})", *status);
  return text;
}

pj::Result<PelError> PelError::from_json(std::string_view body) {
  return pj::decode<PelError>(body, read_pel_error);
}

pj::Result<ErrorEnvelope> ErrorEnvelope::from_json(std::string_view body) {
  return pj::decode<ErrorEnvelope>(body, read_envelope);
}

PelSdkError PelSdkError::client(std::string message) { return Client{std::move(message)}; }
PelSdkError PelSdkError::invalid_response(std::string message) {
  return InvalidResponse{std::move(message)};
}
PelSdkError PelSdkError::http(const platform::http::Error& e) { return Http{HttpFailure::from(e)}; }
PelSdkError PelSdkError::json(platform::json::Error e) { return Json{std::move(e)}; }

std::string PelSdkError::to_string() const { return std::visit(Display{}, value_); }

// Only transport errors qualify. A service error is never retryable here, whatever its status, and
// neither are the request and body flags on their own.
bool PelSdkError::is_retryable() const {
  const auto* http = get<Http>();
  return http != nullptr && (http->failure.timeout || http->failure.connect);
}

KivError from_pel_error(PelSdkError error) {
  if (const auto* server = error.get<PelSdkError::Server>()) {
    const PelError& e = server->error;
    orv_kiv_sdk::ServerErrorParts parts;
    parts.message = e.message;
    parts.code = e.code;
    // KivError's parts have no notion of absence, so a missing request id becomes empty text,
    // missing headers an empty map and a missing status 0.
    parts.request_id = e.request_id.value_or("");
    parts.header = e.headers.value_or(orv_kiv_sdk::HeaderMap{});
    parts.status_code = e.status.value_or(0);
    return KivError::server_error(std::move(parts));
  }
  return KivError::client_error_from_string(error.to_string());
}

}  // namespace orv_pel_sdk
