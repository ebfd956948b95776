/*
 * Builds KivError values and renders them as display text, diagnostic text and metric labels. The
 * factories fill either the client or the server alternative of one variant, and the renderers ask
 * client() first and treat a null result as a server error. The request URL exists in both
 * alternatives, so it can be attached after construction whichever kind is held.
 */
#include "orv_kiv_sdk/error.h"

#include <fmt/format.h>

namespace orv_kiv_sdk {
namespace {

// Rust-style Debug string literal: quotes and backslashes escaped.
std::string quoted(std::string_view text) {
  // Only five characters are escaped: a"b becomes "a\"b" with its outer quotes. Everything else,
  // including other control bytes, is copied unchanged.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view KivErrorCause::metric_label() const {
  // Without a default label, compilers can warn when a new kind is not handled. The return after
  // the switch serves values outside the enumeration and agrees with DefaultError.
  switch (kind) {
    case KivErrorCauseKind::UrlParseError: return "url_parse";
    case KivErrorCauseKind::DateTimeParseError: return "date_time_parse";
    case KivErrorCauseKind::HttpRequestError: return "http_request";
    case KivErrorCauseKind::IoError: return "io";
    case KivErrorCauseKind::JsonError: return "json";
    case KivErrorCauseKind::DefaultError: return "basic";
  }
  return "basic";
}

std::string_view KivErrorCause::kind_name() const {
  switch (kind) {
    case KivErrorCauseKind::UrlParseError: return "UrlParseError";
    case KivErrorCauseKind::DateTimeParseError: return "DateTimeParseError";
    case KivErrorCauseKind::HttpRequestError: return "HttpRequestError";
    case KivErrorCauseKind::IoError: return "IoError";
    case KivErrorCauseKind::JsonError: return "JsonError";
    case KivErrorCauseKind::DefaultError: return "DefaultError";
  }
  return "DefaultError";
}

KivError KivError::client_error(std::string_view message) {
  // The braces fill message, cause and request_url in declaration order, and the result converts
  // implicitly to KivError. The URL stays empty until set_request_url is called.
  return KivClientError{std::string(message), std::nullopt, {}};
}

KivError KivError::client_error_from_string(std::string message) {
  return KivClientError{std::move(message), std::nullopt, {}};
}

KivError KivError::client_error_with_cause(std::string message, KivErrorCauseKind kind,
                                           std::string cause_text) {
  return KivClientError{std::move(message), KivErrorCause{kind, std::move(cause_text)}, {}};
}

KivError KivError::server_error(ServerErrorParts p) {
  // Designated initializers must follow the member order of KivServerError, which differs from
  // that of ServerErrorParts: status_code stands between resource and request_id. The parts were
  // taken by value, so their strings and headers can be moved out.
  return KivServerError{
      .message = std::move(p.message),
      .code = std::move(p.code),
      .host_id = std::move(p.host_id),
      .resource = std::move(p.resource),
      .status_code = p.status_code,
      .request_id = std::move(p.request_id),
      .ec = std::move(p.ec),
      .key = std::move(p.key),
      .id2 = std::move(p.id2),
      .header = std::move(p.header),
      .request_url = std::move(p.request_url),
  };
}

void KivError::set_request_url(std::string url) {
  // The visitor runs for the one alternative held, so the URL is moved only once.
  std::visit([&](auto& e) { e.request_url = std::move(url); }, value_);
}

const std::string& KivError::request_url() const {
  // The explicit return type matters: a deduced one would drop the reference, and the function
  // would return a reference to a temporary copy.
  return std::visit([](const auto& e) -> const std::string& { return e.request_url; }, value_);
}

std::string KivError::format_message() const {
  if (const auto* c = client()) {
    // The cause contributes only its text here; its kind appears in debug_string and in the metric
    // label.
    if (c->cause) return fmt::format("message: {}, cause: {}", c->message, c->cause->text);
    return fmt::format("message: {}", c->message);
  }
  const auto& s = *server();
  // An empty ec is left out together with its label, so readers of this text cannot count on a
  // fixed number of fields.
  if (!s.ec.empty()) {
    return fmt::format("status_code: {}, code: {}, request_id: {}, ec: {}, message: {}",
                       s.status_code, s.code, s.request_id, s.ec, s.message);
  }
  return fmt::format("status_code: {}, code: {}, request_id: {}, message: {}", s.status_code,
                     s.code, s.request_id, s.message);
}

std::string KivError::debug_string() const {
  if (const auto* c = client()) {
    std::string cause = "None";
    // An I/O cause with the text "disk full" reads Some(IoError("disk full")), and a missing cause
    // reads None.
    if (c->cause) cause = fmt::format("Some({}({}))", c->cause->kind_name(), quoted(c->cause->text));
    return fmt::format("KivClientError {{ message: {}, cause: {}, request_url: {} }}",
                       quoted(c->message), cause, quoted(c->request_url));
  }
  const auto& s = *server();
  std::string headers = "{";
  bool first = true;
  // HeaderMap is a std::map, so headers appear sorted by name and equal errors give equal texts.
  for (const auto& [name, value] : s.header) {
    headers += fmt::format("{}{}: {}", first ? "" : ", ", quoted(name), quoted(value));
    first = false;
  }
  headers += "}";
  return fmt::format(
      "KivServerError {{ message: {}, code: {}, host_id: {}, resource: {}, status_code: {}, "
      "request_id: {}, ec: {}, key: {}, id2: {}, header: {}, request_url: {} }}",
      quoted(s.message), quoted(s.code), quoted(s.host_id), quoted(s.resource), s.status_code,
      quoted(s.request_id), quoted(s.ec), quoted(s.key), quoted(s.id2), headers,
      quoted(s.request_url));
}

std::string_view KivError::client_error_kind() const {
  // Server errors and client errors without a cause share the label "basic" with DefaultError, so
  // the label alone does not tell them apart.
  if (const auto* c = client(); c && c->cause) return c->cause->metric_label();
  return "basic";
}

const KivErrorCause* KivError::source() const {
  // The pointer refers to the cause stored inside this error, so it must not be used after the
  // error is destroyed or assigned to. Null means a server error or a client error without a
  // cause.
  if (const auto* c = client(); c && c->cause) return &*c->cause;
  return nullptr;
}

}  // namespace orv_kiv_sdk
