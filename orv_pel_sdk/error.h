// The file-space SDK's error value, the service's error record and the
// conversion into the library's KivError.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "orv_kiv_sdk/error.h"
#include "platform/http/error.h"
#include "platform/json/error.h"

namespace orv_pel_sdk {

// A transport failure as the retry rules and the log detail need it.
struct HttpFailure {
  std::string text;                 // its own display text
  std::vector<std::string> causes;  // display texts of the causes, outermost first
  bool timeout = false;
  bool connect = false;
  bool request = false;  // raised while sending the request
  bool body = false;     // raised in a request or answer body
  std::optional<std::uint16_t> status;

  static HttpFailure from(const platform::http::Error& error);
  // A failure while reading an answer body.
  static HttpFailure body_read(std::string text);
};

// The service's error record.
struct PelError {
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
  std::optional<std::map<std::string, std::string>> headers;  // never read from JSON
  std::optional<std::uint16_t> status;                        // never read from JSON

  // "[code] message", then " (request_id=..)" and " (status=..)" when present.
  std::string to_string() const;
  static platform::json::Result<PelError> from_json(std::string_view body);
};

// {"Error": PelError} or {"error": PelError}; null or missing: no error.
struct ErrorEnvelope {
  std::optional<PelError> error;
  static platform::json::Result<ErrorEnvelope> from_json(std::string_view body);
};

class PelSdkError {
 public:
  struct Http {
    HttpFailure failure;
  };
  struct Json {
    platform::json::Error error;
  };
  struct Server {
    PelError error;
  };
  struct Client {
    std::string message;
  };
  struct InvalidResponse {
    std::string message;
  };
  struct MaxRetriesExceeded {
    std::uint32_t attempts = 0;
    std::shared_ptr<const PelSdkError> source;
  };
  using Value = std::variant<Http, Json, Server, Client, InvalidResponse, MaxRetriesExceeded>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  PelSdkError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  static PelSdkError client(std::string message);
  static PelSdkError invalid_response(std::string message);
  static PelSdkError http(const platform::http::Error& e);
  static PelSdkError json(platform::json::Error e);

  const Value& value() const { return value_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }

  // The display text: "http error: ..", "json error: ..", "pel server error: ..",
  // "client error: ..", "invalid response: ..", "max retries exceeded (..)".
  std::string to_string() const;
  // Whether another attempt may succeed: transport time-outs and connect failures.
  bool is_retryable() const;

 private:
  Value value_;
};

template <class T>
using PelResult = std::expected<T, PelSdkError>;

// Service errors become server-side KivErrors; every other variant a client
// error carrying the whole display text.
KivError from_pel_error(PelSdkError error);

}  // namespace orv_pel_sdk
