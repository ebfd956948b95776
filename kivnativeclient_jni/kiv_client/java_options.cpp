/*
 * Reads Java option objects and entry point arguments into the option structures of the native
 * core. Each reader takes its values one after another and returns at the first failure, so the
 * order of the steps decides which error the Java caller sees. Single values come through the
 * getters of java_getters.h, and Java maps through walk_map, which hands each entry to a visitor.
 * The mkdir and symbolic-link readers combine these parts: names first, then the shared write
 * options, then their own settings, and user metadata last.
 */
#include "kivnativeclient_jni/kiv_client/java_options.h"

#include <fmt/format.h>

#include <map>
#include <string_view>
#include <utility>

#include "kivnativeclient_jni/kiv_client/java_getters.h"
#include "kivnativeclient_jni/kiv_client/local_ref.h"
#include "orv_kiv_sdk/constant.h"
#include "platform/text/trim.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace core = kivnativeclient_core;

// For rules broken by the caller's arguments; failures of JNI calls go through jni_failure
// instead.
std::unexpected<NativeErrorInfo> local_failure(std::string message) {
  return std::unexpected(NativeErrorInfo::local(std::move(message)));
}

std::unexpected<NativeErrorInfo> jni_failure(JniError error) {
  return std::unexpected(NativeErrorInfo::from_jni_error(std::move(error)));
}

// Null or empty gives absent; anything else unchanged.
ArgResult<std::optional<std::string>> non_empty_argument(JNIEnv* env, jstring value) {
  auto text = optional_java_string_to_text(env, value);
  if (!text) return text;
  // Only the empty text is dropped. A text of spaces stays as it is, unlike in
  // optional_trimmed_text.
  if (*text && (*text)->empty()) return std::optional<std::string>();
  return text;
}

// A method of an interface the object answers (java.util.Map and friends).
ArgResult<jmethodID> interface_method(JNIEnv* env, const char* class_name, const char* name,
                                      const char* signature) {
  // An ID taken from the interface works on every object that implements it, so the concrete map
  // or iterator class need not be known. The class reference can be released on return because the
  // java.util classes stay loaded.
  LocalRef<jclass> cls(env, env->FindClass(class_name));
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  if (!cls) return jni_failure(null_pointer(class_name));
  jmethodID method = env->GetMethodID(cls.get(), name, signature);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  if (method == nullptr) return jni_failure(null_pointer(name));
  return method;
}

// The returned LocalRef owns the result. A null result is no failure here, since map keys and
// values may be null; callers that need an object test for it.
ArgResult<LocalRef<>> call_object(JNIEnv* env, jobject target, jmethodID method) {
  jobject value = env->CallObjectMethodA(target, method, nullptr);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  return LocalRef<>(env, value);
}

// The method IDs one walk needs, looked up once before the loop so that each entry costs only the
// calls themselves.
struct MapWalk {
  jmethodID entry_set;
  jmethodID iterator;
  jmethodID has_next;
  jmethodID next;
  jmethodID get_key;
  jmethodID get_value;
};

ArgResult<MapWalk> map_walk_methods(JNIEnv* env) {
  MapWalk walk{};
  // Each row points at the field of walk that its lookup fills, so a new method needs one field
  // and one row.
  struct Want {
    jmethodID* slot;
    const char* cls;
    const char* name;
    const char* signature;
  };
  const Want wants[] = {
      {&walk.entry_set, "java/util/Map", "entrySet", "()Ljava/util/Set;"},
      {&walk.iterator, "java/util/Set", "iterator", "()Ljava/util/Iterator;"},
      {&walk.has_next, "java/util/Iterator", "hasNext", "()Z"},
      {&walk.next, "java/util/Iterator", "next", "()Ljava/lang/Object;"},
      {&walk.get_key, "java/util/Map$Entry", "getKey", "()Ljava/lang/Object;"},
      {&walk.get_value, "java/util/Map$Entry", "getValue", "()Ljava/lang/Object;"},
  };
  for (const auto& want : wants) {
    auto method = interface_method(env, want.cls, want.name, want.signature);
    if (!method) return std::unexpected(method.error());
    *want.slot = *method;
  }
  return walk;
}

