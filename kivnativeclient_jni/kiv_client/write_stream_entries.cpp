// Write-stream entries: the five openings (put, put with an options object,
// put staged under a folder Java names, append, append with an options
// object), write, flush, close, abort, finish into a pending-upload record and
// status; and the commit and abort of pending-upload records.
#include <jni.h>

#include "kivnativeclient_core/common/streaming_copy.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/write_stream/writer.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/java_options.h"
#include "kivnativeclient_jni/kiv_client/map_fill.h"
#include "kivnativeclient_jni/kiv_client/pending_upload_record.h"
#include "kivnativeclient_jni/kiv_client/result_maps.h"
#include "kivnativeclient_jni/kiv_client/write_stream_finish.h"
#include "platform/text/trim.h"

namespace kiv = kivnativeclient_jni::kiv_client;
namespace core = kivnativeclient_core;
namespace ws = kivnativeclient_core::write_stream;

namespace {

using WriteEntry = kiv::WriteStreamEntry;

// A put has no append arguments and stays nullopt, which is how the one asynchronous open call in
// open_and_register serves puts and appends alike.
std::optional<ws::EtagSize> to_etag_size(std::optional<kiv::AppendArguments> append) {
  if (!append) return std::nullopt;
  return ws::EtagSize{std::move(append->etag), append->size, append->crc64};
}

// Opens through the core as the client entry allows and registers the stream.
kiv::ArgResult<jlong> open_and_register(jlong handle,
                                        const std::shared_ptr<kiv::ClientEntry>& entry,
                                        kiv::BucketKey target, core::WriteOptions options,
                                        std::optional<kiv::AppendArguments> append,
                                        std::optional<std::string> temp_directory) {
  auto& client = entry->client;
  // Only a placeholder, since the result type has to hold something: each of the three branches
  // below overwrites it.
  KivResult<std::shared_ptr<ws::WriteStream>> opened = std::unexpected(KivError::client_error(""));
  // The quota is tested before append, so a client with a write quota takes this branch for puts
  // and appends alike. It is also the only branch that passes temp_directory on; the other two
  // ignore it, which is why openPutStreamWithTempDirectory refuses a client without a quota.
  if (entry->write_quota) {
    opened = client->run_blocking(client->open_write_stream_async(
        std::move(target.bucket), std::move(target.key), std::move(options), std::nullopt,
        to_etag_size(std::move(append)), std::move(temp_directory), std::nullopt,
        entry->write_quota, false));
  } else if (append) {
    opened = client->open_append_stream(std::move(target.bucket), std::move(target.key),
                                        std::move(options), to_etag_size(std::move(append)),
                                        std::nullopt);
  } else {
    opened = client->open_put_stream(std::move(target.bucket), std::move(target.key),
                                     std::move(options), std::nullopt);
  }
  if (!opened) return std::unexpected(kiv::NativeErrorInfo::from_kiv_error(opened.error()));
  // The entry is filled completely before the insert. Other calls can find it by handle from then
  // on, so stream and end must already be set.
  auto registered = std::make_shared<WriteEntry>();
  registered->stream = *opened;
  registered->end = kiv::write_stream_ender(*opened);
  auto inserted = kiv::registries().write_streams.insert(kiv::stream_handle_counter(),
                                                         std::move(registered), handle);
  if (!inserted) return std::unexpected(inserted.error());
  return *inserted;
}

// The shared path of the openings that take no temporary directory. The options arrive already
// converted, as a result that may hold an error, and that error is returned before the client
// handle, bucket or key is looked at. The order of failures is therefore options, client handle,
// then bucket and key.
kiv::ArgResult<jlong> open_write_stream(JNIEnv* env, jlong handle, jstring bucket, jstring key,
                                        kiv::ArgResult<kiv::JniWriteOptions> options,
                                        std::optional<kiv::AppendArguments> append) {
  if (!options) return std::unexpected(options.error());
  auto entry = kiv::lookup_client_entry(handle);
  if (!entry) return std::unexpected(entry.error());
  auto target = kiv::read_bucket_and_key(env, bucket, key);
  if (!target) return std::unexpected(target.error());
  return open_and_register(handle, *entry, std::move(*target),
                           kiv::to_write_options(std::move(*options)), std::move(append),
                           std::nullopt);
}

// The caller gets shared ownership of the entry, so a stream in use stays alive even if another
// thread removes its handle meanwhile.
kiv::ArgResult<std::shared_ptr<WriteEntry>> lookup_write_stream(jlong handle) {
  return kiv::registries().write_streams.lookup(handle);
}

// What an entry answers that lost its stream to a close or finish that
// succeeded: what it answers once that one has removed the handle.
kiv::NativeErrorInfo taken_handle() {
  return kiv::NativeErrorInfo::local(
      std::string(kiv::registry_messages(kiv::RegistryKind::WriteStream).not_found));
}

// What a close or abort answers that a successful close or finish superseded.
// A finish whose record never reached Java (a step after the finish failed)
// left the handle registered with its pending upload, for a repeated finish to
// hand over.
kiv::NativeErrorInfo superseded_end(jlong handle, WriteEntry& entry) {
  // A finish still encoding or making the array holds the lock until it has
  // handed the record over (removing the handle) or failed to.
  auto guard = entry.pending_lock.lock();
  if (!guard) return kiv::NativeErrorInfo::local(std::string(kiv::kPendingUploadLockPoisoned));
  // With the lock held, an empty pending means that no finish has stored an upload, so the stream
  // went to a close. If pending is set, the lookup below separates a record already handed over,
  // whose handle is gone, from one still waiting.
  if (!entry.pending) return taken_handle();
  if (auto registered = lookup_write_stream(handle); !registered) return registered.error();
  return kiv::NativeErrorInfo::local(
      "write stream was finished; its pending upload waits to be taken with finishWriteStream");
}

kiv::ArgResult<void> remove_write_stream(jlong handle) {
  auto removed = kiv::registries().write_streams.remove(handle);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

// Blank after trimming Unicode white space, or holding a NUL.
bool is_unusable_directory(std::string_view text) {
  // A path given to the system as a C string ends at its first NUL, so "/tmp", NUL, "x" would
  // silently name /tmp.
  if (text.find('\0') != std::string_view::npos) return true;
  return platform::text::trim_whitespace(text).empty();
}

// The stream's etag, offset and checksums, then the extra keys `more` adds.
kiv::MapFill& put_stream_fields(kiv::MapFill& map, ws::WriteStream& stream) {
  // The CRC-32C is read once into a local, so the presence flag and the value passed on come from
  // the same reading. When it is absent the value is 0 and the flag is false. The map is returned
  // so that a caller can chain further keys, as the status entry does with isClosed.
  const auto etag = stream.etag();
  const auto crc64 = stream.crc64();
  const auto crc32c = stream.crc32c();
  return map.text("etag", etag)
      .number("offset", stream.offset())
      .checksums(kiv::checksum_texts(crc64, crc32c.has_value(), crc32c.value_or(0)));
}

// Turns the Java array back into a pending upload in three steps: reject null, read the bytes,
// decode them. Each step's failure ends the call with its own error.
kiv::ArgResult<ws::PendingUpload> read_record(JNIEnv* env, jbyteArray record) {
  if (record == nullptr) {
    return std::unexpected(
        kiv::NativeErrorInfo::local("Null pointer in convert_byte_array array argument"));
  }
  auto bytes = kiv::read_byte_array(env, record);
  if (!bytes) return std::unexpected(bytes.error());
  // If the read yields no byte object, the decoder gets an empty span and decides what that means.
  // The span points into bytes, which therefore has to stay alive until the decoding is done.
  const auto span = *bytes ? (*bytes)->span() : std::span<const std::uint8_t>();
  auto decoded = kiv::decode_pending_upload(span);
  if (!decoded) return std::unexpected(kiv::NativeErrorInfo::local(std::move(decoded.error())));
  return std::move(*decoded);
}

// The record is decoded before the client handle is looked at.
kiv::ArgResult<void> settle_pending(JNIEnv* env, jlong handle, jbyteArray record,
                                    KivResult<void> (*settle)(core::KivClient&,
                                                              const ws::PendingUpload&)) {
  auto pending = read_record(env, record);
  if (!pending) return std::unexpected(pending.error());
  auto client = kiv::lookup_client(handle);
  if (!client) return std::unexpected(client.error());
  return kiv::discard_core(settle(**client, *pending));
}

}  // namespace

// The JVM finds a native method by its symbol name, built from package, class and method, so the
// argument must match the Java method name exactly. JNI escapes an underscore in a Java name as
// _1, so a method name with one could not be passed here as it stands.
#define KIV_WRITE_ENTRY(name) Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_##name

// The options come as separate arguments and are converted while the call to open_write_stream is
// being made up, hence before any handle lookup. Passing nullopt for append makes it a put.
extern "C" JNIEXPORT jlong JNICALL KIV_WRITE_ENTRY(openPutStream)(JNIEnv* env, jclass, jlong handle,
                                                                  jstring bucket, jstring key,
                                                                  jstring content_type,
                                                                  jstring storage_class,
                                                                  jboolean forbid_overwrite) {
  return kiv::run_entry(env, jlong{0}, [&]() -> kiv::ArgResult<jlong> {
    return open_write_stream(
        env, handle, bucket, key,
        kiv::write_options_from_arguments(env, content_type, storage_class, forbid_overwrite),
        std::nullopt);
  });
}

// Differs from openPutStream only in where the options come from: one Java object is read in place
// of three arguments.
extern "C" JNIEXPORT jlong JNICALL KIV_WRITE_ENTRY(openPutStreamV2)(JNIEnv* env, jclass,
                                                                    jlong handle, jstring bucket,
                                                                    jstring key,
                                                                    jobject write_options) {
  return kiv::run_entry(env, jlong{0}, [&]() -> kiv::ArgResult<jlong> {
    return open_write_stream(env, handle, bucket, key, kiv::read_write_options(env, write_options),
                             std::nullopt);
  });
}

// Checks in another order than the other openings: client handle, write quota, directory, bucket
// and key, and the options object last. It calls open_and_register itself because
// open_write_stream has no way to pass a directory.
extern "C" JNIEXPORT jlong JNICALL KIV_WRITE_ENTRY(openPutStreamWithTempDirectory)(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jobject write_options,
    jstring temp_directory) {
  return kiv::run_entry(env, jlong{0}, [&]() -> kiv::ArgResult<jlong> {
    auto entry = kiv::lookup_client_entry(handle);
    if (!entry) return std::unexpected(entry.error());
    // Without a quota the open would take a branch that drops the directory, and the data would be
    // staged somewhere other than Java asked. The call fails here instead.
    if (!(*entry)->write_quota) {
      return std::unexpected(
          kiv::NativeErrorInfo::local("client requires createV2WithWriteResources"));
    }
    auto directory = kiv::optional_java_string_to_text(env, temp_directory);
    if (!directory) return std::unexpected(directory.error());
    // A directory that was not given skips this check and goes on as nullopt; one that was given
    // must be usable, so a text of blanks is an error and does not fall back to a default.
    if (*directory && is_unusable_directory(**directory)) {
      return std::unexpected(
          kiv::NativeErrorInfo::local("tempDirectory must be a nonblank filesystem path"));
    }
    auto target = kiv::read_bucket_and_key(env, bucket, key);
    if (!target) return std::unexpected(target.error());
    auto options = kiv::read_write_options(env, write_options);
    if (!options) return std::unexpected(options.error());
    return open_and_register(handle, *entry, std::move(*target),
                             kiv::to_write_options(std::move(*options)), std::nullopt,
                             std::move(*directory));
  });
}

// The append arguments are read first and fail first, ahead of the options, the client handle and
// the bucket and key. Their presence is what makes the shared opening path an append.
extern "C" JNIEXPORT jlong JNICALL KIV_WRITE_ENTRY(openAppendStream)(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jstring etag, jlong size,
    jlong crc64, jstring content_type, jstring storage_class, jboolean forbid_overwrite) {
  return kiv::run_entry(env, jlong{0}, [&]() -> kiv::ArgResult<jlong> {
    auto append = kiv::read_append_arguments(env, etag, size, crc64);
    if (!append) return std::unexpected(append.error());
    return open_write_stream(
        env, handle, bucket, key,
        kiv::write_options_from_arguments(env, content_type, storage_class, forbid_overwrite),
        std::move(*append));
  });
}

// The append counterpart of openPutStreamV2, with the same order of checks as openAppendStream:
// append arguments, options object, client handle, bucket and key.
extern "C" JNIEXPORT jlong JNICALL KIV_WRITE_ENTRY(openAppendStreamV2)(JNIEnv* env, jclass,
                                                                       jlong handle, jstring bucket,
                                                                       jstring key, jstring etag,
                                                                       jlong size, jlong crc64,
                                                                       jobject write_options) {
  return kiv::run_entry(env, jlong{0}, [&]() -> kiv::ArgResult<jlong> {
    auto append = kiv::read_append_arguments(env, etag, size, crc64);
    if (!append) return std::unexpected(append.error());
    return open_write_stream(env, handle, bucket, key, kiv::read_write_options(env, write_options),
                             std::move(*append));
  });
}

// Hands the stream a callback that copies from the Java array piece by piece, so no native copy of
// the whole range is made first. The range is checked before anything else, since the callback
// itself computes addresses without checking.
extern "C" JNIEXPORT jint JNICALL KIV_WRITE_ENTRY(writeStream)(JNIEnv* env, jclass,
                                                               jlong stream_handle, jbyteArray data,
                                                               jint offset, jint length) {
  return kiv::run_entry(env, jint{0}, [&]() -> kiv::ArgResult<jint> {
    if (auto checked = kiv::check_write_range(env, data, offset, length); !checked)
      return std::unexpected(checked.error());
    auto entry = lookup_write_stream(stream_handle);
    if (!entry) return std::unexpected(entry.error());
    // Comes after the lookup, so an empty write to an unknown handle still fails, while one to a
    // known handle returns 0 without calling the stream.
    if (length == 0) return 0;
    // The Java bytes are copied once, on this thread, into the part buffers.
    // The array is held only for one copy of at most a pool buffer: no other
    // JNI call and no wait happens while it is held.
    const ws::CopyBytes copy = [env, data, offset](std::size_t from, std::size_t count,
                                                   std::uint8_t* into) {
      // The env pointer belongs to the calling thread, so the callback may run only there and only
      // during this call. A null result means that the array could not be pinned or copied; false
      // tells the writer so.
      auto* array = static_cast<const std::uint8_t*>(env->GetPrimitiveArrayCritical(data, nullptr));
      if (array == nullptr) return false;
      // The writer counts from the start of the range, not of the array. With offset 10 and from
      // 4096 the copy starts at byte 4106 of the array.
      kivnativeclient_core::copy_streaming(into, array + static_cast<std::size_t>(offset) + from,
                                           count);
      // JNI_ABORT drops the VM's copy, if it made one, without writing it back. The bytes were
      // only read, so there is nothing to store.
      env->ReleasePrimitiveArrayCritical(data, const_cast<std::uint8_t*>(array), JNI_ABORT);
      return true;
    };
    auto core = (*entry)->stream->write_from(static_cast<std::size_t>(length), copy);
    // A Java exception left pending by the callback is looked for before the core's result, so the
    // cause in the JVM is reported and not the failed write that followed from it.
    if (auto checked = kiv::check_exception(env); !checked)
      return std::unexpected(kiv::NativeErrorInfo::from_jni_error(checked.error()));
    auto written = kiv::from_core(std::move(core));
    if (!written) return std::unexpected(written.error());
    // The count is 64 bits wide and Java takes 32 signed ones. Anything above 2147483647 becomes
    // an error here, which keeps the cast below from changing the value.
    if (*written > static_cast<std::uint64_t>(INT32_MAX))
      return std::unexpected(kiv::NativeErrorInfo::local("written bytes exceed jint range"));
    return static_cast<jint>(*written);
  });
}

// The handle stays registered whether the flush succeeds or fails. Only a sync equal to JNI_TRUE
// counts as true.
extern "C" JNIEXPORT void JNICALL KIV_WRITE_ENTRY(flushWriteStream)(JNIEnv* env, jclass,
                                                                    jlong stream_handle,
                                                                    jboolean sync) {
  kiv::run_void_entry(env, [&]() -> kiv::ArgResult<void> {
    auto entry = lookup_write_stream(stream_handle);
    if (!entry) return std::unexpected(entry.error());
    return kiv::discard_core((*entry)->stream->flush(sync == JNI_TRUE));
  });
}

// Closes first, then gathers the result fields, then removes the handle. A close that fails
// returns before the removal, so the handle remains usable for an abort or another attempt.
extern "C" JNIEXPORT jobject JNICALL KIV_WRITE_ENTRY(closeWriteStream)(JNIEnv* env, jclass,
                                                                       jlong stream_handle) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto entry = lookup_write_stream(stream_handle);
    if (!entry) return std::unexpected(entry.error());
    auto& stream = *(*entry)->stream;
    if (auto closed = kiv::discard_core(stream.close()); !closed) {
      // A finish that won the race owns the handle: this close answers as one
      // that came after it.
      if (stream.is_finished()) return std::unexpected(superseded_end(stream_handle, **entry));
      return std::unexpected(closed.error());
    }
    // The fields are read after the close has succeeded, so they describe the ended stream. The
    // local entry keeps that stream alive while the handle is being removed.
    kiv::MapFill map(env);
    put_stream_fields(map, stream);
    if (auto removed = remove_write_stream(stream_handle); !removed)
      return std::unexpected(removed.error());
    return map.finish();
  });
}

