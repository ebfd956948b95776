// A core operation's result as an entry body's result: the value, or the core's
// error as the five exception values (server errors keep their fields).
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_jni::kiv_client {

template <class T>
ArgResult<T> from_core(KivResult<T> result) {
  if (!result)
    return std::unexpected(NativeErrorInfo::from_kiv_error_owned(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// For entries that return nothing: the core's value is dropped.
template <class T>
ArgResult<void> discard_core(KivResult<T> result) {
  if (!result)
    return std::unexpected(NativeErrorInfo::from_kiv_error_owned(std::move(result.error())));
  return {};
}

}  // namespace kivnativeclient_jni::kiv_client