// Calls `visit(key, value)` with each entry's local references, which are
// released before the next entry. A map that is not a java.util.Map fails.
template <class Visit>
ArgResult<void> walk_map(JNIEnv* env, jobject map, Visit visit) {
  LocalRef<jclass> map_class(env, env->FindClass("java/util/Map"));
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  if (!map_class) return jni_failure(null_pointer("java/util/Map"));
  // Calling an interface method on an object that lacks the interface is undefined in JNI, so the
  // type is tested first. IsInstanceOf answers true for null, so the map must not be null here;
  // read_user_metadata and read_tag_map both return earlier in that case.
  if (!env->IsInstanceOf(map, map_class.get()))
    return jni_failure(JniError{"object is not a java.util.Map"});
  auto walk = map_walk_methods(env);
  if (!walk) return std::unexpected(walk.error());
  auto entries = call_object(env, map, walk->entry_set);
  if (!entries) return std::unexpected(entries.error());
  if (!*entries) return jni_failure(null_pointer("entrySet"));
  auto iterator = call_object(env, entries->get(), walk->iterator);
  if (!iterator) return std::unexpected(iterator.error());
  if (!*iterator) return jni_failure(null_pointer("iterator"));
  // The references of an entry end with its pass through the loop, so a large map does not fill
  // the JNI local reference table.
  while (true) {
    const jboolean more = env->CallBooleanMethodA(iterator->get(), walk->has_next, nullptr);
    // The answer of hasNext counts only when no exception was thrown; otherwise a failing iterator
    // could look like the end of the map.
    if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
    if (more != JNI_TRUE) break;
    auto entry = call_object(env, iterator->get(), walk->next);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return jni_failure(null_pointer("Map.Entry"));
    // A null key or value is passed on as null, and the visitor decides: metadata rejects it, tags
    // read it as empty text.
    auto key = call_object(env, entry->get(), walk->get_key);
    if (!key) return std::unexpected(key.error());
    auto value = call_object(env, entry->get(), walk->get_value);
    if (!value) return std::unexpected(value.error());
    // A failing visitor ends the walk at once. Entries already stored by the visitor remain in its
    // container, which both callers drop when they return the error.
    if (auto visited = visit(key->get(), value->get()); !visited) return visited;
  }
  return {};
}

// A java.lang.String's text; null or an object of another class is a failure.
ArgResult<std::string> string_object_text(JNIEnv* env, jclass string_class, jobject object,
                                          std::string_view what) {
  // Java generics are erased at run time, so a Map<String, String> can still hold other objects.
  // The class test has to come before the cast to jstring, and gives for example "userMetadata key
  // is not a java.lang.String".
  if (object == nullptr) return jni_failure(null_pointer(what));
  if (!env->IsInstanceOf(object, string_class))
    return jni_failure(JniError{fmt::format("{} is not a java.lang.String", what)});
  return java_string_to_text(env, static_cast<jstring>(object), what);
}

// getUserMetadata of a mkdir or symbolic-link options object, read as user metadata.
ArgResult<std::optional<core::ObjectMeta>> read_user_metadata_getter(JNIEnv* env, jobject options) {
  auto map = call_object_getter(env, options, "getUserMetadata", "()Ljava/util/Map;");
  if (!map) return std::unexpected(map.error());
  // Owns the map reference until the entries have been read. A null map gives absent metadata.
  LocalRef<> map_ref(env, *map);
  return read_user_metadata(env, map_ref.get());
}

}  // namespace

