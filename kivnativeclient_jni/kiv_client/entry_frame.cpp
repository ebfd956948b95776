/*
 * Turns an exception caught by run_entry or run_void_entry into the logged text that they raise in
 * Java.
 */
#include "kivnativeclient_jni/kiv_client/entry_frame.h"

#include <new>

#include "kivnativeclient_core/common/tracing_log.h"
#include "platform/log/log.h"

namespace kivnativeclient_jni::kiv_client {

std::string unexpected_failure_message(std::exception_ptr failure) noexcept {
  std::string message;
  try {
    try {
      // Rethrowing recovers the type; failure must not be null, and bad_alloc is caught before its
      // base std::exception.
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      message = "native library failure: out of memory";
    } catch (const std::exception& e) {
      message = std::string("native library failure: ") + e.what();
    } catch (...) {
      message = "native library failure: unknown exception";
    }
    // The message is set before logging, so it survives if logging throws.
    platform::log::error(kivnativeclient_core::common::common_target(), "{}", message);
  } catch (...) {
    // Logging or formatting ran out of memory; keep whatever text was made.
  }
  return message;
}

}  // namespace kivnativeclient_jni::kiv_client
