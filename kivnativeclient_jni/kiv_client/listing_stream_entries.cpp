// Listing stream entries: open a list, list-version or walk stream and register
// it, take its next page as a map (with the handles of the read streams a list
// page opened for its objects), report a stream's settings and position, close it.
#include <jni.h>

#include <memory>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/list_stream/stream.h"
#include "kivnativeclient_core/list_version_stream/stream.h"
#include "kivnativeclient_core/read_stream/stream.h"
#include "kivnativeclient_core/walk_stream.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/listed_read_streams.h"
#include "kivnativeclient_jni/kiv_client/map_fill.h"
#include "kivnativeclient_jni/kiv_client/operation_maps.h"

namespace kiv = kivnativeclient_jni::kiv_client;
namespace core = kivnativeclient_core;

namespace {

// Null becomes the empty text, but a string that fails to convert stays an error, so a broken
// argument is not mistaken for one left out.
kiv::ArgResult<std::string> text_or_empty(JNIEnv* env, jstring value) {
  auto text = kiv::optional_java_string_to_text(env, value);
  if (!text) return std::unexpected(text.error());
  return std::move(*text).value_or(std::string());
}

// Bucket (required), then each further text with null as the empty text.
template <std::size_t N>
kiv::ArgResult<std::array<std::string, N + 1>> read_texts(JNIEnv* env, jstring bucket,
                                                          std::array<jstring, N> others) {
  // One slot more than the further texts, because the bucket takes index 0. With four others,
  // others[0] lands in out[1] and others[3] in out[4]; callers rely on these positions.
  std::array<std::string, N + 1> out;
  auto name = kiv::java_string_to_text(env, bucket, "bucket");
  if (!name) return std::unexpected(name.error());
  out[0] = std::move(*name);
  for (std::size_t i = 0; i < N; ++i) {
    auto text = text_or_empty(env, others[i]);
    if (!text) return std::unexpected(text.error());
    out[i + 1] = std::move(*text);
  }
  return out;
}

// Packs the read-ahead arguments shared by the two paged stream kinds. The two flags have the same
// type, so swapping them would compile: the first sets the prefetch mode, the second the stream
// flag. A read size of 0 or -1 leaves the chunk size unset, while 4096 is passed on as 4096. The
// two counts are not checked.
core::ListOptions list_options(jint buffer_count, jint prefetch_limit, jboolean flag1,
                               jboolean flag2, jlong read_size) {
  return core::ListOptions{.list_background_buffer_count = buffer_count,
                           .read_ahead_limit = prefetch_limit,
                           .read_ahead_chunk_size = read_size > 0
                                                        ? std::optional<std::int64_t>(read_size)
                                                        : std::nullopt,
                           .read_ahead_prefetch_mode = flag1 != JNI_FALSE,
                           .read_ahead_stream_flag = flag2 != JNI_FALSE};
}

// Registers the page's read streams and puts the list of their handles; the
// handles, so that a failure of the map can remove them again.
std::vector<std::int64_t> put_read_stream_handles(
    JNIEnv* env, kiv::MapFill& map, std::int64_t owner,
    std::optional<std::vector<std::shared_ptr<core::ReadStream>>> streams) {
  // Stays nullopt when the page has no read streams. The registration then returns an empty Java
  // list and no handles, just as it does for a page with an empty set of streams, so the key is
  // put in the map either way.
  std::optional<std::vector<std::shared_ptr<kiv::ReadStreamEntry>>> entries;
  if (streams) {
    entries.emplace();
    // Each core stream is wrapped in an entry together with its ender, the form in which the read
    // stream registry holds it. Both are made from the same shared pointer, so they refer to one
    // stream.
    for (auto& stream : *streams)
      entries->push_back(std::make_shared<kiv::ReadStreamEntry>(
          kiv::ReadStreamEntry{stream, kiv::read_stream_ender(stream)}));
  }
  // The handles come from the counter that also numbers the listing streams, and each is filed
  // under the owner given by the caller.
  auto listed = kiv::register_listed_read_streams(
      env, kiv::registries().read_streams, kiv::stream_handle_counter(), owner, std::move(entries));
  // The error is put into the map under the key instead of being returned. The empty result is
  // right, because the registration has already removed whatever handles it had made, and the
  // caller must not remove them again.
  if (!listed) {
    map.object("readStreamHandles",
               std::unexpected(kiv::NativeErrorInfo::from_kiv_error(listed.error())));
    return {};
  }
  map.object("readStreamHandles", listed->list);
  // The list goes to Java, while these plain numbers let finish_page undo the registration.
  return listed->handles;
}

// Opens a list or list-version stream through `open` (the client's opener for
// that kind) and registers it: the bucket, then the prefix, the delimiter and
// the two texts of the start position, with null as the empty text.
template <class Stream>
jlong open_paged_stream(JNIEnv* env, jlong handle, jstring bucket, std::array<jstring, 4> texts,
                        jint max_keys, jboolean delimiter_recursive, core::ListOptions options,
                        KivResult<std::shared_ptr<Stream>> (core::KivClient::*open)(
                            std::string, std::string, std::int64_t, std::string, bool, std::string,
                            std::string, core::ListOptions),
                        kiv::HandleRegistry<Stream>& registry) {
  // Checks run in the order client, texts, page size, so an unknown handle is reported ahead of a
  // null bucket, and that ahead of a negative maxKeys. All of them come before the stream is
  // opened.
  return kiv::run_entry(env, jlong{0}, [&]() -> kiv::ArgResult<jlong> {
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    auto read = read_texts<4>(env, bucket, texts);
    if (!read) return std::unexpected(read.error());
    // Zero is let through. This differs from the one-page listObjects entry, which passes negative
    // sizes on.
    if (max_keys < 0)
      return std::unexpected(kiv::NativeErrorInfo::local("maxKeys must be non-negative"));
    auto& t = *read;
    // Calls the opener through its member pointer: the first star takes the client pointer out of
    // the result, the second reaches the client itself. By position, t[0] is the bucket, t[1] the
    // prefix, t[2] the delimiter, and t[3] and t[4] are the start position.
    auto stream = kiv::from_core(((**client).*open)(
        std::move(t[0]), std::move(t[1]), max_keys, std::move(t[2]),
        delimiter_recursive != JNI_FALSE, std::move(t[3]), std::move(t[4]), std::move(options)));
    if (!stream) return std::unexpected(stream.error());
    // The client handle is stored as the stream's owner. The next-batch entries read it back to
    // file the read streams of a page under the same client.
    return registry.insert(kiv::stream_handle_counter(), std::move(*stream), handle);
  });
}

// The settings every paged stream reports; the two start-position texts under
// the kind's own keys.
template <class Args>
void put_paged_settings(kiv::MapFill& map, const Args& args,
                        std::pair<const char*, const std::string&> start,
                        std::pair<const char*, const std::string&> start_after) {
  // The pairs hold references to the start texts, not copies, so the settings they come from must
  // stay alive during this call; both callers pass members of args, which they still hold. Which
  // pair is first matters only for the order in which the keys are put.
  map.text("bucket", args.bucket)
      .text("prefix", args.prefix)
      .text("delimiter", args.delimiter)
      .flag("delimiterRecursive", args.delimiter_recursive)
      .number("maxKeys", args.max_keys)
      .text(start.first, start.second)
      .text(start_after.first, start_after.second)
      .number("listBackgroundBufferCount", args.options.list_background_buffer_count);
}

// The common prefixes and the read streams of a page, then the map: a map that
// cannot be made gives its read streams back.
kiv::ArgResult<jobject> finish_page(
    JNIEnv* env, kiv::MapFill& map, std::int64_t owner,
    const std::optional<std::vector<std::string>>& prefixes,
    std::optional<std::vector<std::shared_ptr<core::ReadStream>>> streams) {
  // Goes in before the read streams, so that registering handles is the last step ahead of finish
  // and there is a single place where they may have to be taken back.
  map.object("commonPrefixes", kiv::from_core(kiv::build_common_prefix_list(env, prefixes)));
  const auto handles = put_read_stream_handles(env, map, owner, std::move(streams));
  auto done = map.finish();
  // Without this the streams would stay registered under handles that Java never received and so
  // could not close.
  if (!done) kiv::remove_read_streams(kiv::registries().read_streams, handles);
  return done;
}

// One position key, only when the stream has that position.
kiv::ArgResult<void> put_position(kiv::MapFill& map, std::string_view name,
                                  KivResult<std::optional<std::string>> value) {
  // The value has two layers: the outer one is a failure, the inner one a position that the stream
  // may not have. A missing position leaves the key out and still counts as success.
  auto text = kiv::from_core(std::move(value));
  if (!text) return std::unexpected(text.error());
  if (*text) map.text(name, **text);
  return {};
}

// The stream's current position keys, each only when the stream has it.
kiv::ArgResult<void> put_list_position(kiv::MapFill& map, core::ListStream& stream) {
  // The first failure returns at once, so a failed prefix leaves the token unread.
  if (auto put = put_position(map, "currentPrefix", stream.current_prefix()); !put) return put;
  return put_position(map, "currentContinuationToken", stream.current_continuation_token());
}

// Shared by the three close entries, with T taken from the registry passed in. The stream leaves
// the registry first and is closed afterwards, so by the time it closes, a new lookup of the
// handle no longer finds it.
template <class T>
void close_stream(JNIEnv* env, kiv::HandleRegistry<T>& registry, jlong handle) {
  kiv::run_void_entry(env, [&]() -> kiv::ArgResult<void> {
    auto removed = registry.remove(handle);
    if (!removed) return std::unexpected(removed.error());
    // The removal can succeed without yielding a stream; there is then nothing to close and the
    // call still succeeds.
    if (*removed) (*removed)->close();
    return {};
  });
}

}  // namespace

