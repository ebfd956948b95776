// Compact JSON writer appending to a caller's buffer: no whitespace, strings
// with the standard escapes (quote, backslash, control characters), non-ASCII
// text written as UTF-8. Calls must nest properly; commas are placed for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/error.h"
#include "platform/json/value.h"

namespace platform::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Status begin_object();
  Status end_object();
  Status begin_array();
  Status end_array();
  // An object key; the next call writes its value.
  Status key(std::string_view k);
  // Fails on text that is not valid UTF-8 (JSON cannot carry it).
  Status string(std::string_view s);
  Status int64(std::int64_t v);
  Status uint64(std::uint64_t v);
  // Fails on NaN and infinities.
  Status number(double v);
  Status boolean(bool v);
  Status null();
  Status value(const Value& v);

 private:
  void separate();
  Status write_string(std::string_view s);

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace platform::json
