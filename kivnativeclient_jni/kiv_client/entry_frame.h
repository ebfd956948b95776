// The one wrapper around every exported function body: a failure value is raised
// as NativeKivException, anything thrown is caught and raised the same way, and
// the entry returns its fallback (null, 0 or nothing). No C++ exception ever
// crosses into the JVM.
#pragma once

#include <jni.h>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "kivnativeclient_jni/kiv_client/native_error.h"

namespace kivnativeclient_jni::kiv_client {

// The message of a failure that unwound out of an entry body; also logged at ERROR.
std::string unexpected_failure_message(std::exception_ptr failure) noexcept;

// `body` returns std::expected<R, NativeErrorInfo> (std::expected<void, ...> for void entries).
template <class R, class Body>
R run_entry(JNIEnv* env, R fallback, Body&& body) noexcept {
  try {
    auto result = std::forward<Body>(body)();
    if (result) return std::move(*result);
    throw_native_exception(env, result.error());
  } catch (...) {
    try {
      throw_native_exception(
          env, NativeErrorInfo::local(unexpected_failure_message(std::current_exception())));
    } catch (...) {
      // Reporting itself failed (out of memory): the fallback is all that is left.
    }
  }
  return fallback;
}

template <class Body>
void run_void_entry(JNIEnv* env, Body&& body) noexcept {
  try {
    auto result = std::forward<Body>(body)();
    if (!result) throw_native_exception(env, result.error());
  } catch (...) {
    try {
      throw_native_exception(
          env, NativeErrorInfo::local(unexpected_failure_message(std::current_exception())));
    } catch (...) {
    }
  }
}

}  // namespace kivnativeclient_jni::kiv_client
