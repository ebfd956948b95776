// Read stream entries: open a read stream on an object and register it, read
// at stream offsets into a new array or into the caller's, report what the
// stream knows about its object, and close or abort it.
#include <jni.h>

#include <algorithm>
#include <memory>
#include <span>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/read_stream/stream.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/jni_error.h"
#include "kivnativeclient_jni/kiv_client/map_fill.h"

namespace kiv = kivnativeclient_jni::kiv_client;
using kivnativeclient_core::ReadStream;

namespace {

// The caller gets a shared_ptr of its own, so the stream outlives the registry entry if the handle
// is removed while a read still runs.
kiv::ArgResult<std::shared_ptr<ReadStream>> lookup_read_stream(jlong handle) {
  auto entry = kiv::registries().read_streams.lookup(handle);
  if (!entry) return std::unexpected(entry.error());
  return (*entry)->stream;
}

// Removes the handle and ends its stream (close or abort); nothing happens for a
// handle that is not registered.
void end_read_stream(JNIEnv* env, jlong handle, bool abort) {
  kiv::run_void_entry(env, [&]() -> kiv::ArgResult<void> {
    // The handle leaves the registry before the stream is ended, so a lookup that starts in
    // between fails instead of finding a stream on its way out.
    auto removed = kiv::registries().read_streams.remove(handle);
    if (!removed) return std::unexpected(removed.error());
    // An unregistered handle gives an empty result here, not an error, which is what makes a
    // second close or an abort after close harmless to the caller.
    if (*removed && (*removed)->stream) {
      if (abort)
        (*removed)->stream->abort();
      else
        (*removed)->stream->close();
    }
    return {};
  });
}

}  // namespace

// Checks and converts the Java arguments first, so a bad one is reported before the core opens
// anything, then registers the opened stream and returns its handle. On failure Java sees 0 with
// an exception.
extern "C" JNIEXPORT jlong JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_openReadStream(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jstring etag, jboolean has_size,
    jlong size, jboolean has_crc64, jlong crc64, jboolean open_now, jboolean read_flag1,
    jboolean read_flag2, jlong read_size) {
  return kiv::run_entry(env, jlong{0}, [&]() -> kiv::ArgResult<jlong> {
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    auto names = kiv::read_bucket_and_key(env, bucket, key);
    if (!names) return std::unexpected(names.error());
    auto etag_text = kiv::optional_java_string_to_text(env, etag);
    if (!etag_text) return std::unexpected(etag_text.error());
    // A size without has_size is ignored, whatever its value: -5 is refused with the flag set and
    // accepted without it.
    if (has_size && size < 0)
      return std::unexpected(kiv::NativeErrorInfo::local("size must be non-negative"));
    // The has_ flags become optionals, since a jlong has no spare value for "absent". The CRC64
    // keeps its bit pattern through the cast, so a Java -1 becomes 18446744073709551615. A
    // read_size of 0 or less leaves the part size unset.
    kivnativeclient_core::KivClient::ReadStreamRequest request{
        .bucket = std::move(names->bucket),
        .key = std::move(names->key),
        .etag = std::move(*etag_text),
        .size = has_size ? std::optional<std::int64_t>(size) : std::nullopt,
        .crc64 = has_crc64 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(crc64))
                           : std::nullopt,
        .open_at_once = open_now != JNI_FALSE,
        .prefetch_mode = read_flag1 != JNI_FALSE,
        .keep_history = read_flag2 != JNI_FALSE,
        .part_size = read_size > 0 ? std::optional<std::int64_t>(read_size) : std::nullopt};
    auto stream = kiv::from_core((*client)->open_read_stream(std::move(request)));
    if (!stream) return std::unexpected(stream.error());
    auto entry = std::make_shared<kiv::ReadStreamEntry>(
        kiv::ReadStreamEntry{*stream, kiv::read_stream_ender(*stream)});
    return kiv::registries().read_streams.insert(kiv::stream_handle_counter(), std::move(entry),
                                                 handle);
  });
}

