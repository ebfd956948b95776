// Calls of no-argument getters on Java configuration and option objects (by name
// and JNI signature, virtual dispatch), and the text rules built on them: blank
// means empty or only Unicode white space, trimming removes it from both ends.
#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivnativeclient_jni/kiv_client/java_arguments.h"

namespace kivnativeclient_jni::kiv_client {

// Each fails with the JNI failure's text: no such method, a Java exception thrown
// by the getter (left pending for the Java caller), any other JNI failure.
ArgResult<std::int32_t> call_int_getter(JNIEnv* env, jobject target, const char* name);
// True exactly when the jboolean is 1.
ArgResult<bool> call_bool_getter(JNIEnv* env, jobject target, const char* name);
ArgResult<std::int64_t> call_long_getter(JNIEnv* env, jobject target, const char* name);
// "()Ljava/lang/String;": null gives absent.
ArgResult<std::optional<std::string>> call_text_getter(JNIEnv* env, jobject target,
                                                       const char* name);
// A local reference the caller owns, or null.
ArgResult<jobject> call_object_getter(JNIEnv* env, jobject target, const char* name,
                                      const char* signature);

bool is_blank(std::string_view text);

// Null or blank: absent; otherwise the trimmed text.
ArgResult<std::optional<std::string>> optional_trimmed_text(JNIEnv* env, jobject target,
                                                            const char* getter);
// Null or blank: "{name} must not be null or blank"; otherwise the trimmed text.
ArgResult<std::string> require_non_blank_text(JNIEnv* env, jobject target, const char* getter,
                                              std::string_view name);
// As require_non_blank_text, but the text is kept untrimmed.
ArgResult<std::string> required_text_getter(JNIEnv* env, jobject target, const char* getter,
                                            std::string_view name);
// Null or blank: absent; otherwise the text untrimmed.
ArgResult<std::optional<std::string>> keep_if_non_blank(JNIEnv* env, jobject target,
                                                        const char* getter);

}  // namespace kivnativeclient_jni::kiv_client
