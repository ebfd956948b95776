// Test support: the embedded JVM with a core client over the fake backend
// registered in the process registry, so tests call the exported entries
// directly and look at what reached the backend; plus Java value builders.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/test_jvm.h"

namespace kivnativeclient_jni::kiv_client::testing {

inline constexpr const char* kJniPackage = "org/apache/hadoop/fs/kivfs/object/kiv/jni/";

class FakeClientTest : public JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    made_ = kivnativeclient_core::test_support::make_client();
    ASSERT_TRUE(made_.client) << "the client over the fake backend could not be built";
    backend().add_bucket("b");
    auto handle = register_client(ClientEntry{made_.client, nullptr});
    ASSERT_TRUE(handle) << handle.error().message;
    handle_ = *handle;
  }
  void TearDown() override {
    if (handle_ != 0) (void)destroy_client(registries(), handle_);
    JvmTest::TearDown();
  }

  kivnativeclient_core::test_support::FakeUniClient& backend() { return *made_.backend; }

  jstring str(const char* text) {
    jstring s = env_->NewStringUTF(text);
    check();
    return s;
  }

  // A new object of a class of the Java side, made with its no-argument constructor.
  jobject new_option(const char* simple_name) {
    const std::string cls = fmt::format("{}{}", kJniPackage, simple_name);
    jclass c = env_->FindClass(cls.c_str());
    check();
    jobject o = env_->NewObject(c, env_->GetMethodID(c, "<init>", "()V"));
    check();
    return o;
  }

  // Calls a fluent setter "name(argument signature)Lclass;" of an option object.
  template <class Arg>
  jobject set(jobject target, const char* name, const char* argument_signature, Arg value) {
    jclass c = env_->GetObjectClass(target);
    const std::string name_of_class = class_name(target);
    const std::string signature = fmt::format("({})L{}{};", argument_signature, kJniPackage,
                                              name_of_class.substr(name_of_class.rfind('.') + 1));
    env_->CallObjectMethod(target, env_->GetMethodID(c, name, signature.c_str()), value);
    check();
    return target;
  }
  jobject set_text(jobject target, const char* name, const char* value) {
    return set(target, name, "Ljava/lang/String;", value == nullptr ? nullptr : str(value));
  }

  jobject new_hash_map() {
    jclass c = env_->FindClass("java/util/HashMap");
    jobject m = env_->NewObject(c, env_->GetMethodID(c, "<init>", "()V"));
    check();
    return m;
  }
  void put(jobject map, jobject key, jobject value) {
    call_object(map,
                method("java/util/HashMap", "put",
                       "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;"),
                key, value);
  }
  jobject boxed_int(jint value) {
    jclass c = env_->FindClass("java/lang/Integer");
    jobject o = env_->NewObject(c, env_->GetMethodID(c, "<init>", "(I)V"), value);
    check();
    return o;
  }

  // The message of the NativeKivException the last entry raised ("" when none).
  std::string raised() {
    if (!env_->ExceptionCheck()) return "";
    return exception_fields(take_exception());
  }

  kivnativeclient_core::test_support::ClientUnderTest made_;
  std::int64_t handle_ = 0;
};

}  // namespace kivnativeclient_jni::kiv_client::testing