// Looks up the handle before checking the range, so a bad handle fails even for length 0, unlike
// readStreamInto. Null goes back only with an error; nothing to read gives an empty array.
extern "C" JNIEXPORT jbyteArray JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_readStream(JNIEnv* env, jclass,
                                                                          jlong stream_handle,
                                                                          jlong offset, jint length,
                                                                          jboolean allow_short) {
  return kiv::run_entry(env, jbyteArray{nullptr}, [&]() -> kiv::ArgResult<jbyteArray> {
    auto stream = lookup_read_stream(stream_handle);
    if (!stream) return std::unexpected(stream.error());
    if (offset < 0)
      return std::unexpected(kiv::NativeErrorInfo::local("offset must be non-negative"));
    if (length < 0)
      return std::unexpected(kiv::NativeErrorInfo::local("length must be non-negative"));
    // Answered without a core read, so a zero length succeeds at whatever non-negative offset,
    // even past the end.
    if (length == 0) return kiv::new_java_byte_array(env, {});
    auto data = kiv::from_core((*stream)->read(offset, length, allow_short != JNI_FALSE));
    if (!data) return std::unexpected(data.error());
    // The core may succeed without a buffer, for which Java gets an empty array, not null.
    if (!*data) return kiv::new_java_byte_array(env, {});
    return kiv::new_java_byte_array(env, (*data)->span());
  });
}

// Copies stream bytes into dst from dst_offset on and returns how many were written, which may be
// fewer than length at the end of the object.
extern "C" JNIEXPORT jint JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_readStreamInto(
    JNIEnv* env, jclass, jlong stream_handle, jlong stream_offset, jbyteArray dst, jint dst_offset,
    jint length, jboolean allow_short) {
  return kiv::run_entry(env, jint{0}, [&]() -> kiv::ArgResult<jint> {
    // The whole destination range is checked before the first byte is copied: with a 12-byte dst,
    // offset 10 and length 5 are refused and dst stays untouched.
    if (auto checked = kiv::check_read_into_range(env, stream_offset, dst, dst_offset, length);
        !checked)
      return std::unexpected(checked.error());
    if (length == 0) return 0;
    // Comes after the zero-length return, so a call for no bytes succeeds even with an unknown
    // handle.
    auto stream = lookup_read_stream(stream_handle);
    if (!stream) return std::unexpected(stream.error());
    // Each chunk goes straight into the array: no joined buffer in between.
    jint n = 0;
    // n counts the bytes written so far and stays within 0 to length. Each chunk is cut to what is
    // left, so writes keep inside the checked range: with length 10 and chunks of 6 and 8 bytes,
    // the second copies min(8, 4) = 4.
    const auto copy = [&](std::span<const std::uint8_t> bytes) {
      const auto m = static_cast<jint>(
          std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(length - n)));
      if (m == 0) return;
      env->SetByteArrayRegion(dst, dst_offset + n, m, reinterpret_cast<const jbyte*>(bytes.data()));
      n += m;
    };
    auto data =
        kiv::from_core((*stream)->read_into(stream_offset, length, allow_short != JNI_FALSE, copy));
    // Chunks copied before a failure stay in dst; the caller gets the exception and no count of
    // them.
    if (!data) return std::unexpected(data.error());
    if (n == 0) return 0;
    // SetByteArrayRegion returns nothing, so a failed copy shows only as a pending exception. With
    // n at 0 it was not called and there is nothing to check.
    if (auto copied = kiv::check_exception(env); !copied)
      return std::unexpected(kiv::NativeErrorInfo::from_jni_error(copied.error()));
    return n;
  });
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getReadStreamStatus(
    JNIEnv* env, jclass, jlong stream_handle) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto stream = lookup_read_stream(stream_handle);
    if (!stream) return std::unexpected(stream.error());
    auto& s = **stream;
    // Etag and size are each read once, so hasSize and size in the map agree even if the stream
    // learns its size meanwhile.
    const auto etag = s.etag();
    const auto size = s.size();
    kiv::MapFill map(env);
    map.text("bucket", s.info().bucket()).text("key", s.info().key());
    if (etag) map.text("etag", *etag);
    // An unknown size is reported as hasSize false with size -1, so both keys are present either
    // way.
    map.flag("hasSize", size.has_value()).number("size", size.value_or(-1));
    // Left empty for a stream of unknown size; the map then says hasCrc64 false.
    kiv::ChecksumTexts checksums;
    // Only a stream that knows its size has learnt its checksums; asking
    // otherwise would wait for a fetch that may never run.
    if (size) {
      const auto crc32c = s.crc32c();
      checksums = kiv::checksum_texts(s.crc64(), crc32c.has_value(), crc32c.value_or(0));
    }
    map.checksums(checksums).flag("isClosed", s.is_closed());
    return map.finish();
  });
}

// The handle is spent afterwards: a later readStream on it raises "read stream handle not found".
extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_closeReadStream(
    JNIEnv* env, jclass, jlong stream_handle) {
  end_read_stream(env, stream_handle, false);
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_abortReadStream(
    JNIEnv* env, jclass, jlong stream_handle) {
  end_read_stream(env, stream_handle, true);
}
