// Conversion and checks of the Java arguments the entry points share: strings
// (modified UTF-8 to UTF-8, with named null checks), string arrays, the byte
// range checks of the stream calls, and checksum texts.
#pragma once

#include <jni.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivnativeclient_jni/kiv_client/native_error.h"
#include "platform/bytes/bytes.h"

namespace kivnativeclient_jni::kiv_client {

template <class T>
using ArgResult = std::expected<T, NativeErrorInfo>;

// A null reference fails with "{name} must not be null".
ArgResult<std::string> java_string_to_text(JNIEnv* env, jstring value, std::string_view name);
// A null reference gives an absent text.
ArgResult<std::optional<std::string>> optional_java_string_to_text(JNIEnv* env, jstring value);

struct BucketKey {
  std::string bucket;
  std::string key;
};
struct UploadTarget {
  std::string bucket;
  std::string key;
  std::string upload_id;
};

ArgResult<BucketKey> read_bucket_and_key(JNIEnv* env, jstring bucket, jstring key);
ArgResult<UploadTarget> read_upload_target(JNIEnv* env, jstring bucket, jstring key,
                                           jstring upload_id);
// Element `index` of both concat source arrays, inside a local frame of its own.
ArgResult<BucketKey> read_concat_source(JNIEnv* env, jobjectArray source_buckets,
                                        jobjectArray source_keys, jsize index);
// Every element in index order; a null array or element fails with "{name} must not be null".
ArgResult<std::vector<std::string>> read_string_array(JNIEnv* env, jobjectArray array,
                                                      std::string_view name);

// The whole array copied once into a buffer that request bodies share; null gives absent.
ArgResult<std::optional<platform::bytes::Bytes>> read_byte_array(JNIEnv* env, jbyteArray array);
// A new Java byte array of exactly the data's length, filled in one copy.
ArgResult<jbyteArray> new_java_byte_array(JNIEnv* env, std::span<const std::uint8_t> data);

NativeErrorInfo offset_range_error();
NativeErrorInfo dst_offset_range_error();

// The checks of writeStream's (data, offset, length), in order; the array length.
ArgResult<jsize> check_write_range(JNIEnv* env, jbyteArray data, jint offset, jint length);
// The checks of readStreamInto's (stream offset, dst, dst offset, length); the array length.
ArgResult<jsize> check_read_into_range(JNIEnv* env, jlong stream_offset, jbyteArray dst,
                                       jint dst_offset, jint length);

// "x-kiv-hash-crc32c" or "x-pel-file-hash-crc32c", ASCII case ignored.
bool is_crc32c_header(std::string_view name);
// Empty: absent. One leading "+", then digits within 32 bits; else
// "checksum crc32c must be an unsigned decimal value: {text}".
ArgResult<std::optional<std::uint32_t>> parse_crc32c_text(std::string_view text);

struct ChecksumTextPair {
  std::optional<std::string> crc64;
  std::optional<std::string> crc32c;
};
// A lookup result's checksum texts: none for a folder; for a file the CRC-64 and
// the CRC-32C text normalised through parse_crc32c_text.
ArgResult<ChecksumTextPair> lookup_checksum_texts(bool is_file, std::uint64_t crc64,
                                                  std::string_view crc32c_text);

std::string u64_decimal_text(std::uint64_t value);
std::string u32_decimal_text(std::uint32_t value);

}  // namespace kivnativeclient_jni::kiv_client