extern "C" JNIEXPORT jlong JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_openListStream(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring prefix, jint max_keys,
    jstring delimiter, jboolean delimiter_recursive, jstring continuation_token,
    jstring start_after, jint buffer_count, jint prefetch_limit, jboolean read_flag1,
    jboolean read_flag2, jlong read_size) {
  // The braces fix the order of the texts: prefix, delimiter, continuation token, start after.
  // They end up in t[1] to t[4] of open_paged_stream, so a reordering here would send them as the
  // wrong arguments without a compile error.
  return open_paged_stream(
      env, handle, bucket, {prefix, delimiter, continuation_token, start_after}, max_keys,
      delimiter_recursive,
      list_options(buffer_count, prefetch_limit, read_flag1, read_flag2, read_size),
      &core::KivClient::open_list_stream, kiv::registries().list_streams);
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_nextListBatch(JNIEnv* env, jclass,
                                                                             jlong stream_handle) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    // Uses lookup_entry instead of lookup because the owner is needed too: the read streams of
    // this page are registered under the client that opened the listing.
    auto found = kiv::registries().list_streams.lookup_entry(stream_handle);
    if (!found) return std::unexpected(found.error());
    const auto& stream = found->value;
    const std::int64_t owner = found->owner;
    // A failure and the end of the listing are different results: an error returns below, while
    // success with an empty optional means that there are no more pages.
    auto batch = kiv::from_core(stream->next_batch());
    if (!batch) return std::unexpected(batch.error());
    kiv::MapFill map(env);
    if (*batch) {
      // The batch's own position: another thread may have taken a batch since.
      map.text("currentPrefix", (*batch)->position.prefix)
          .text("currentContinuationToken", (*batch)->position.continuation_token);
    } else if (auto put = put_list_position(map, *stream); !put) {
      // Reached only at the end of the listing, where there is no batch to take the position from
      // and the stream itself is asked.
      return std::unexpected(put.error());
    }
    // The arrow goes through the result to the optional inside it, so this tests for a page, not
    // for success, which was settled above.
    map.flag("endOfStream", !batch->has_value());
    // At the end of the stream these three stay empty, yet the list keys are put all the same. The
    // last map thus has the same list keys as a page, with endOfStream set to true.
    std::vector<kiv::ObjectFields> objects;
    std::optional<std::vector<std::string>> prefixes;
    std::optional<std::vector<std::shared_ptr<core::ReadStream>>> streams;
    if (*batch) {
      objects.reserve((*batch)->objects.size());
      for (const auto& object : (*batch)->objects) objects.push_back(kiv::object_fields_of(object));
      // Prefixes and read streams are moved out of the batch, so it must not be asked for them
      // after this.
      prefixes = std::move((*batch)->common_prefixes);
      streams = std::move((*batch)->read_streams);
    }
    map.object("objects", kiv::from_core(kiv::build_object_list(env, objects)));
    // Comes last because it registers the read streams; everything that could fail earlier has
    // then already been put into the map.
    return finish_page(env, map, owner, prefixes, std::move(streams));
  });
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getListStreamStatus(
    JNIEnv* env, jclass, jlong stream_handle) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    // A plain lookup is enough, as nothing is registered here. The entry reads settings and
    // position without taking a batch, so asking for the status does not advance the listing.
    auto stream = kiv::registries().list_streams.lookup(stream_handle);
    if (!stream) return std::unexpected(stream.error());
    const auto& args = (*stream)->args();
    kiv::MapFill map(env);
    put_paged_settings(map, args, {"continuationToken", args.continuation_token},
                       {"startAfter", args.start_after});
    // Settings are fixed when the stream is opened, but reading the position can fail; the error
    // is then returned in place of a half-filled map.
    if (auto put = put_list_position(map, **stream); !put) return std::unexpected(put.error());
    return map.finish();
  });
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_closeListStream(
    JNIEnv* env, jclass, jlong stream_handle) {
  close_stream(env, kiv::registries().list_streams, stream_handle);
}

