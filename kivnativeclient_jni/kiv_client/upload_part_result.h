// The result map of the part uploads: part number, etag, the part's CRC-64 and
// the CRC-32C that the service reported in its response headers.
#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>

#include "kivnativeclient_core/uni_client.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"

namespace kivnativeclient_jni::kiv_client {

// The CRC-32C of a part upload's response headers: every header named like a
// CRC-32C header (ASCII case ignored), its value trimmed; different values fail
// with "conflicting CRC32C response headers"; none, or an empty value, is absent.
ArgResult<std::optional<std::uint32_t>> crc32c_from_response_headers(
    const kivnativeclient_core::HeaderMap& headers);

// "partNumber", "etag", the checksum fields, "requestId", "statusCode".
ArgResult<jobject> build_upload_part_result(JNIEnv* env,
                                            const kivnativeclient_core::UniUploadPartOutput& part);

}  // namespace kivnativeclient_jni::kiv_client
