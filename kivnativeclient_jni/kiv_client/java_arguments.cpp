/*
 * Turns the arguments of native methods into C++ values, checks array ranges and makes the byte
 * arrays and checksum texts that go back to Java. A failure is returned as a NativeErrorInfo,
 * built either from a message written here or from a JNI error. JNI calls that can throw are
 * followed by an exception check before the next one, because most JNI functions must not be
 * called while an exception is pending. Readers of several arguments stop at the first bad one, so
 * their order decides which argument the message names.
 */
#include "kivnativeclient_jni/kiv_client/java_arguments.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "kivnativeclient_jni/kiv_client/local_ref.h"
#include "kivnativeclient_jni/kiv_client/modified_utf8.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

std::unexpected<NativeErrorInfo> local_failure(std::string message) {
  return std::unexpected(NativeErrorInfo::local(std::move(message)));
}

std::unexpected<NativeErrorInfo> jni_failure(JniError error) {
  return std::unexpected(NativeErrorInfo::from_jni_error(std::move(error)));
}

// Folds only A to Z and ignores the locale; other bytes, including those of non-ASCII characters,
// must match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The length is counted in modified UTF-8 bytes, the same encoding GetStringUTFChars returns, so
// the two together bound the view that is converted. The name is used only in the message for
// null.
ArgResult<std::string> java_string_to_text(JNIEnv* env, jstring value, std::string_view name) {
  if (value == nullptr) return local_failure(fmt::format("{} must not be null", name));
  const jsize length = env->GetStringUTFLength(value);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  const char* chars = env->GetStringUTFChars(value, nullptr);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  if (chars == nullptr) return jni_failure(null_pointer("GetStringUTFChars"));
  // The text is a separate copy, made before the release below, after which chars must not be
  // read.
  std::string text =
      modified_utf8_to_utf8(std::string_view(chars, static_cast<std::size_t>(length)));
  env->ReleaseStringUTFChars(value, chars);
  return text;
}

// Null gives an empty optional, while an empty Java string gives an optional holding "". Null is
// handled first, so the placeholder name "string" does not reach a message.
ArgResult<std::optional<std::string>> optional_java_string_to_text(JNIEnv* env, jstring value) {
  if (value == nullptr) return std::optional<std::string>();
  auto text = java_string_to_text(env, value, "string");
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// With both arguments null the error is "bucket must not be null", since the bucket is read first.
ArgResult<BucketKey> read_bucket_and_key(JNIEnv* env, jstring bucket, jstring key) {
  auto bucket_text = java_string_to_text(env, bucket, "bucket");
  if (!bucket_text) return std::unexpected(bucket_text.error());
  auto key_text = java_string_to_text(env, key, "key");
  if (!key_text) return std::unexpected(key_text.error());
  return BucketKey{std::move(*bucket_text), std::move(*key_text)};
}

ArgResult<UploadTarget> read_upload_target(JNIEnv* env, jstring bucket, jstring key,
                                           jstring upload_id) {
  auto names = read_bucket_and_key(env, bucket, key);
  if (!names) return std::unexpected(names.error());
  auto upload = java_string_to_text(env, upload_id, "uploadId");
  if (!upload) return std::unexpected(upload.error());
  return UploadTarget{std::move(names->bucket), std::move(names->key), std::move(*upload)};
}

// Both arrays must be non-null, as elements are read from them directly. An index past the end of
// either raises a Java exception, which comes back as an error.
ArgResult<BucketKey> read_concat_source(JNIEnv* env, jobjectArray source_buckets,
                                        jobjectArray source_keys, jsize index) {
  // The frame holds the two element references and frees them together, so a caller looping over
  // many sources does not pile up local references.
  if (env->PushLocalFrame(4) != 0) {
    (void)check_exception(env);
    return jni_failure(java_exception_thrown());
  }
  // The lambda lets each early return still pass through PopLocalFrame below.
  ArgResult<BucketKey> result = [&]() -> ArgResult<BucketKey> {
    auto bucket = static_cast<jstring>(env->GetObjectArrayElement(source_buckets, index));
    if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
    auto key = static_cast<jstring>(env->GetObjectArrayElement(source_keys, index));
    if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
    auto bucket_text = java_string_to_text(env, bucket, "sourceBuckets element");
    if (!bucket_text) return std::unexpected(bucket_text.error());
    auto key_text = java_string_to_text(env, key, "sourceKeys element");
    if (!key_text) return std::unexpected(key_text.error());
    return BucketKey{std::move(*bucket_text), std::move(*key_text)};
  }();
  // The result holds C++ strings or an error, no Java references, so it stays valid after the
  // frame is gone.
  env->PopLocalFrame(nullptr);
  return result;
}

// A null array and a null element give the same message, as both use the given name. One bad
// element fails the whole read.
ArgResult<std::vector<std::string>> read_string_array(JNIEnv* env, jobjectArray array,
                                                      std::string_view name) {
  if (array == nullptr) return local_failure(fmt::format("{} must not be null", name));
  const jsize length = env->GetArrayLength(array);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(length));
  for (jsize i = 0; i < length; ++i) {
    // Released at the end of each pass, so a long array needs only one element reference at a
    // time.
    LocalRef<jstring> element(env, static_cast<jstring>(env->GetObjectArrayElement(array, i)));
    if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
    auto text = java_string_to_text(env, element.get(), name);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

// Null gives an empty optional; a zero-length array gives an optional holding empty bytes.
ArgResult<std::optional<platform::bytes::Bytes>> read_byte_array(JNIEnv* env, jbyteArray array) {
  if (array == nullptr) return std::optional<platform::bytes::Bytes>();
  const jsize length = env->GetArrayLength(array);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
  // Copies the contents out, so there is no pinned array to release and later changes on the Java
  // side do not show.
  env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(data.data()));
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  return std::optional<platform::bytes::Bytes>(
      platform::bytes::Bytes::from_vector(std::move(data)));
}

// On success the caller owns the returned local reference.
ArgResult<jbyteArray> new_java_byte_array(JNIEnv* env, std::span<const std::uint8_t> data) {
  // Java array lengths are signed 32-bit, so anything over 2147483647 bytes has to be refused
  // before the cast below.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<jsize>::max())) {
    return local_failure("result is too large for a Java byte array");
  }
  const auto length = static_cast<jsize>(data.size());
  jbyteArray array = env->NewByteArray(length);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  if (array == nullptr) return jni_failure(null_pointer("NewByteArray"));
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(data.data()));
  if (auto checked = check_exception(env); !checked) {
    // The caller receives only the error, so the reference has to be dropped here.
    env->DeleteLocalRef(array);
    return jni_failure(checked.error());
  }
  return array;
}

