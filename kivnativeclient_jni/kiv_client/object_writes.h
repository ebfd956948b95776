// The bodies of the single-request object write entries (put, append, copy).
// Every Java argument is converted before the client is looked up; the byte
// array is copied once and shared with the request.
#pragma once

#include <jni.h>

#include "kivnativeclient_core/options.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"

namespace kivnativeclient_jni::kiv_client {

struct AppendPosition {
  jboolean has_offset = JNI_FALSE;
  jlong offset = 0;
  jboolean has_pre_hash_crc64 = JNI_FALSE;
  // Its 64 bits are the unsigned CRC-64 of the object before the append.
  jlong pre_hash_crc64 = 0;
};

// Each returns the result map (a local reference) or the failure to raise.
ArgResult<jobject> run_put_object(JNIEnv* env, jlong handle, jstring bucket, jstring key,
                                  jbyteArray data, kivnativeclient_core::WriteOptions options);
ArgResult<jobject> run_append_object(JNIEnv* env, jlong handle, jstring bucket, jstring key,
                                     jbyteArray data, AppendPosition position,
                                     kivnativeclient_core::WriteOptions options);
ArgResult<jobject> run_copy_object(JNIEnv* env, jlong handle, jstring src_bucket, jstring src_key,
                                   jstring dst_bucket, jstring dst_key,
                                   kivnativeclient_core::WriteOptions options);
}  // namespace kivnativeclient_jni::kiv_client
