// A generic JSON value, for the few records kept open-ended. Objects are maps:
// a later duplicate key replaces an earlier one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/error.h"
#include "platform/json/reader.h"

namespace platform::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data = nullptr;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
  // The member `key` of an object, or nullptr.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;
};

// Reads one value at the cursor; every object and array takes a unit of the
// nesting budget. Non-negative integers are unsigned, negative ones signed.
bool read_value(Reader& r, Value& out);

// A whole body holding one value.
Result<Value> parse(std::string_view body);

}  // namespace platform::json
