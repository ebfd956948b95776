/*
 * Sets up logging once per process and raises shutdown failures to Java. start_native_logging runs
 * the set-up under a once-flag: properties are read through JNI, parsed, and lead either to the
 * core's log files or to a standard error sink. The resulting LoggingState is kept, and on each
 * load it decides which target, if any, gets the start message. Problems met on the way are
 * printed straight to standard error, as no sink may be installed yet.
 */
#include "kivnativeclient_jni/native_logging/native_logging.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"
#include "kivnativeclient_jni/kiv_client/local_ref.h"
#include "kivnativeclient_jni/kiv_client/modified_utf8.h"
#include "kivnativeclient_jni/native_logging/stderr_sink.h"
#include "orv_kiv_sdk/common/no_destructor.h"
#include "platform/log/log.h"

namespace kivnativeclient_jni::native_logging {
namespace {

using kiv_client::JniError;
using kiv_client::JniResult;
using kiv_client::LocalRef;

constexpr std::string_view kTarget = "kivnativeclient_jni::native_logging";

void stderr_line(const std::string& line) {
  // The line is passed as an argument and not as the format, so a percent sign in an error text is
  // printed as it is.
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

struct StateCell {
  std::once_flag once;
  LoggingState state;
};

// The function-local static is built on the first call, and the language guards that step against
// concurrent callers, so all of them share one flag and one state.
StateCell& state_cell() {
  static orv_kiv_sdk::common::NoDestructor<StateCell> cell;
  return cell.get();
}

JniResult<std::optional<std::string>> call_get_property(JNIEnv* env, std::string_view name) {
  LocalRef<jclass> system(env, env->FindClass("java/lang/System"));
  // Most JNI functions must not be called while an exception is pending, so each step that can
  // throw is checked before the next one starts.
  if (auto checked = kiv_client::check_exception(env); !checked) {
    return std::unexpected(checked.error());
  }
  jmethodID get_property =
      env->GetStaticMethodID(system.get(), "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
  if (auto checked = kiv_client::check_exception(env); !checked) {
    return std::unexpected(checked.error());
  }
  auto key = kiv_client::new_java_string(env, name);
  if (!key) return std::unexpected(key.error());
  LocalRef<jstring> key_ref(env, *key);
  LocalRef<jstring> value(env, static_cast<jstring>(env->CallStaticObjectMethod(
                                   system.get(), get_property, key_ref.get())));
  if (auto checked = kiv_client::check_exception(env); !checked) {
    return std::unexpected(checked.error());
  }
  // Null without an exception is Java's answer for a property that is not set, so it becomes an
  // absent value and not an error.
  if (!value) return std::optional<std::string>();
  auto text = kiv_client::java_string_to_text(env, value.get(), name);
  if (!text) return std::unexpected(JniError{text.error().message});
  return std::optional<std::string>(std::move(*text));
}

// Falls back to standard error, saying why file logging is unavailable.
LoggingState file_logging_unavailable(const std::string& reason, LogLevel level) {
  stderr_line(fmt::format("Native KIV file logging unavailable: {}; using stderr", reason));
  return install_stderr_logging(level);
}

}  // namespace

std::optional<std::string> read_log_property(JavaVM* vm, std::string_view name) {
  JNIEnv* env = nullptr;
  bool attached = false;
  jint state = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_1);
  // Only a thread the JVM does not know yet is attached, and `attached` remembers it so that the
  // same thread is detached at the end. A thread that came in attached must stay so, because its
  // caller goes on using its environment.
  if (state == JNI_EDETACHED) {
    state = vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
    attached = state == JNI_OK;
  }
  if (state != JNI_OK) {
    stderr_line(fmt::format(
        "Native KIV cannot read {}; using its default: GetEnv failed with error code {}", name,
        state));
    return std::nullopt;
  }
  auto value = call_get_property(env, name);
  std::optional<std::string> result;
  if (value) {
    result = std::move(*value);
  } else {
    // A pending exception would otherwise get in the way of the JNI calls for the next property,
    // or surface in the Java code that loads the library. Clearing does nothing when none is
    // pending.
    env->ExceptionClear();
    stderr_line(
        fmt::format("Native KIV cannot read {}; using its default: {}", name, value.error().text));
  }
  if (attached) vm->DetachCurrentThread();
  return result;
}

PropertyValues read_log_settings(JavaVM* vm) {
  PropertyValues values;
  for (std::string_view name : kLogProperties) {
    // Unset and unreadable properties are both left out of the map, so the parsers apply their
    // defaults, and one failed read does not stop the others.
    if (auto value = read_log_property(vm, name))
      values.emplace(std::string(name), std::move(*value));
  }
  return values;
}

LoggingState install_stderr_logging(LogLevel level) {
  // An existing sink is left in place. The Skipped state then keeps start_native_logging from
  // sending its message through that sink.
  if (platform::log::current_sink()) {
    stderr_line(
        "Native KIV tracing initialization skipped: a process-wide log sink is already "
        "installed");
    return {LoggingState::Kind::Skipped, "", level};
  }
  // For LogLevel::Off the facade level is absent: the sink is still installed but keeps no record.
  platform::log::set_sink(std::make_shared<StderrSink>(facade_level(level), colour_wanted()));
  return {LoggingState::Kind::StandardError, "", level};
}

LoggingState set_up_from_properties(const PropertyValues& values) {
  // The level is parsed on its own because it cannot fail. If read_settings then rejects, say, a
  // file size of "0", the fallback to standard error still uses the configured level.
  const LogLevel level = parse_log_level(values);
  auto settings = read_settings(values);
  if (!settings) return file_logging_unavailable(settings.error(), level);
  // This comes before the prefix check, so a bad prefix is reported only when a directory asks for
  // files.
  if (!settings->directory) return install_stderr_logging(level);
  if (!is_valid_log_prefix(settings->file_prefix)) {
    return file_logging_unavailable(
        "invalid kiv.log.file.prefix: use letters, digits, dot, underscore or hyphen", level);
  }
  const std::string common_name = common_log_name(settings->file_prefix);
  const std::string audit_name = audit_log_name(settings->file_prefix);
  std::expected<void, std::string> initialised;
  // An exception leaving this function would pass through std::call_once, which leaves the flag
  // unset, and go on towards the JNI caller. It is turned into the fallback instead.
  try {
    initialised = kivnativeclient_core::common::init_tracing_log(
        *settings->directory, common_name, common_directives(level, audit_name), audit_name,
        audit_directives(level, common_name), {},
        kivnativeclient_core::common::RollingSettings{
            settings->max_file_size, settings->max_file_number, settings->rotate_daily});
  } catch (...) {
    return file_logging_unavailable("Core tracing initialization panicked", level);
  }
  // An aborted set-up is reported by the one fixed line, whatever stopped it.
  if (!initialised) return file_logging_unavailable("Core tracing initialization panicked", level);
  return {LoggingState::Kind::FileLogging, common_name, level};
}

void start_native_logging(JavaVM* vm) {
  StateCell& cell = state_cell();
  bool ran = false;
  // A concurrent caller waits here until the first one has finished, so the state can be read
  // below without a lock. Later callers skip the lambda, and `ran` stays false for them.
  std::call_once(cell.once, [&] {
    cell.state = set_up_from_properties(read_log_settings(vm));
    ran = true;
  });
  const char* message =
      ran ? "Native KIV tracing initialized" : "Native KIV tracing reused after library reload";
  switch (cell.state.kind) {
    case LoggingState::Kind::FileLogging:
      // The common log's name serves as the target. audit_directives switches that name off, which
      // keeps this message out of the audit log.
      platform::log::info(cell.state.common_name, "{}", message);
      break;
    case LoggingState::Kind::StandardError:
      platform::log::info(kTarget, "{}", message);
      break;
    case LoggingState::Kind::Skipped:
      break;
  }
}

void report_logging_shutdown(JNIEnv* env,
                             const std::function<std::expected<void, std::string>()>& shutdown) {
  std::string error;
  try {
    auto result = shutdown();
    if (result) return;
    error = result.error();
  } catch (...) {
    error = "Native Library logging shutdown panicked";
  }
  LocalRef<jclass> cls(env, env->FindClass("java/lang/IllegalStateException"));
  // If the class lookup itself threw, that exception stays pending and is what Java sees; the
  // shutdown failure then goes to standard error only.
  if (env->ExceptionCheck() || !cls) {
    stderr_line(fmt::format("Native Library cannot report logging shutdown failure: {}",
                            "Java exception was thrown"));
    return;
  }
  // JNI takes modified UTF-8, which encodes NUL and characters beyond U+FFFF differently from
  // plain UTF-8. ThrowNew only marks the exception as pending; Java sees it once the native method
  // returns.
  if (env->ThrowNew(cls.get(), kiv_client::utf8_to_modified_utf8(error).c_str()) != 0) {
    stderr_line(fmt::format("Native Library cannot report logging shutdown failure: {}",
                            "ThrowNew failed"));
  }
}

}  // namespace kivnativeclient_jni::native_logging
