/*
 * Turns JSON text into a tree of values and looks members up in it. The first byte of a value
 * picks its kind; lists and objects call back into the same function for their elements, so one
 * reader carries position, error and nesting budget through the whole tree.
 */
#include "platform/json/value.h"

#include "platform/json/decode.h"

namespace platform::json {

const Value* Value::find(std::string_view key) const {
  const Object* obj = as_object();
  if (obj == nullptr) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

bool read_value(Reader& r, Value& out) {
  // Recursion is bounded by the nesting budget.
  char c = 0;
  if (!r.peek_value(c)) return false;
  switch (c) {
    case 'n':
      out.data = nullptr;
      return r.parse_ident("ull");
    case 't':
      out.data = true;
      return r.parse_ident("rue");
    case 'f':
      out.data = false;
      return r.parse_ident("alse");
    case '"':
      // Emplacing first lets the reader decode straight into the variant's own string, so even a
      // failed read changes `out`.
      return r.parse_string(out.data.emplace<std::string>());
    case '[':
      return read_list(r, out.data.emplace<Array>(), read_value);
    case '{':
      return read_map(r, [&obj = out.data.emplace<Object>()](Reader& r, std::string key) {
        Value v;
        if (!read_value(r, v)) return false;
        // The later duplicate wins here: {"x":1,"x":2} ends with x = 2.
        obj.insert_or_assign(std::move(key), std::move(v));
        return true;
      });
    default: {
      if (c != '-' && (c < '0' || c > '9')) return r.fail_here("expected value");
      Number n;
      if (!r.parse_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::PosInt:
          out.data = n.u;
          break;
        case Number::Kind::NegInt:
          out.data = n.i;
          break;
        case Number::Kind::Float:
          out.data = n.f;
          break;
      }
      return true;
    }
  }
}

Result<Value> parse(std::string_view body) {
  Reader r(body);
  Value v;
  // Text after the value is an error too: "[1] 2" reads the list and then fails in finish().
  if (read_value(r, v) && r.finish()) return v;
  return std::unexpected(r.take_error());
}

}  // namespace platform::json
