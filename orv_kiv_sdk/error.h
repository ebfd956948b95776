// KivError: the one error value of the library, shared by the SDKs and the core.
// Errors travel as values (KivResult); only the JNI layer turns them into Java
// exceptions. The display texts are part of the contract (logs, metrics, Java).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orv_kiv_sdk {

// Response headers as the services answered them.
using HeaderMap = std::map<std::string, std::string>;

// The kind of failure underneath a client error. The numbering is fixed.
enum class KivErrorCauseKind : std::uint8_t {
  UrlParseError = 0,
  DateTimeParseError = 1,
  HttpRequestError = 2,
  IoError = 3,
  JsonError = 4,
  DefaultError = 5,
};

struct KivErrorCause {
  KivErrorCauseKind kind;
  // The failure's own display text (for the parser kinds, the parser's message).
  std::string text;

  bool operator==(const KivErrorCause&) const = default;

  // "url_parse", "date_time_parse", "http_request", "io", "json", "basic".
  std::string_view metric_label() const;
  // "UrlParseError", ... as the Debug rendering names the kind.
  std::string_view kind_name() const;
};

struct KivClientError {
  std::string message;
  std::optional<KivErrorCause> cause;
  std::string request_url;

  bool operator==(const KivClientError&) const = default;
};

struct KivServerError {
  std::string message;
  std::string code;
  std::string host_id;
  std::string resource;
  std::int64_t status_code = 0;
  std::string request_id;
  std::string ec;
  std::string key;
  std::string id2;
  HeaderMap header;
  std::string request_url;

  bool operator==(const KivServerError&) const = default;
};

// The parts of a failed service answer, named so that call sites stay readable.
struct ServerErrorParts {
  std::string message;
  std::string code;
  std::string host_id;
  std::string resource;
  std::string request_id;
  std::string ec;
  std::string key;
  std::string id2;
  std::string request_url;
  HeaderMap header;
  std::int64_t status_code = 0;
};

class KivError {
 public:
  KivError(KivClientError e) : value_(std::move(e)) {}  // NOLINT: implicit by design
  KivError(KivServerError e) : value_(std::move(e)) {}  // NOLINT: implicit by design

  static KivError client_error(std::string_view message);
  static KivError client_error_from_string(std::string message);
  static KivError client_error_with_cause(std::string message, KivErrorCauseKind kind,
                                          std::string cause_text);
  static KivError server_error(ServerErrorParts parts);

  bool is_client() const { return std::holds_alternative<KivClientError>(value_); }
  bool is_server() const { return std::holds_alternative<KivServerError>(value_); }
  const KivClientError* client() const { return std::get_if<KivClientError>(&value_); }
  const KivServerError* server() const { return std::get_if<KivServerError>(&value_); }
  KivClientError* client() { return std::get_if<KivClientError>(&value_); }
  KivServerError* server() { return std::get_if<KivServerError>(&value_); }

  void set_request_url(std::string url);
  const std::string& request_url() const;

  // The display text ("message: ..." or "status_code: ..., code: ...").
  std::string format_message() const;
  // Field-by-field rendering for diagnostics, in declared order.
  std::string debug_string() const;
  // The request metrics' "client_error_kind" label of a client error.
  std::string_view client_error_kind() const;
  // The cause of a client error, which is this error's source.
  const KivErrorCause* source() const;

  bool operator==(const KivError&) const = default;

 private:
  std::variant<KivClientError, KivServerError> value_;
};

template <class T>
using KivResult = std::expected<T, KivError>;

// Shorthand for `return fail("...")` in functions returning KivResult.
inline std::unexpected<KivError> fail(std::string_view message) {
  return std::unexpected(KivError::client_error(message));
}

}  // namespace orv_kiv_sdk

// Every library below the JNI layer uses these names unqualified.
using orv_kiv_sdk::KivError;
using orv_kiv_sdk::KivResult;
