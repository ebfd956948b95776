/*
 * Finishes a write stream and delivers its pending upload to Java under one lock, storing the
 * upload before the steps that may still fail, so that a later call resumes from the stored
 * upload.
 */
#include "kivnativeclient_jni/kiv_client/write_stream_finish.h"

#include <memory>
#include <utility>

#include "kivnativeclient_core/write_stream/writer.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"

namespace kivnativeclient_jni::kiv_client {

namespace ws = kivnativeclient_core::write_stream;

ArgResult<jbyteArray> finish_write_stream(JNIEnv* env, std::int64_t stream_handle,
                                          const PendingUploadEncoder& encode) {
  auto entry = registries().write_streams.lookup(stream_handle);
  if (!entry) return std::unexpected(entry.error());
  // Held to the end of the function: a second finish waits here and then finds either the stored
  // upload or, once the handle is gone, a removal that fails.
  auto guard = (*entry)->pending_lock.lock();
  if (!guard)
    return std::unexpected(NativeErrorInfo::local(std::string(kPendingUploadLockPoisoned)));
  if (!(*entry)->pending) {
    auto finished = from_core((*entry)->stream->finish());
    if (!finished) return std::unexpected(finished.error());
    (*entry)->pending = std::make_shared<ws::PendingUpload>(std::move(*finished));
  }
  auto encoded = encode(*(*entry)->pending);
  if (!encoded) return std::unexpected(NativeErrorInfo::local(std::move(encoded.error())));
  auto array = new_java_byte_array(
      env, {reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size()});
  if (!array) return std::unexpected(array.error());
  // Removal comes last because it gives up the only way back to the upload. If it fails, Java
  // never sees the array, so its local reference is dropped.
  if (auto removed = registries().write_streams.remove(stream_handle); !removed) {
    env->DeleteLocalRef(*array);
    return std::unexpected(removed.error());
  }
  return *array;
}

}  // namespace kivnativeclient_jni::kiv_client
