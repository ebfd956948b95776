// Test support: the text a test compares for an error, the message alone for
// a client-side error.
#pragma once

#include <string>

#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core::test_support {

inline std::string message_of(const KivError& error) {
  if (const auto* client = error.client()) return client->message;
  return error.format_message();
}

}  // namespace kivnativeclient_core::test_support
