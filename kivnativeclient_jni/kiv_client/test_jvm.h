// Test support: one JVM embedded in the test process (created on first use with
// -Xcheck:jni and the Java side's jar on its class path), a fixture that frames
// each test's local references, and small helpers to look at Java values.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <optional>
#include <string>

#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"

namespace kivnativeclient_jni::kiv_client::testing {

// The static is initialised once, so the whole process shares one JVM and one set of options. A
// failed creation is remembered too: later calls return the same null pointer without a new
// attempt, and each test then fails in SetUp.
inline JavaVM* test_jvm() {
  static JavaVM* vm = [] {
    // The macro is joined to the prefix at compile time, so it must expand to a string literal.
    static char class_path[] = "-Djava.class.path=" KIV_TEST_CLASS_PATH;
    JavaVMOption options[3];
    options[0].optionString = class_path;
    options[1].optionString = const_cast<char*>("-Xcheck:jni");
    // Reduces the JVM's own use of operating system signals, which leaves signals such as an
    // interrupt to the test process.
    options[2].optionString = const_cast<char*>("-Xrs");
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 3;
    args.options = options;
    // With this set to false, an option the JVM does not know makes the creation fail instead of
    // being skipped.
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* created = nullptr;
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(&created, reinterpret_cast<void**>(&env), &args) != JNI_OK) return created;
    return created;
  }();
  return vm;
}

// Gives each test a frame of local references and a filled method cache, and checks at the end
// that no Java exception was left behind. The JVM and the cache outlive the single test; the
// references do not.
class JvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KIV_TEST_SKIP_JVM
    // The skip returns from SetUp before env_ is set, which is why TearDown has to accept a null
    // env_.
    GTEST_SKIP() << "a JVM does not run under the sanitizers";
