// The five values of a NativeKivException, how a library error or a JNI failure
// becomes them, their one-line text form, and raising them in the Java thread.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kivnativeclient_jni/kiv_client/jni_error.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_jni::kiv_client {

struct NativeErrorInfo {
  std::string code;
  std::string ec;
  std::string request_id;
  std::string message;
  std::int64_t status_code = 0;

  // A local failure: status 0, empty code, ec and request id.
  static NativeErrorInfo local(std::string message);
  static NativeErrorInfo from_kiv_error(const KivError& error);
  static NativeErrorInfo from_kiv_error_owned(KivError error);
  static NativeErrorInfo from_jni_error(JniError error);

  // "status_code={}, code={}, ec={}, request_id={}, message={}".
  std::string to_text() const;

  bool operator==(const NativeErrorInfo&) const = default;
};

inline constexpr const char* kNativeKivExceptionClass =
    "org/apache/hadoop/fs/kivfs/object/kiv/jni/NativeKivException";

// Raises NativeKivException in the calling thread. When a Java exception is
// already pending, or raising fails, nothing is thrown and the line
// "throw NativeKivException failed: {}" goes to standard error.
void throw_native_exception(JNIEnv* env, const NativeErrorInfo& info);

}  // namespace kivnativeclient_jni::kiv_client
