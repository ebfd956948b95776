// The library's load and unload hooks: the JDK class cache is built at load and
// native logging started; unload drops the cache.
#include <jni.h>

#include <cstdio>
#include <string>

#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"
#include "kivnativeclient_jni/native_logging/native_logging.h"

namespace {

void load_failed(const std::string& reason) {
  std::fprintf(stderr, "JNI JDK method cache initialization failed: %s\n", reason.c_str());
  std::fflush(stderr);
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  using namespace kivnativeclient_jni::kiv_client;
  try {
    JNIEnv* env = nullptr;
    if (jint state = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_1); state != JNI_OK) {
      load_failed("GetEnv failed with error code " + std::to_string(state));
      return -1;
    }
    auto cache = JdkMethodCache::build(env);
    if (!cache) {
      // A class that cannot be found leaves its error pending; the load reports it here.
      env->ExceptionClear();
      load_failed(cache.error().text);
      return -1;
    }
    store_jdk_method_cache(std::move(*cache));
  } catch (...) {
    load_failed(unexpected_failure_message(std::current_exception()));
    return -1;
  }
  try {
    kivnativeclient_jni::native_logging::start_native_logging(vm);
  } catch (...) {
    // Logging is optional; the library stays usable without it.
    std::fprintf(stderr, "Native KIV tracing initialization skipped: %s\n",
                 unexpected_failure_message(std::current_exception()).c_str());
  }
  return JNI_VERSION_1_8;
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM*, void*) {
  kivnativeclient_jni::kiv_client::clear_jdk_method_cache();
}