// Content type, storage class and canned ACL are trimmed, and blank text counts as not set. The
// mkdir and symbolic-link readers pass their own options objects here too, so those objects must
// answer the same four getters, and a null one is reported as "writeOptions".
ArgResult<JniWriteOptions> read_write_options(JNIEnv* env, jobject options) {
  if (options == nullptr) return local_failure("writeOptions must not be null");
  JniWriteOptions read;
  auto content_type = optional_trimmed_text(env, options, "getContentType");
  if (!content_type) return std::unexpected(content_type.error());
  read.content_type = std::move(*content_type);
  auto storage_class = optional_trimmed_text(env, options, "getStorageClass");
  if (!storage_class) return std::unexpected(storage_class.error());
  read.storage_class = std::move(*storage_class);
  auto forbid = call_bool_getter(env, options, "isForbidOverwrite");
  if (!forbid) return std::unexpected(forbid.error());
  read.forbid_overwrite = *forbid;
  auto acl = optional_trimmed_text(env, options, "getCannedAcl");
  if (!acl) return std::unexpected(acl.error());
  // Checks the ACL and replaces it with the SDK's own spelling, so later code sees one form of
  // each value.
  auto valid = validate_canned_acl(std::move(*acl));
  if (!valid) return std::unexpected(valid.error());
  read.canned_acl = std::move(*valid);
  return read;
}

// The counterpart of read_write_options for callers that pass plain arguments. Nothing is trimmed,
// so " text/plain" keeps its space, and canned_acl stays unset because there is no argument for
// it.
ArgResult<JniWriteOptions> write_options_from_arguments(JNIEnv* env, jstring content_type,
                                                        jstring storage_class,
                                                        jboolean forbid_overwrite) {
  JniWriteOptions read;
  auto type = non_empty_argument(env, content_type);
  if (!type) return std::unexpected(type.error());
  read.content_type = std::move(*type);
  auto storage = non_empty_argument(env, storage_class);
  if (!storage) return std::unexpected(storage.error());
  read.storage_class = std::move(*storage);
  // Any non-zero jboolean counts as true here, whereas call_bool_getter accepts only 1.
  read.forbid_overwrite = forbid_overwrite != JNI_FALSE;
  return read;
}

// Setters are called only for values that are present, so an absent one leaves what the default
// WriteOptions holds. The options are taken by value and their strings moved out.
core::WriteOptions to_write_options(JniWriteOptions options) {
  core::WriteOptions out;
  if (options.content_type) out.set_content_type(std::move(options.content_type));
  if (options.storage_class) out.set_storage_class(std::move(options.storage_class));
  out.forbid_overwrite = options.forbid_overwrite;
  if (options.canned_acl) out.set_canned_acl(std::move(options.canned_acl));
  return out;
}

ArgResult<std::optional<std::string>> validate_canned_acl(std::optional<std::string> value) {
  if (!value) return value;
  // A view into value, so value must stay unchanged until the lookup is done.
  const auto trimmed = platform::text::trim_whitespace(*value);
  if (trimmed.empty()) return std::optional<std::string>();
  // The result is the text of the ACL that was recognised, not the caller's text, so surrounding
  // white space is gone.
  if (auto acl = orv_kiv_sdk::canned_acl_from_text(trimmed))
    return std::optional<std::string>(std::string(orv_kiv_sdk::to_text(*acl)));
  std::vector<std::string_view> accepted;
  // Lists the accepted names by counting through the enum. This relies on Private being the first
  // enumerator, BucketOwnerEntrusted the last, and no gaps between them; an ACL outside that range
  // would be missing from the message.
  for (auto acl = static_cast<int>(orv_kiv_sdk::CannedAcl::Private);
       acl <= static_cast<int>(orv_kiv_sdk::CannedAcl::BucketOwnerEntrusted); ++acl)
    accepted.push_back(orv_kiv_sdk::to_text(static_cast<orv_kiv_sdk::CannedAcl>(acl)));
  return local_failure(fmt::format("cannedAcl must be one of: {}", fmt::join(accepted, ", ")));
}

