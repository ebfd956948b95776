/*
 * Appends JSON text piece by piece and places commas with a single flag instead of a stack. A
 * finished value or container sets the flag, an opening bracket or a key clears it, and the next
 * piece puts a comma first when it is set. Keys and strings share one escaping routine, and a
 * whole value tree is written by visiting it recursively through the same calls.
 */
#include "platform/json/writer.h"

#include <charconv>
#include <cmath>

#include "platform/text/utf8.h"

namespace platform::json {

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
  // The closed object is itself a member of whatever surrounds it, so a comma is due before the
  // next sibling; no outer state has to be restored.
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
  // Taken before separate(), so cutting back to it also removes the comma; the flag is still
  // unchanged then, and the next call places the comma again.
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
  // `run` marks the start of the bytes not copied yet. Plain bytes and valid multi-byte sequences
  // only move `i`; an escape first flushes the run and then starts a new one behind itself.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A byte that starts no valid sequence decodes alone.
      const std::size_t len = text::decode_utf8_at(s, i).length;
      if (len == 1) return std::unexpected(Error{"invalid UTF-8 in string"});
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
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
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
  // Checked before separate(), so a refused number leaves no stray comma.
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
          // The first failing element ends the walk; what was appended before it stays in the
          // buffer.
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