extern "C" JNIEXPORT jlong JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_openWalkStream(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring prefix, jint max_keys,
    jboolean has_max_depth, jlong max_depth) {
  // The numbers are checked before the client lookup, the reverse of open_paged_stream, so here a
  // negative maxKeys is reported ahead of an unknown handle.
  return kiv::run_entry(env, jlong{0}, [&]() -> kiv::ArgResult<jlong> {
    if (max_keys < 0)
      return std::unexpected(kiv::NativeErrorInfo::local("maxKeys must be non-negative"));
    // The depth counts only when its flag is set: a depth of 0 is refused with the flag and
    // accepted without it. The value is passed on in both cases, next to the flag that says
    // whether to use it.
    if (has_max_depth && max_depth < 1)
      return std::unexpected(kiv::NativeErrorInfo::local("maxDepth must be positive when present"));
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // With one further text the result has two slots: the bucket at 0 and the prefix at 1.
    auto texts = read_texts<1>(env, bucket, {prefix});
    if (!texts) return std::unexpected(texts.error());
    auto stream = kiv::from_core(
        (*client)->open_walk_stream(std::move((*texts)[0]), std::move((*texts)[1]), max_keys,
                                    has_max_depth != JNI_FALSE, max_depth));
    if (!stream) return std::unexpected(stream.error());
    // Walk streams have their own registry but share the handle counter with the other listing
    // streams.
    return kiv::registries().walk_streams.insert(kiv::stream_handle_counter(), std::move(*stream),
                                                 handle);
  });
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_nextWalkBatch(JNIEnv* env, jclass,
                                                                             jlong stream_handle) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    // Unlike the two paged kinds, a walk page brings no read streams to register, so the owner is
    // not needed and lookup will do.
    auto stream = kiv::registries().walk_streams.lookup(stream_handle);
    if (!stream) return std::unexpected(stream.error());
    auto batch = kiv::from_core((*stream)->next_batch());
    if (!batch) return std::unexpected(batch.error());
    kiv::MapFill map(env);
    map.flag("endOfStream", !batch->has_value());
    std::vector<kiv::ObjectFields> objects;
    std::optional<std::vector<std::string>> prefixes;
    if (*batch) {
      // Put only when there is a page. The map for the end of the walk has no currentPrefix key,
      // because the stream is not asked for a position here.
      map.text("currentPrefix", (*batch)->prefix);
      objects.reserve((*batch)->objects.size());
      for (const auto& object : (*batch)->objects) objects.push_back(kiv::object_fields_of(object));
      prefixes = std::move((*batch)->common_prefixes);
    }
    // Both lists are put at the end of the walk too, built from empty input. finish is called
    // directly, as there are no read stream handles to give back.
    map.object("objects", kiv::from_core(kiv::build_object_list(env, objects)));
    map.object("commonPrefixes", kiv::from_core(kiv::build_common_prefix_list(env, prefixes)));
    return map.finish();
  });
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_closeWalkStream(
    JNIEnv* env, jclass, jlong stream_handle) {
  close_stream(env, kiv::registries().walk_streams, stream_handle);
}

