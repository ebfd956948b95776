/*
 * Carries a put, append or copy from Java arguments to one core client call, and the core's answer
 * back into a Java map. Put and append share one reader that gathers the names, the body and the
 * client into a single record, while copy reads its two name pairs itself. Each step gives a value
 * or an error, and the first error is returned at once, so a failed conversion never reaches the
 * core.
 */
#include "kivnativeclient_jni/kiv_client/object_writes.h"

#include <utility>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/map_fill.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace core = kivnativeclient_core;

// Bucket and key, the optional body, then the client: the order of the write entries.
struct Upload {
  BucketKey names;
  std::optional<platform::bytes::Bytes> body;
  // Stays 0 when there is no body.
  std::int64_t length = 0;
  // Shared ownership keeps the client alive until the request returns, even if another holder lets
  // go of it meanwhile.
  std::shared_ptr<core::KivClient> client;
};

ArgResult<Upload> read_upload(JNIEnv* env, jlong handle, jstring bucket, jstring key,
                              jbyteArray data) {
  auto names = read_bucket_and_key(env, bucket, key);
  if (!names) return std::unexpected(names.error());
  auto bytes = read_byte_array(env, data);
  if (!bytes) return std::unexpected(bytes.error());
  Upload upload{std::move(*names), std::move(*bytes), 0, nullptr};
  // Measured here because the callers move the body away in the same call that passes the length.
  // Argument evaluation order is unspecified, so calling size() there could see a body already
  // moved from.
  if (upload.body) upload.length = static_cast<std::int64_t>(upload.body->size());
  auto client = lookup_client(handle);
  if (!client) return std::unexpected(client.error());
  upload.client = std::move(*client);
  return upload;
}

// The flag tells a missing CRC-32C from a real checksum of 0; the 0 passed for a missing one is
// only filler.
ChecksumTexts checksums_of(std::uint64_t crc64, const std::optional<std::uint32_t>& crc32c) {
  return checksum_texts(crc64, crc32c.has_value(), crc32c.value_or(0));
}

}  // namespace

ArgResult<jobject> run_put_object(JNIEnv* env, jlong handle, jstring bucket, jstring key,
                                  jbyteArray data, core::WriteOptions options) {
  auto upload = read_upload(env, handle, bucket, key, data);
  if (!upload) return std::unexpected(upload.error());
  auto put = from_core(upload->client->put_object(
      std::move(upload->names.bucket), std::move(upload->names.key), std::move(upload->body),
      upload->length, std::move(options), std::nullopt));
  if (!put) return std::unexpected(put.error());
  return MapFill(env)
      .text("etag", put->etag)
      .checksums(checksums_of(put->crc64, put->crc32c))
      .request_info(put->request_info)
      .finish();
}

ArgResult<jobject> run_append_object(JNIEnv* env, jlong handle, jstring bucket, jstring key,
                                     jbyteArray data, AppendPosition position,
                                     core::WriteOptions options) {
  auto upload = read_upload(env, handle, bucket, key, data);
  if (!upload) return std::unexpected(upload.error());
  std::optional<std::uint64_t> offset;
  // An unset flag leaves the offset empty, which differs from a set flag with offset 0.
  if (position.has_offset != JNI_FALSE) offset = static_cast<std::uint64_t>(position.offset);
  std::optional<std::uint64_t> crc64;
  // The cast keeps the bits of the signed Java long: -1 becomes 18446744073709551615.
  if (position.has_pre_hash_crc64 != JNI_FALSE)
    crc64 = static_cast<std::uint64_t>(position.pre_hash_crc64);
  auto appended = from_core(upload->client->append_object(
      std::move(upload->names.bucket), std::move(upload->names.key), std::move(upload->body),
      upload->length, offset, crc64, std::move(options)));
  if (!appended) return std::unexpected(appended.error());
  return MapFill(env)
      .checksums(checksums_of(appended->crc64, appended->crc32c))
      .number("nextAppendOffset", static_cast<std::int64_t>(appended->next_append_offset))
      .request_info(appended->request_info)
      .finish();
}

ArgResult<jobject> run_copy_object(JNIEnv* env, jlong handle, jstring src_bucket, jstring src_key,
                                   jstring dst_bucket, jstring dst_key,
                                   core::WriteOptions options) {
  auto source = read_bucket_and_key(env, src_bucket, src_key);
  if (!source) return std::unexpected(source.error());
  auto destination = read_bucket_and_key(env, dst_bucket, dst_key);
  if (!destination) return std::unexpected(destination.error());
  auto client = lookup_client(handle);
  if (!client) return std::unexpected(client.error());
  // The destination pair goes before the source pair, the reverse of this function's own
  // parameters. Both pairs have the same type, so swapping them would still compile and would copy
  // the wrong way.
  auto copied = from_core(
      (*client)->copy_object(std::move(destination->bucket), std::move(destination->key),
                             std::move(source->bucket), std::move(source->key), std::nullopt,
                             std::nullopt, std::move(options), std::nullopt, std::nullopt));
  if (!copied) return std::unexpected(copied.error());
  return MapFill(env).text("etag", copied->etag).request_info(copied->request_info).finish();
}

}  // namespace kivnativeclient_jni::kiv_client