// Has three ways out: an error leaves the handle registered, a superseded abort leaves it to the
// call that won, and a real abort removes it.
extern "C" JNIEXPORT void JNICALL KIV_WRITE_ENTRY(abortWriteStream)(JNIEnv* env, jclass,
                                                                    jlong stream_handle) {
  kiv::run_void_entry(env, [&]() -> kiv::ArgResult<void> {
    auto entry = lookup_write_stream(stream_handle);
    if (!entry) return std::unexpected(entry.error());
    auto aborted = kiv::abort_write_stream_unless_closed(*(*entry)->stream);
    if (!aborted) return std::unexpected(aborted.error());
    // A close or finish that succeeded owns the handle (the object exists, or
    // the upload's record is Java's or waits for a finish): nothing is aborted.
    if (*aborted == kiv::AbortOutcome::Superseded)
      return std::unexpected(superseded_end(stream_handle, **entry));
    return remove_write_stream(stream_handle);
  });
}

// The encoder is fixed here to the real record format; locking, finishing and handle removal are
// all in finish_write_stream.
extern "C" JNIEXPORT jbyteArray JNICALL KIV_WRITE_ENTRY(finishWriteStream)(JNIEnv* env, jclass,
                                                                           jlong stream_handle) {
  return kiv::run_entry(env, jbyteArray{nullptr}, [&]() -> kiv::ArgResult<jbyteArray> {
    return kiv::finish_write_stream(env, stream_handle, kiv::encode_pending_upload);
  });
}

