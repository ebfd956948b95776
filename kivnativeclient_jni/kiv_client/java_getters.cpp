/*
 * Calls no-argument Java getters and turns their results into C++ values or a NativeErrorInfo.
 * Each call looks its method up on the target's runtime class, invokes it, and checks for a Java
 * exception before the value is used. The text functions are layers over call_text_getter: one
 * pair trims and the other keeps the text as it is, and in each pair one function gives absent for
 * blank text while the other fails.
 */
#include "kivnativeclient_jni/kiv_client/java_getters.h"

#include <fmt/format.h>

#include "kivnativeclient_jni/kiv_client/local_ref.h"
#include "platform/text/trim.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

// std::unexpected converts to an ArgResult of whatever value type the caller returns, so one
// helper serves all the getters here.
std::unexpected<NativeErrorInfo> jni_failure(JniError error) {
  return std::unexpected(NativeErrorInfo::from_jni_error(std::move(error)));
}

// The method of `target`'s class; a missing one leaves NoSuchMethodError pending,
// which is cleared so the NativeKivException that follows can be raised.
ArgResult<jmethodID> find_method(JNIEnv* env, jobject target, const char* name,
                                 const char* signature) {
  if (target == nullptr) return jni_failure(null_pointer(name));
  // The class comes from the object itself, so an override in a subclass is the method found. The
  // LocalRef releases the class reference on return; the method ID stays usable because the target
  // keeps its class loaded.
  LocalRef<jclass> cls(env, env->GetObjectClass(target));
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  if (!cls) return jni_failure(null_pointer("GetObjectClass"));
  jmethodID method = env->GetMethodID(cls.get(), name, signature);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    // For isForbidOverwrite with "()Z" the text is "method isForbidOverwrite()Z not found".
    return jni_failure(JniError{fmt::format("method {}{} not found", name, signature)});
  }
  if (method == nullptr) return jni_failure(null_pointer(name));
  return method;
}

}  // namespace

ArgResult<std::int32_t> call_int_getter(JNIEnv* env, jobject target, const char* name) {
  auto method = find_method(env, target, name, "()I");
  if (!method) return std::unexpected(method.error());
  // The argument array may be null because the signature has no parameters. After a Java exception
  // the returned value means nothing, hence the check before it is used.
  const jint value = env->CallIntMethodA(target, *method, nullptr);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  return value;
}

ArgResult<bool> call_bool_getter(JNIEnv* env, jobject target, const char* name) {
  auto method = find_method(env, target, name, "()Z");
  if (!method) return std::unexpected(method.error());
  const jboolean value = env->CallBooleanMethodA(target, *method, nullptr);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  return value == JNI_TRUE;
}

ArgResult<std::int64_t> call_long_getter(JNIEnv* env, jobject target, const char* name) {
  auto method = find_method(env, target, name, "()J");
  if (!method) return std::unexpected(method.error());
  const jlong value = env->CallLongMethodA(target, *method, nullptr);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  return value;
}

ArgResult<jobject> call_object_getter(JNIEnv* env, jobject target, const char* name,
                                      const char* signature) {
  auto method = find_method(env, target, name, signature);
  if (!method) return std::unexpected(method.error());
  jobject value = env->CallObjectMethodA(target, *method, nullptr);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  // The raw reference is handed over without a LocalRef, so the caller has to wrap or release it.
  return value;
}

ArgResult<std::optional<std::string>> call_text_getter(JNIEnv* env, jobject target,
                                                       const char* name) {
  auto value = call_object_getter(env, target, name, "()Ljava/lang/String;");
  if (!value) return std::unexpected(value.error());
  // Takes over the reference from call_object_getter, so it is released on each path out,
  // including a failed conversion.
  LocalRef<jstring> string(env, static_cast<jstring>(*value));
  if (!string) return std::optional<std::string>();
  auto text = java_string_to_text(env, string.get(), name);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

bool is_blank(std::string_view text) { return platform::text::trim_whitespace(text).empty(); }

ArgResult<std::optional<std::string>> optional_trimmed_text(JNIEnv* env, jobject target,
                                                            const char* getter) {
  auto text = call_text_getter(env, target, getter);
  if (!text) return text;
  if (!*text) return text;
  // The trimmed text is a view into text, so it is copied into a new string before text goes away.
  const auto trimmed = platform::text::trim_whitespace(**text);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

ArgResult<std::string> require_non_blank_text(JNIEnv* env, jobject target, const char* getter,
                                              std::string_view name) {
  auto text = optional_trimmed_text(env, target, getter);
  if (!text) return std::unexpected(text.error());
  if (!*text)
    return std::unexpected(
        NativeErrorInfo::local(fmt::format("{} must not be null or blank", name)));
  return std::move(**text);
}

ArgResult<std::string> required_text_getter(JNIEnv* env, jobject target, const char* getter,
                                            std::string_view name) {
  // Blankness is judged on trimmed text, but the original is returned: " a " stays " a ", where
  // require_non_blank_text gives "a".
  auto text = keep_if_non_blank(env, target, getter);
  if (!text) return std::unexpected(text.error());
  if (!*text)
    return std::unexpected(
        NativeErrorInfo::local(fmt::format("{} must not be null or blank", name)));
  return std::move(**text);
}

ArgResult<std::optional<std::string>> keep_if_non_blank(JNIEnv* env, jobject target,
                                                        const char* getter) {
  auto text = call_text_getter(env, target, getter);
  if (!text) return text;
  // Failures and null texts pass through unchanged; a text such as "  " becomes absent.
  if (*text && is_blank(**text)) return std::optional<std::string>();
  return text;
}

}  // namespace kivnativeclient_jni::kiv_client
