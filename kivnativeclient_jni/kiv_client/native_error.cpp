/*
 * Turns library errors and JNI failures into one five-field value and raises that value as a Java
 * exception. The static factories build the value; throw_native_exception hands it to raise, which
 * makes the Java strings, finds the class and constructor, builds the object and throws it. The
 * first step that fails ends the attempt, and its text goes to standard error because the caller
 * gets no result to inspect.
 */
#include "kivnativeclient_jni/kiv_client/native_error.h"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"
#include "kivnativeclient_jni/kiv_client/local_ref.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

JniResult<void> raise(JNIEnv* env, const NativeErrorInfo& info) {
  // A pending exception already answers the Java caller; calling further JNI
  // functions with it pending is not allowed.
  if (auto pending = check_exception(env); !pending) return pending;
  // The order matches the four String parameters of the constructor: code, ec, request id,
  // message. They share one Java type, so a swap here would still construct and only show as
  // mixed-up fields in Java.
  std::string_view texts[] = {info.code, info.ec, info.request_id, info.message};
  // These references must stay alive until NewObjectA has run, since args holds only the raw
  // handles.
  LocalRef<jstring> strings[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto string = new_java_string(env, texts[i]);
    if (!string) return std::unexpected(string.error());
    strings[i] = LocalRef<jstring>(env, *string);
  }
  // A Java int has 32 bits and status_code has 64. A value out of range becomes 0 rather than its
  // low bits: 4294967496 would otherwise arrive as 200.
  const bool fits = info.status_code >= std::numeric_limits<jint>::min() &&
                    info.status_code <= std::numeric_limits<jint>::max();
  LocalRef<jclass> cls(env, env->FindClass(kNativeKivExceptionClass));
  if (auto checked = check_exception(env); !checked) return checked;
  if (!cls) return std::unexpected(null_pointer(kNativeKivExceptionClass));
  jmethodID init = env->GetMethodID(
      cls.get(), "<init>",
      "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
  if (auto checked = check_exception(env); !checked) return checked;
  if (init == nullptr) return std::unexpected(null_pointer("NativeKivException.<init>"));
  jvalue args[5];
  args[0].i = fits ? static_cast<jint>(info.status_code) : 0;
  for (std::size_t i = 0; i < 4; ++i) args[i + 1].l = strings[i].get();
  LocalRef<jthrowable> exception(env,
                                 static_cast<jthrowable>(env->NewObjectA(cls.get(), init, args)));
  if (auto checked = check_exception(env); !checked) return checked;
  if (!exception) return std::unexpected(null_pointer("NativeKivException"));
  if (jint code = env->Throw(exception.get()); code != 0) {
    return std::unexpected(JniError{fmt::format("Throw failed with error code {}", code)});
  }
  return {};
}

}  // namespace

NativeErrorInfo NativeErrorInfo::local(std::string message) {
  NativeErrorInfo info;
  info.message = std::move(message);
  return info;
}

NativeErrorInfo NativeErrorInfo::from_kiv_error(const KivError& error) {
  if (const auto* server = error.server()) {
    // Positional initialisation follows the member order of NativeErrorInfo, so reordering its
    // string members would silently mix up these values.
    return {server->code, server->ec, server->request_id, server->message, server->status_code};
  }
  const auto* client = error.client();
  if (client->cause)
    return local(fmt::format("{}, cause: {}", client->message, client->cause->text));
  return local(client->message);
}

NativeErrorInfo NativeErrorInfo::from_kiv_error_owned(KivError error) {
  if (auto* server = error.server()) {
    return {std::move(server->code), std::move(server->ec), std::move(server->request_id),
            std::move(server->message), server->status_code};
  }
  auto* client = error.client();
  // With a cause the text is newly formatted from both parts; only a message without one can be
  // moved out whole.
  if (client->cause)
    return local(fmt::format("{}, cause: {}", client->message, client->cause->text));
  return local(std::move(client->message));
}

NativeErrorInfo NativeErrorInfo::from_jni_error(JniError error) {
  return local(std::move(error.text));
}

std::string NativeErrorInfo::to_text() const {
  return fmt::format("status_code={}, code={}, ec={}, request_id={}, message={}", status_code, code,
                     ec, request_id, message);
}

void throw_native_exception(JNIEnv* env, const NativeErrorInfo& info) {
  if (auto raised = raise(env, info); !raised) {
    std::fprintf(stderr, "throw NativeKivException failed: %s\n", raised.error().text.c_str());
    std::fflush(stderr);
  }
}

}  // namespace kivnativeclient_jni::kiv_client
