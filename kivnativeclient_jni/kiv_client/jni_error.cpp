/*
 * Builds the two JniError values, one with a fixed text and one naming where the null turned up.
 */
#include "kivnativeclient_jni/kiv_client/jni_error.h"

#include <fmt/format.h>

namespace kivnativeclient_jni::kiv_client {

JniError java_exception_thrown() { return {"Java exception was thrown"}; }

JniError null_pointer(std::string_view what) { return {fmt::format("Null pointer in {}", what)}; }

}  // namespace kivnativeclient_jni::kiv_client
