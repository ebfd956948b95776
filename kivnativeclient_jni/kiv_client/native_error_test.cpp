/*
 * Checks how errors become NativeErrorInfo values and how those values look once raised in a real
 * Java thread. The plain tests compare converted values directly; the fixture tests raise through
 * env_ and then take the pending exception to read its class, fields or text. Taking it matters
 * between steps, because a raise does nothing while an exception is still pending. The entry
 * wrappers and the logging shutdown report are tested the same way, with lambdas standing for the
 * native work.
 */
#include "kivnativeclient_jni/kiv_client/native_error.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/test_jvm.h"
#include "kivnativeclient_jni/native_logging/native_logging.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

// Every text field gets a different value, so a conversion that swaps two of them fails the
// comparison.
KivError server_error(std::int64_t status) {
  return KivError::server_error({.message = "The specified key does not exist.",
                                 .code = "NoSuchKey",
                                 .request_id = "req-9",
                                 .ec = "0017-00000001",
                                 .status_code = status});
}

TEST(NativeErrorInfoTest, ConversionsAndTextForm) {
  EXPECT_EQ(NativeErrorInfo::from_kiv_error(server_error(404)),
            (NativeErrorInfo{"NoSuchKey", "0017-00000001", "req-9",
                             "The specified key does not exist.", 404}));
  EXPECT_EQ(NativeErrorInfo::from_kiv_error(KivError::client_error("bad")),
            NativeErrorInfo::local("bad"));
  // Both conversions must join message and cause with the same text, although one reads the error
  // and the other consumes it. The owned call takes its parameter by value, so it works on a copy
  // of with_cause.
  auto with_cause = KivError::client_error_with_cause(
      "send failed", orv_kiv_sdk::KivErrorCauseKind::IoError, "connection reset");
  EXPECT_EQ(NativeErrorInfo::from_kiv_error(with_cause).message,
            "send failed, cause: connection reset");
  EXPECT_EQ(NativeErrorInfo::from_kiv_error_owned(with_cause).message,
            "send failed, cause: connection reset");
  EXPECT_EQ(NativeErrorInfo::from_jni_error(java_exception_thrown()).message,
            "Java exception was thrown");
  EXPECT_EQ(NativeErrorInfo::local("invalid read stream handle").to_text(),
            "status_code=0, code=, ec=, request_id=, message=invalid read stream handle");
}

class RaiseTest : public testing::JvmTest {};

TEST_F(RaiseTest, ServerAndLocalFailuresReachJavaWithTheirFields) {
  throw_native_exception(env_, NativeErrorInfo::from_kiv_error(server_error(404)));
  jthrowable e = take_exception();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(class_name(e), "org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivException");
  // The fields are joined as status, code, ec, request id and message, which pins the argument
  // order used for the Java constructor.
  EXPECT_EQ(exception_fields(e),
            "404|NoSuchKey|0017-00000001|req-9|The specified key does not exist.");

  throw_native_exception(env_, NativeErrorInfo::local("invalid native client handle"));
  // A local failure has status 0 and three empty strings, hence four bars in a row before the
  // message.
  EXPECT_EQ(exception_fields(take_exception()), "0||||invalid native client handle");

  // 4294967496 is 2^32 + 200, so plain narrowing would report a believable 200. The expected 0
  // shows that the range check came first.
  throw_native_exception(env_, NativeErrorInfo::from_kiv_error(server_error(4294967496)));
  EXPECT_EQ(exception_fields(take_exception()).substr(0, 2), "0|");
}

TEST_F(RaiseTest, PendingJavaExceptionWinsAndIsReportedOnStandardError) {
  env_->ThrowNew(env_->FindClass("java/lang/IllegalArgumentException"), "from a getter");
  ::testing::internal::CaptureStderr();
  // The exception raised by the getter must survive this call, so the caller sees the first
  // failure and the later one is only logged.
  throw_native_exception(env_, NativeErrorInfo::local("ignored"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "throw NativeKivException failed: Java exception was thrown\n");
  EXPECT_EQ(class_name(take_exception()), "java.lang.IllegalArgumentException");
}

TEST_F(RaiseTest, EntryFrameTurnsFailuresAndThrownExceptionsIntoNativeKivException) {
  // The zero passed to run_entry is the return value for a failure; Java discards it because an
  // exception is pending.
  jlong handle = run_entry(env_, jlong{0}, [] {
    return std::expected<jlong, NativeErrorInfo>(std::unexpected(NativeErrorInfo::local("no")));
  });
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(exception_fields(take_exception()), "0||||no");

  // A C++ exception must not cross into the JVM. An out-of-memory failure gets a fixed text, while
  // the runtime_error below keeps its own what() text.
  jobject map = run_entry(env_, jobject{nullptr}, []() -> std::expected<jobject, NativeErrorInfo> {
    throw std::bad_alloc();
  });
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(exception_fields(take_exception()), "0||||native library failure: out of memory");

  run_void_entry(env_, []() -> std::expected<void, NativeErrorInfo> {
    throw std::runtime_error("library threw");
  });
  EXPECT_EQ(exception_fields(take_exception()), "0||||native library failure: library threw");

  // 7 differs from the fallback 0, so this proves that the lambda's value is returned and nothing
  // is raised.
  jint ok = run_entry(env_, jint{0}, [] { return std::expected<jint, NativeErrorInfo>(7); });
  EXPECT_EQ(ok, 7);
  EXPECT_FALSE(env_->ExceptionCheck());
}

TEST_F(RaiseTest, LoggingShutdownFailureIsIllegalStateException) {
  native_logging::report_logging_shutdown(env_, [] { return std::expected<void, std::string>(); });
  EXPECT_FALSE(env_->ExceptionCheck());

  native_logging::report_logging_shutdown(env_, [] {
    return std::expected<void, std::string>(
        std::unexpected(std::string("tracing log guard lock is poisoned")));
  });
  jthrowable e = take_exception();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(class_name(e), "java.lang.IllegalStateException");
  EXPECT_EQ(text_of(e), "java.lang.IllegalStateException: tracing log guard lock is poisoned");

  // The thrown text "unexpected" does not reach Java: a throwing shutdown gets a fixed message,
  // unlike one that returns an error.
  native_logging::report_logging_shutdown(
      env_, []() -> std::expected<void, std::string> { throw std::runtime_error("unexpected"); });
  EXPECT_EQ(text_of(take_exception()),
            "java.lang.IllegalStateException: Native Library logging shutdown panicked");
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
