// Failures of JNI calls made by the library, as values carrying their display
// text, and the check after every JNI call that can leave a Java exception.
#pragma once

#include <jni.h>

#include <expected>
#include <string>
#include <string_view>

namespace kivnativeclient_jni::kiv_client {

struct JniError {
  std::string text;
};

template <class T>
using JniResult = std::expected<T, JniError>;

// "Java exception was thrown": the exception stays pending for the Java caller.
JniError java_exception_thrown();
// "Null pointer in {}".
JniError null_pointer(std::string_view what);

// Fails with java_exception_thrown() when the last call left an exception.
inline JniResult<void> check_exception(JNIEnv* env) {
  if (env->ExceptionCheck()) return std::unexpected(java_exception_thrown());
  return {};
}

}  // namespace kivnativeclient_jni::kiv_client