// For a sum that does not fit a Java int at all, as opposed to one that merely runs past the end
// of the array.
NativeErrorInfo offset_range_error() {
  return NativeErrorInfo::local("offset + length is out of range");
}

NativeErrorInfo dst_offset_range_error() {
  return NativeErrorInfo::local("dstOffset + length is out of range");
}

// Returns the array's length. With 10 bytes, offset 4 and length 6 end at 10 and pass, while
// length 7 ends at 11 and fails; offset 10 with length 0 also passes.
ArgResult<jsize> check_write_range(JNIEnv* env, jbyteArray data, jint offset, jint length) {
  if (data == nullptr) return local_failure("data must not be null");
  if (offset < 0 || length < 0) return local_failure("offset and length must be non-negative");
  const jsize size = env->GetArrayLength(data);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  // Added in 64 bits: 2147483647 + 1 would overflow a jint, but here gives 2147483648 and is
  // caught by the next check.
  const std::int64_t end = std::int64_t{offset} + length;
  if (end > std::numeric_limits<jint>::max()) return std::unexpected(offset_range_error());
  if (end > size) return local_failure("offset + length exceeds data length");
  return size;
}

// Follows the same range rules as check_write_range, for the destination array. The stream offset
// is checked only for its sign, not against the size of the object.
ArgResult<jsize> check_read_into_range(JNIEnv* env, jlong stream_offset, jbyteArray dst,
                                       jint dst_offset, jint length) {
  if (dst == nullptr) return local_failure("dst must not be null");
  if (stream_offset < 0) return local_failure("streamOffset must be non-negative");
  if (dst_offset < 0 || length < 0) {
    return local_failure("dstOffset and length must be non-negative");
  }
  const jsize size = env->GetArrayLength(dst);
  if (auto checked = check_exception(env); !checked) return jni_failure(checked.error());
  const std::int64_t end = std::int64_t{dst_offset} + length;
  if (end > std::numeric_limits<jint>::max()) return std::unexpected(dst_offset_range_error());
  if (end > size) return local_failure("dstOffset + length exceeds dst length");
  return size;
}

bool is_crc32c_header(std::string_view name) {
  return equals_ignore_ascii_case(name, "x-kiv-hash-crc32c") ||
         equals_ignore_ascii_case(name, "x-pel-file-hash-crc32c");
}

// Empty text means no checksum and is not an error. One leading plus is accepted, so "+5" gives 5,
// while "+", "-1" and "5 " are refused.
ArgResult<std::optional<std::uint32_t>> parse_crc32c_text(std::string_view text) {
  if (text.empty()) return std::optional<std::uint32_t>();
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t value = 0;
  bool valid = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (valid) {
    // The digits are already checked, so what can still fail is the range: 4294967295 fits,
    // 4294967296 does not.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    valid = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!valid) {
    return local_failure(
        fmt::format("checksum crc32c must be an unsigned decimal value: {}", text));
  }
  return std::optional<std::uint32_t>(value);
}

// For anything but a file the crc32c text is not even parsed, so malformed text there causes no
// error.
ArgResult<ChecksumTextPair> lookup_checksum_texts(bool is_file, std::uint64_t crc64,
                                                  std::string_view crc32c_text) {
  if (!is_file) return ChecksumTextPair{};
  auto crc32c = parse_crc32c_text(crc32c_text);
  if (!crc32c) return std::unexpected(crc32c.error());
  // A file gets its crc64 text even when the value is 0; crc32c stays absent unless its text held
  // a number.
  ChecksumTextPair pair{u64_decimal_text(crc64), std::nullopt};
  if (*crc32c) pair.crc32c = u32_decimal_text(**crc32c);
  return pair;
}

// Decimal text carries the full unsigned range, whose upper half would turn negative in a signed
// Java long.
std::string u64_decimal_text(std::uint64_t value) { return fmt::format("{}", value); }

std::string u32_decimal_text(std::uint32_t value) { return fmt::format("{}", value); }

}  // namespace kivnativeclient_jni::kiv_client
