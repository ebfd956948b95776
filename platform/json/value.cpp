#include "platform/json/value.h"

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
      return r.parse_string(out.data.emplace<std::string>());
    case '[': {
      if (!r.enter()) return false;
      r.bump();
      Array& arr = out.data.emplace<Array>();
      bool first = true;
      bool has = false;
      while (true) {
        if (!r.next_element(first, has)) return false;
        if (!has) break;
        if (!read_value(r, arr.emplace_back())) return false;
      }
      r.leave();
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      r.bump();
      Object& obj = out.data.emplace<Object>();
      bool first = true;
      bool has = false;
      std::string_view key;
      while (true) {
        if (!r.next_key(first, key, has)) return false;
        if (!has) break;
        std::string owned(key);
        Value v;
        if (!r.expect_colon() || !read_value(r, v)) return false;
        obj.insert_or_assign(std::move(owned), std::move(v));
      }
      r.leave();
      return true;
    }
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
  if (read_value(r, v) && r.finish()) return v;
  return std::unexpected(r.take_error());
}

}  // namespace platform::json
