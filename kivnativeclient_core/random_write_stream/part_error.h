// The outcome of a part operation that failed: an error, or a yield because a
// local write found no write quota and gave way to a recycle of local data.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/types.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core::random_write_stream {

using orv_kiv_sdk::fail;

class PartError {
 public:
  PartError(KivError error) : value_(std::move(error)) {}  // NOLINT: implicit by design
  PartError(YieldForGC yield) : value_(yield) {}           // NOLINT: implicit by design

  bool is_yield() const { return std::holds_alternative<YieldForGC>(value_); }
  // Null for a yield.
  const KivError* error() const { return std::get_if<KivError>(&value_); }
  // "YieldForGC" for a yield, else the error's display text.
  std::string text() const {
    return is_yield() ? std::string(kYieldForGCText) : error_text(*error());
  }
  // A yield told as the client error "YieldForGC".
  KivError to_kiv_error() const {
    return is_yield() ? KivError::client_error(kYieldForGCText) : *error();
  }

 private:
  std::variant<KivError, YieldForGC> value_;
};

template <class T>
using PartResult = std::expected<T, PartError>;

inline std::unexpected<PartError> part_fail(std::string_view message) {
  return std::unexpected(PartError(KivError::client_error(message)));
}
inline std::unexpected<PartError> yield_for_gc() {
  return std::unexpected(PartError(YieldForGC{}));
}

}  // namespace kivnativeclient_core::random_write_stream