ArgResult<core::PathOptions> read_path_options(JNIEnv* env, jboolean rebuild_parent,
                                               jstring canned_acl) {
  auto acl = optional_java_string_to_text(env, canned_acl);
  if (!acl) return std::unexpected(acl.error());
  auto valid = validate_canned_acl(std::move(*acl));
  if (!valid) return std::unexpected(valid.error());
  core::PathOptions options;
  // Called even when no ACL was given, in which case it passes an absent value; to_write_options
  // skips the setter instead.
  options.set_canned_acl(std::move(*valid));
  options.rebuild_parent = rebuild_parent != JNI_FALSE;
  return options;
}

// All values are fetched before build_delete_options checks their ranges. With a batch size of 0
// and a null code array, the caller therefore hears about the array, not the batch size.
ArgResult<core::DeleteOptions> read_delete_options(JNIEnv* env, jobject options) {
  if (options == nullptr) return local_failure("deleteOptions must not be null");
  auto batch = call_int_getter(env, options, "deleteAllBatchSize");
  if (!batch) return std::unexpected(batch.error());
  auto retries = call_int_getter(env, options, "nativeRetryCount");
  if (!retries) return std::unexpected(retries.error());
  auto interval = call_long_getter(env, options, "retryIntervalMillis");
  if (!interval) return std::unexpected(interval.error());
  auto list_max = call_int_getter(env, options, "deleteListMaxKeys");
  if (!list_max) return std::unexpected(list_max.error());
  auto array = call_object_getter(env, options, "nativeRetryableCodes", "()[Ljava/lang/String;");
  if (!array) return std::unexpected(array.error());
  // Keeps the array reference alive while its elements are read and releases it afterwards. A null
  // array fails with "retryableCodes must not be null".
  LocalRef<jobjectArray> codes_array(env, static_cast<jobjectArray>(*array));
  auto codes = read_retryable_codes(env, codes_array.get());
  if (!codes) return std::unexpected(codes.error());
  return build_delete_options(*batch, *retries, *interval, std::move(*codes), *list_max);
}

ArgResult<std::set<std::string>> read_retryable_codes(JNIEnv* env, jobjectArray codes) {
  auto texts = read_string_array(env, codes, "retryableCodes");
  if (!texts) return std::unexpected(texts.error());
  // The strings are moved out of the vector, which is not used again. The set drops duplicates, so
  // three codes of which two are equal leave two.
  return std::set<std::string>(std::make_move_iterator(texts->begin()),
                               std::make_move_iterator(texts->end()));
}

ArgResult<core::DeleteOptions> build_delete_options(std::int32_t batch_size,
                                                    std::int32_t retry_count,
                                                    std::int64_t retry_interval_millis,
                                                    std::set<std::string> retryable_codes,
                                                    std::int32_t list_max_keys) {
  // Zero is valid for the retry interval and the retry count, but not for the batch size or the
  // list size. When several values are wrong, the first check in this order gives the message.
  if (batch_size < 1 || retry_interval_millis < 0)
    return local_failure(
        "delete batch size must be positive and retry interval must not be negative");
  if (list_max_keys < 1) return local_failure("delete list max keys must be positive");
  if (retry_count < 0)
    return local_failure("nativeRetryCount must be greater than or equal to zero");
  // Starts from the core's defaults, so a field not assigned below keeps its default value.
  auto options = core::DeleteOptions::default_value();
  options.delete_all_batch_size = batch_size;
  options.native_retry_count = retry_count;
  options.retry_interval_millis = retry_interval_millis;
  options.delete_list_max_keys = list_max_keys;
  options.set_retryable_codes(std::move(retryable_codes));
  return options;
}