namespace {

// The three position keys, each only when the stream has it.
kiv::ArgResult<void> put_version_position(kiv::MapFill& map, core::ListVersionStream& stream) {
  // Stops at the first position that fails. Positions that the stream does not have are skipped
  // without an error, so fewer than three keys may be put.
  if (auto put = put_position(map, "currentPrefix", stream.current_prefix()); !put) return put;
  if (auto put = put_position(map, "currentKeyMarker", stream.current_key_marker()); !put)
    return put;
  return put_position(map, "currentVersionIdMarker", stream.current_version_id_marker());
}

}  // namespace

extern "C" JNIEXPORT jlong JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_openListVersionStream(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring prefix, jint max_keys,
    jstring delimiter, jboolean delimiter_recursive, jstring key_marker, jstring version_id_marker,
    jint buffer_count, jint prefetch_limit, jboolean read_flag1, jboolean read_flag2,
    jlong read_size) {
  // The key marker and the version id marker take the two slots that openListStream fills with the
  // continuation token and the start after text; everything else follows the same path.
  return open_paged_stream(
      env, handle, bucket, {prefix, delimiter, key_marker, version_id_marker}, max_keys,
      delimiter_recursive,
      list_options(buffer_count, prefetch_limit, read_flag1, read_flag2, read_size),
      &core::KivClient::open_list_version_stream, kiv::registries().list_version_streams);
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_nextListVersionBatch(
    JNIEnv* env, jclass, jlong stream_handle) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto found = kiv::registries().list_version_streams.lookup_entry(stream_handle);
    if (!found) return std::unexpected(found.error());
    // A reference into the entry held by found, which keeps the stream alive for the call. found
    // is also needed at the end for the owner, so it must stay in scope.
    auto& stream = *found->value;
    auto batch = kiv::from_core(stream.next_batch());
    if (!batch) return std::unexpected(batch.error());
    kiv::MapFill map(env);
    if (*batch) {
      // The batch's own position: another thread may have taken a batch since.
      const auto& position = (*batch)->position;
      map.text("currentPrefix", position.prefix)
          .text("currentKeyMarker", position.key_marker)
          .text("currentVersionIdMarker", position.version_id_marker);
    } else if (auto put = put_version_position(map, stream); !put) {
      // As with nextListBatch, the stream's own position is read only when no batch is left, and a
      // failure to read it ends the call before a read stream is registered.
      return std::unexpected(put.error());
    }
    map.flag("endOfStream", !batch->has_value());
    // Versions and delete markers come as separate lists in the batch and stay separate in the
    // map, so their order relative to each other is not reported.
    std::vector<kiv::VersionFields> versions;
    std::vector<kiv::DeleteMarkerFields> markers;
    std::optional<std::vector<std::string>> prefixes;
    std::optional<std::vector<std::shared_ptr<core::ReadStream>>> streams;
    if (*batch) {
      versions.reserve((*batch)->versions.size());
      markers.reserve((*batch)->delete_markers.size());
      for (const auto& v : (*batch)->versions) versions.push_back(kiv::version_fields_of(v));
      for (const auto& d : (*batch)->delete_markers)
        markers.push_back(kiv::DeleteMarkerFields{.bucket = d.bucket,
                                                  .key = d.key,
                                                  .version_id = d.version_id,
                                                  .last_modified = d.last_modified,
                                                  .is_latest = d.is_latest});
      // Without a batch this is skipped and both stay nullopt, which finish_page accepts.
      prefixes = std::move((*batch)->common_prefixes);
      streams = std::move((*batch)->read_streams);
    }
    map.object("versions", kiv::from_core(kiv::build_version_list(env, versions)));
    map.object("deleteMarkers", kiv::from_core(kiv::build_delete_marker_list(env, markers)));
    // Passes the owner found at the start, so that the read streams of the page belong to the
    // client that opened this stream.
    return finish_page(env, map, found->owner, prefixes, std::move(streams));
  });
}

extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getListVersionStreamStatus(
    JNIEnv* env, jclass, jlong stream_handle) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto stream = kiv::registries().list_version_streams.lookup(stream_handle);
    if (!stream) return std::unexpected(stream.error());
    const auto& args = (*stream)->args();
    kiv::MapFill map(env);
    // The same settings as for a list stream, but with the start position under the marker names
    // used by versions.
    put_paged_settings(map, args, {"keyMarker", args.key_marker},
                       {"versionIdMarker", args.version_id_marker});
    // The current markers have their own keys, so the map can show the start position next to the
    // one reached so far.
    if (auto put = put_version_position(map, **stream); !put) return std::unexpected(put.error());
    return map.finish();
  });
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_closeListVersionStream(
    JNIEnv* env, jclass, jlong stream_handle) {
  // Closes only the listing stream. The read streams handed out with its pages sit in another
  // registry, which this call does not touch.
  close_stream(env, kiv::registries().list_version_streams, stream_handle);
}
