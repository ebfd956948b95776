#include "platform/json/writer.h"

#include <charconv>
#include <cmath>

namespace platform::json {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) -> int {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : -1;
  };
  int b0 = b(i);
  std::size_t need;
  int lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    int x = b(i + k);
    int l = k == 1 ? lo : 0x80;
    int h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
  }
  return need + 1;
}

}  // namespace

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
}

Status Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return {};
}

Status Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return {};
}

Status Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return {};
}

Status Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return {};
}

Status Writer::key(std::string_view k) {
  const auto mark = out_.size();
  separate();
  auto st = write_string(k);
  if (!st) {
    out_.resize(mark);  // a refused text leaves the document as it was
    return st;
  }
  out_.push_back(':');
  need_comma_ = false;
  return {};
}

Status Writer::write_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = utf8_length(s, i);
      if (len == 0) return std::unexpected(Error{"invalid UTF-8 in string"});
      i += len;
      continue;
    }
    out_.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  out_.append(s.data() + run, s.size() - run);
  out_.push_back('"');
  return {};
}

Status Writer::string(std::string_view s) {
  const auto mark = out_.size();
  separate();
  auto st = write_string(s);
  if (!st) {
    out_.resize(mark);  // a refused text leaves the document as it was
    return st;
  }
  need_comma_ = true;
  return {};
}

Status Writer::int64(std::int64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  need_comma_ = true;
  return {};
}

Status Writer::uint64(std::uint64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  need_comma_ = true;
  return {};
}

Status Writer::number(double v) {
  if (!std::isfinite(v)) return std::unexpected(Error{"float must be finite"});
  separate();
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  out_ += text;
  // Keep a float a float when read back.
  if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  need_comma_ = true;
  return {};
}

Status Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
  return {};
}

Status Writer::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
  return {};
}

Status Writer::value(const Value& v) {
  // Recursion is bounded by the depth of the value, which the reader limits.
  return std::visit(
      [this](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return null();
        } else if constexpr (std::is_same_v<T, bool>) {
          return boolean(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return int64(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return uint64(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return number(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return string(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          if (auto st = begin_array(); !st) return st;
          for (const Value& e : x) {
            if (auto st = value(e); !st) return st;
          }
          return end_array();
        } else {
          if (auto st = begin_object(); !st) return st;
          for (const auto& [k, e] : x) {
            if (auto st = key(k); !st) return st;
            if (auto st = value(e); !st) return st;
          }
          return end_object();
        }
      },
      v.data);
}

}  // namespace platform::json
