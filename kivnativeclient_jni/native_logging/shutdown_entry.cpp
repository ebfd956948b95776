// The exported entry that flushes and stops native file logging.
#include <jni.h>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_jni/native_logging/native_logging.h"

// Gives Java a native method that stops file logging. The core's shutdown is passed on as a
// callable, so that its error or exception comes back as a Java exception.
extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_shutdownTracingLogs(JNIEnv* env,
                                                                                   jclass) {
  kivnativeclient_jni::native_logging::report_logging_shutdown(
      env, [] { return kivnativeclient_core::common::shutdown_tracing_logs(); });
}
