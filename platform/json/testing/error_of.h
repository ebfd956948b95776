// What the record tests compare a decoding by: "ok", or the error's message.
#pragma once

#include <string>
#include <string_view>

namespace platform::json::test_support {

// `T::from_json(body)` as "ok" or its error message.
template <class T>
std::string error_of(std::string_view body) {
  auto r = T::from_json(body);
  return r ? std::string("ok") : r.error().message;
}

}  // namespace platform::json::test_support
