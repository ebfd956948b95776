// Native logging of the library when a JVM loads it: settings from the Java
// system properties, rolling files when a directory is given (else standard
// error), set up once per process; and the shutdown that flushes the files.
#pragma once

#include <jni.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "kivnativeclient_jni/native_logging/log_settings.h"

namespace kivnativeclient_jni::native_logging {

struct LoggingState {
  enum class Kind { FileLogging, StandardError, Skipped };
  Kind kind = Kind::Skipped;
  // The common log name, for FileLogging.
  std::string common_name;
  LogLevel level = LogLevel::Warn;
};

// Called by JNI_OnLoad: sets logging up on the first load in the process and
// says so ("Native KIV tracing initialized"), or says it is reused.
void start_native_logging(JavaVM* vm);

// The property's value, or absent when not set or unreadable (then a line on
// standard error says the default applies).
std::optional<std::string> read_log_property(JavaVM* vm, std::string_view name);
PropertyValues read_log_settings(JavaVM* vm);

// Sets logging up from property values: files, or standard error on any problem.
LoggingState set_up_from_properties(const PropertyValues& values);
LoggingState install_stderr_logging(LogLevel level);

// Runs `shutdown`; an error text (or anything thrown) is raised to Java as
// java.lang.IllegalStateException.
void report_logging_shutdown(JNIEnv* env,
                             const std::function<std::expected<void, std::string>()>& shutdown);

}  // namespace kivnativeclient_jni::native_logging
