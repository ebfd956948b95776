// Errors of the JSON reader and writer: a message and, for the reader, the
// place where reading stopped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace platform::json {

// Position convention: `line` counts from 1; `column` is the 1-based byte
// column of the last byte the reader examined when it stopped (so the offending
// byte itself for a bad token, the last byte of a value of the wrong kind), and
// at the end of the input the number of bytes of the last line. Both are 0 for
// an error without a position (writer errors).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "<message> at line <line> column <column>", or the message alone.
  std::string to_string() const;

  bool operator==(const Error&) const = default;
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

}  // namespace platform::json