// Changes neither the stream nor the registry. It answers as long as the handle is registered,
// which includes a finished stream whose record has not been handed over; after a successful close
// or abort the lookup fails.
extern "C" JNIEXPORT jobject JNICALL KIV_WRITE_ENTRY(getWriteStreamStatus)(JNIEnv* env, jclass,
                                                                           jlong stream_handle) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto entry = lookup_write_stream(stream_handle);
    if (!entry) return std::unexpected(entry.error());
    auto& stream = *(*entry)->stream;
    kiv::MapFill map(env);
    map.text("bucket", stream.bucket()).text("key", stream.key());
    put_stream_fields(map, stream).flag("isClosed", stream.is_closed());
    return map.finish();
  });
}

// Completes an upload from the record that finishWriteStream returned. It needs a client handle
// but no stream.
extern "C" JNIEXPORT void JNICALL KIV_WRITE_ENTRY(commitPendingUpload)(JNIEnv* env, jclass,
                                                                       jlong handle,
                                                                       jbyteArray record) {
  kiv::run_void_entry(
      env, [&] { return settle_pending(env, handle, record, ws::commit_pending_upload); });
}

// Takes the same record and the same path as commitPendingUpload, but gives the upload up.
extern "C" JNIEXPORT void JNICALL KIV_WRITE_ENTRY(abortPendingUpload)(JNIEnv* env, jclass,
                                                                      jlong handle,
                                                                      jbyteArray record) {
  kiv::run_void_entry(
      env, [&] { return settle_pending(env, handle, record, ws::abort_pending_upload); });
}
