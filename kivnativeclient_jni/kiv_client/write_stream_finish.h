// The body of finishWriteStream: a registered write stream's pending upload,
// obtained once and kept in its entry, handed to Java as its record. The
// encoder is a parameter so that a test can fail the step after the finish.
#pragma once

#include <jni.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "kivnativeclient_core/write_stream/pending_upload.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"

namespace kivnativeclient_jni::kiv_client {

using PendingUploadEncoder = std::function<std::expected<std::string, std::string>(
    const kivnativeclient_core::write_stream::PendingUpload&)>;

// Finishes the stream unless its entry already holds the pending upload, encodes
// that with `encode`, makes the Java array and removes the handle, all under the
// entry's pending-upload lock. A failure after the finish keeps the handle and
// the pending upload, so a repeated call hands over the same upload.
ArgResult<jbyteArray> finish_write_stream(JNIEnv* env, std::int64_t stream_handle,
                                          const PendingUploadEncoder& encode);

}  // namespace kivnativeclient_jni::kiv_client