#endif
    JavaVM* vm = test_jvm();
    ASSERT_NE(vm, nullptr) << "the test JVM could not be created";
    // GetEnv succeeds only on a thread attached to the JVM. The thread that created it is
    // attached, so tests must run on that one.
    ASSERT_EQ(vm->GetEnv(reinterpret_cast<void**>(&env_), JNI_VERSION_1_8), JNI_OK);
    // The helpers below never delete their local references, so this frame collects them until
    // TearDown. A test that loops over many objects should push frames of its own.
    ASSERT_EQ(env_->PushLocalFrame(256), 0);
    // The cache is shared by the whole process and is built only when there is none, be it for the
    // first test or after one that cleared it.
    if (!current_jdk_method_cache()) {
      auto cache = JdkMethodCache::build(env_);
      ASSERT_TRUE(cache) << cache.error().text;
      store_jdk_method_cache(std::move(*cache));
    }
  }
  void TearDown() override {
    if (env_ == nullptr) return;
    // An exception left pending would carry over into the next test on this thread, so it is
    // printed, cleared and counted as a failure here.
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      env_->ExceptionClear();
      ADD_FAILURE() << "a Java exception was left pending";
    }
    env_->PopLocalFrame(nullptr);
  }

  // Every call below is followed by the exception check -Xcheck:jni asks for.
  void check() {
    // Records a failure without ending the test, so the caller still goes on with whatever the JNI
    // call returned.
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      env_->ExceptionClear();
      ADD_FAILURE() << "unexpected Java exception";
    }
  }

  // The arguments pass through C varargs without conversion to the Java signature, so each must
  // already have the matching JNI type.
  template <class... Args>
  jobject call_object(jobject target, jmethodID method, Args... args) {
    jobject result = env_->CallObjectMethod(target, method, args...);
    check();
    return result;
  }

  template <class... Args>
  jint call_int(jobject target, jmethodID method, Args... args) {
    jint result = env_->CallIntMethod(target, method, args...);
    check();
    return result;
  }

  // Looks the method up anew on each call and leaves a class reference in the current frame. The
  // class name is written with slashes.
  jmethodID method(const char* cls, const char* name, const char* signature) {
    jclass c = env_->FindClass(cls);
    check();
    jmethodID id = env_->GetMethodID(c, name, signature);
    check();
    return id;
  }

  // String.valueOf-like text of a Java object; "null" for null.
  std::string text_of(jobject object) {
    // An absent map entry and a real text "null" look the same here; use map_has to tell them
    // apart.
    if (object == nullptr) return "null";
    return utf16_to_utf8(static_cast<jstring>(
        call_object(object, method("java/lang/Object", "toString", "()Ljava/lang/String;"))));
  }

  // The result is modified UTF-8. A zero character comes out as C0 80, so copying up to the
  // terminator does not cut the text short. The copy is made before the characters are released.
  std::string utf16_to_utf8(jstring string) {
    const char* chars = env_->GetStringUTFChars(string, nullptr);
    std::string out(chars);
    env_->ReleaseStringUTFChars(string, chars);
    return out;
  }

  std::string class_name(jobject object) {
    jobject cls =
        call_object(object, method("java/lang/Object", "getClass", "()Ljava/lang/Class;"));
    return utf16_to_utf8(static_cast<jstring>(
        call_object(cls, method("java/lang/Class", "getName", "()Ljava/lang/String;"))));
  }

  // The method is resolved on HashMap, so the map must be one. A null result means either no such
  // key or a null value.
  jobject map_get(jobject map, const char* key) {
    return call_object(map,
                       method("java/util/HashMap", "get", "(Ljava/lang/Object;)Ljava/lang/Object;"),
                       env_->NewStringUTF(key));
  }

  int map_size(jobject map) { return call_int(map, method("java/util/HashMap", "size", "()I")); }

  bool map_has(jobject map, const char* key) {
    jboolean has = env_->CallBooleanMethod(
        map, method("java/util/HashMap", "containsKey", "(Ljava/lang/Object;)Z"),
        env_->NewStringUTF(key));
    check();
    return has == JNI_TRUE;
  }

  // An index out of range throws in Java and is recorded as a test failure by the exception check.
  jobject list_get(jobject list, jint index) {
    return call_object(list, method("java/util/ArrayList", "get", "(I)Ljava/lang/Object;"), index);
  }

  int list_size(jobject list) {
    return call_int(list, method("java/util/ArrayList", "size", "()I"));
  }

  // The pending exception, taken out of the thread.
  jthrowable take_exception() {
    // The reference stays valid after the clear. Take the exception before using other helpers,
    // since most JNI calls are not allowed while one is pending.
    jthrowable pending = env_->ExceptionOccurred();
    env_->ExceptionClear();
    return pending;
  }

  // "statusCode|code|ec|requestId|message" of a NativeKivException.
  std::string exception_fields(jthrowable e) {
    const char* cls = "org/apache/hadoop/fs/kivfs/object/kiv/jni/NativeKivException";
    // A getter that returns null shows as the word null, so an unset field differs from an empty
    // one.
    auto text = [&](const char* getter) {
      auto s = static_cast<jstring>(call_object(e, method(cls, getter, "()Ljava/lang/String;")));
      return s == nullptr ? std::string("null") : utf16_to_utf8(s);
    };
    jint status = call_int(e, method(cls, "getStatusCode", "()I"));
    return std::to_string(status) + "|" + text("getCode") + "|" + text("getEc") + "|" +
           text("getRequestId") + "|" + text("getMessage");
  }

  // Takes raw UTF-16 units, so a test can build strings that are not valid text, such as one with
  // a lone surrogate.
  jstring java_string_from_utf16(std::u16string_view units) {
    return env_->NewString(reinterpret_cast<const jchar*>(units.data()),
                           static_cast<jsize>(units.size()));
  }

  // Belongs to the thread that ran SetUp and must not be used from another one.
  JNIEnv* env_ = nullptr;
};

}  // namespace kivnativeclient_jni::kiv_client::testing