ArgResult<std::optional<core::ObjectMeta>> read_user_metadata(JNIEnv* env, jobject map) {
  // A null map means no metadata at all, while an empty map goes on to give a present ObjectMeta
  // without pairs.
  if (map == nullptr) return std::optional<core::ObjectMeta>();
  // Looked up once and shared by all entries through the visitor's capture.
  LocalRef<jclass> string_class(env, env->FindClass("java/lang/String"));
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  if (!string_class) return jni_failure(null_pointer("java/lang/String"));
  std::map<std::string, std::string> pairs;
  auto walked = walk_map(env, map, [&](jobject key, jobject value) -> ArgResult<void> {
    auto key_text = string_object_text(env, string_class.get(), key, "userMetadata key");
    if (!key_text) return std::unexpected(key_text.error());
    auto value_text = string_object_text(env, string_class.get(), value, "userMetadata value");
    if (!value_text) return std::unexpected(value_text.error());
    // Only the key is held to this rule; an empty value is stored as it is.
    if (key_text->empty()) return local_failure("userMetadata keys must not be empty");
    pairs.insert_or_assign(std::move(*key_text), std::move(*value_text));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // Only the user pairs are set; the other metadata fields keep their defaults.
  auto meta = core::ObjectMeta::default_value();
  meta.set_meta(std::move(pairs));
  return std::optional<core::ObjectMeta>(std::move(meta));
}

ArgResult<std::string> java_object_text(JNIEnv* env, jobject object) {
  // A null object gives empty text, which differs from a toString that itself returns null: that
  // fails below with "string must not be null".
  if (object == nullptr) return std::string();
  auto text = call_object_getter(env, object, "toString", "()Ljava/lang/String;");
  if (!text) return std::unexpected(text.error());
  LocalRef<jstring> string(env, static_cast<jstring>(*text));
  return java_string_to_text(env, string.get(), "string");
}

// More lenient than read_user_metadata: keys and values of other classes are converted with
// toString, nulls become empty text, empty keys are kept, and a null map gives an empty result
// instead of an absent one.
ArgResult<core::TextMap> read_tag_map(JNIEnv* env, jobject map) {
  core::TextMap tags;
  if (map == nullptr) return tags;
  auto walked = walk_map(env, map, [&](jobject key, jobject value) -> ArgResult<void> {
    auto key_text = java_object_text(env, key);
    if (!key_text) return std::unexpected(key_text.error());
    auto value_text = java_object_text(env, value);
    if (!value_text) return std::unexpected(value_text.error());
    // Different Java keys can give the same text, such as the Integer 1 and the String "1". The
    // entry the iterator returns later then replaces the earlier one.
    tags.insert_or_assign(std::move(*key_text), std::move(*value_text));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return tags;
}

ArgResult<MkdirArguments> read_mkdir_arguments(JNIEnv* env, jstring bucket, jstring key,
                                               jobject options) {
  auto target = read_bucket_and_key(env, bucket, key);
  if (!target) return std::unexpected(target.error());
  // Tested here rather than through read_bucket_and_key_non_empty because the message speaks of a
  // folder instead of a key.
  if (target->bucket.empty() || target->key.empty())
    return local_failure("bucket and folder must not be empty");
  // This call also rejects null options, so it has to come before the getters below.
  auto write = read_write_options(env, options);
  if (!write) return std::unexpected(write.error());
  MkdirArguments read{.target = std::move(*target),
                      .write_options = to_write_options(std::move(*write))};
  auto mode = call_int_getter(env, options, "getCheckExistsMode");
  if (!mode) return std::unexpected(mode.error());
  // A number without a matching mode fails with the core's own error, converted by from_kiv_error
  // rather than reported as a local failure.
  auto checked = core::check_exists_mode_from_number(*mode);
  if (!checked) return std::unexpected(NativeErrorInfo::from_kiv_error(checked.error()));
  read.mode = *checked;
  auto parents = call_bool_getter(env, options, "isCreateParents");
  if (!parents) return std::unexpected(parents.error());
  read.create_parents = *parents;
  auto meta = read_user_metadata_getter(env, options);
  if (!meta) return std::unexpected(meta.error());
  read.meta = std::move(*meta);
  return read;
}

ArgResult<SymlinkArguments> read_symlink_arguments(JNIEnv* env, jstring bucket, jstring key,
                                                   jobject options) {
  // Names are checked before the options are touched, so an empty key is reported even when
  // options is null.
  auto target = read_bucket_and_key_non_empty(env, bucket, key);
  if (!target) return std::unexpected(target.error());
  auto write = read_write_options(env, options);
  if (!write) return std::unexpected(write.error());
  SymlinkArguments read{.target = std::move(*target),
                        .write_options = to_write_options(std::move(*write))};
  auto target_bucket = call_text_getter(env, options, "getTargetBucket");
  if (!target_bucket) return std::unexpected(target_bucket.error());
  // The target bucket is optional: null becomes empty text and no error is raised.
  read.target_bucket = std::move(*target_bucket).value_or("");
  auto target_key = call_text_getter(env, options, "getTargetKey");
  if (!target_key) return std::unexpected(target_key.error());
  // The target key is required, but only null and empty are refused. White space is kept and
  // accepted, since a key may contain it.
  if (!*target_key || (*target_key)->empty())
    return local_failure("targetKey must not be null or empty");
  read.target_key = std::move(**target_key);
  auto meta = read_user_metadata_getter(env, options);
  if (!meta) return std::unexpected(meta.error());
  read.meta = std::move(*meta);
  return read;
}

ArgResult<BucketKey> read_bucket_and_key_non_empty(JNIEnv* env, jstring bucket, jstring key) {
  auto names = read_bucket_and_key(env, bucket, key);
  if (!names) return names;
  // Null names have already failed in read_bucket_and_key under their own names; this message
  // covers empty ones and does not say which of the two it was.
  if (names->bucket.empty() || names->key.empty())
    return local_failure("bucket and key must not be empty");
  return names;
}

ArgResult<ListArguments> read_list_arguments(JNIEnv* env, jstring bucket, jstring prefix,
                                             jstring delimiter, jstring continuation_token,
                                             jstring start_after) {
  ListArguments read;
  // Only null is refused for the bucket; an empty name passes through this reader.
  auto bucket_text = java_string_to_text(env, bucket, "bucket");
  if (!bucket_text) return std::unexpected(bucket_text.error());
  read.bucket = std::move(*bucket_text);
  // Pairs each optional argument with the field it fills. The pointers refer to read, so the loop
  // has to finish before read is returned.
  std::pair<jstring, std::string*> optional[] = {{prefix, &read.prefix},
                                                 {delimiter, &read.delimiter},
                                                 {continuation_token, &read.continuation_token},
                                                 {start_after, &read.start_after}};
  // Null and empty arguments end up the same, as empty text, so the result cannot tell them apart.
  for (auto& [value, slot] : optional) {
    auto text = optional_java_string_to_text(env, value);
    if (!text) return std::unexpected(text.error());
    *slot = std::move(*text).value_or("");
  }
  return read;
}

ArgResult<AppendArguments> read_append_arguments(JNIEnv* env, jstring etag, jlong size,
                                                 jlong crc64) {
  auto etag_text = java_string_to_text(env, etag, "etag");
  if (!etag_text) return std::unexpected(etag_text.error());
  // Zero is accepted as a size, and an empty etag passes as well.
  if (size < 0) return local_failure("size must be non-negative");
  // Java has no unsigned long, so the checksum arrives as a signed value with the same bits. The
  // cast restores it: -1 becomes 18446744073709551615. A negative crc64 is therefore valid, unlike
  // a negative size.
  return AppendArguments{std::move(*etag_text), size, static_cast<std::uint64_t>(crc64)};
}

}  // namespace kivnativeclient_jni::kiv_client
