#include "kivnativeclient_jni/kiv_client/result_maps.h"

#include <fmt/format.h>

#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"
#include "kivnativeclient_jni/kiv_client/local_ref.h"
#include "kivnativeclient_jni/kiv_client/repeated_strings.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, for any 64-bit day count.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

KivResult<jobject> new_map(JNIEnv* env) {
  auto map = new_java_hash_map(env);
  if (!map) return std::unexpected(kiv_error_from_jni_error(map.error()));
  return *map;
}

KivResult<void> put_last_modified(JNIEnv* env, jobject map,
                                  const std::optional<platform::time::UtcTime>& time) {
  if (!time) return {};
  return put_map_string(env, map, "lastModified", format_utc_time(*time));
}

// The keys of the listing maps, looked up once per page.
struct ListKeys {
  explicit ListKeys(const JdkMethodCache& cache)
      : bucket(cache.key_string("bucket")),
        key(cache.key_string("key")),
        etag(cache.key_string("etag")),
        size(cache.key_string("size")),
        has_crc64(cache.key_string("hasCrc64")),
        crc64(cache.key_string("crc64")),
        has_crc32c(cache.key_string("hasCrc32c")),
        crc32c(cache.key_string("crc32c")),
        last_modified(cache.key_string("lastModified")),
        object_type(cache.key_string("objectType")),
        storage_class(cache.key_string("storageClass")),
        version_id(cache.key_string("versionId")),
        is_latest(cache.key_string("isLatest")),
        prefix(cache.key_string("prefix")) {}

  jstring bucket, key, etag, size, has_crc64, crc64, has_crc32c, crc32c, last_modified, object_type,
      storage_class, version_id, is_latest, prefix;
};

// The values of a page that repeat from record to record.
struct PageStrings {
  static constexpr std::size_t kSlots = 1 + 4 + 4 + 2;

  explicit PageStrings(JNIEnv* env)
      : buckets(env, 1), object_types(env, 4), storage_classes(env, 4), times(env, 2) {}

  RepeatedStrings buckets;
  RepeatedStrings object_types;
  RepeatedStrings storage_classes;
  RepeatedStrings times;
};

// Everything one page's maps share: the method cache, the keys and the
// repeated values.
struct PageContext {
  JNIEnv* env;
  const JdkMethodCache& cache;
  const ListKeys& keys;
  PageStrings& strings;
};

// Fills one map of a page; the first failure is kept, later puts do nothing.
class PageMap {
 public:
  explicit PageMap(PageContext& page) : page_(page) {
    auto created = new_java_hash_map(page.env, page.cache);
    if (created) {
      map_ = LocalRef<>(page.env, *created);
    } else {
      failure_ = kiv_error_from_jni_error(created.error());
    }
  }

  const ListKeys& keys() const { return page_.keys; }
  PageStrings& strings() { return page_.strings; }

  PageMap& text(jstring key, std::string_view value) {
    if (failure_) return *this;
    auto made = new_java_string(page_.env, value);
    if (!made) return fail(made.error());
    LocalRef<jstring> owned(page_.env, *made);
    return put(key, owned.get());
  }
  PageMap& repeated(jstring key, RepeatedStrings& strings, std::string_view value) {
    if (failure_) return *this;
    auto string = strings.get(value);
    if (!string) return fail(string.error());
    return put(key, *string);
  }
  PageMap& number(jstring key, std::int64_t value) {
    if (failure_) return *this;
    if (auto done = put_map_long(page_.env, page_.cache, map_.get(), key, value); !done) {
      failure_ = std::move(done.error());
    }
    return *this;
  }
  PageMap& flag(jstring key, bool value) {
    return put(key, value ? page_.cache.boolean_true : page_.cache.boolean_false);
  }
  PageMap& decimal(jstring key, std::uint64_t value) {
    const fmt::format_int digits(value);
    return text(key, std::string_view(digits.data(), digits.size()));
  }
  // The same keys and texts as put_checksum_fields, without building the texts apart.
  PageMap& checksums(std::uint64_t crc64, const std::optional<std::uint32_t>& crc32c) {
    flag(keys().has_crc64, true)
        .decimal(keys().crc64, crc64)
        .flag(keys().has_crc32c, crc32c.has_value());
    if (crc32c) decimal(keys().crc32c, *crc32c);
    return *this;
  }
  PageMap& last_modified(const std::optional<platform::time::UtcTime>& time) {
    if (!time) return *this;
    return repeated(keys().last_modified, strings().times, format_utc_time(*time));
  }

  KivResult<jobject> finish() {
    if (failure_) return std::unexpected(std::move(*failure_));
    return map_.release();
  }

 private:
  PageMap& put(jstring key, jobject value) {
    if (failure_) return *this;
    if (auto done = put_map_value(page_.env, page_.cache, map_.get(), key, value); !done) {
      failure_ = std::move(done.error());
    }
    return *this;
  }
  PageMap& fail(const JniError& error) {
    failure_ = kiv_error_from_jni_error(error);
    return *this;
  }

  PageContext& page_;
  LocalRef<> map_;
  std::optional<KivError> failure_;
};

// A new java.util.ArrayList with one map per item, filled by `fill(PageMap&, item)`,
// reading the method cache and the keys once for the whole page.
template <class Item, class Fill>
KivResult<jobject> build_page_list(JNIEnv* env, const std::vector<Item>& items, Fill fill) {
  auto cache = require_jdk_method_cache();
  if (!cache) return std::unexpected(cache.error());
  // Room for the kept strings beside the list, one map and its put's references.
  if (env->EnsureLocalCapacity(static_cast<jint>(PageStrings::kSlots + 16)) != 0) {
    auto checked = check_exception(env);
    return std::unexpected(
        kiv_error_from_jni_error(checked ? null_pointer("EnsureLocalCapacity") : checked.error()));
  }
  auto created = new_java_list(env);
  if (!created) return std::unexpected(created.error());
  LocalRef<> list(env, *created);
  const ListKeys keys(**cache);
  PageStrings strings(env);
  PageContext page{env, **cache, keys, strings};
  for (const Item& item : items) {
    PageMap map(page);
    fill(map, item);
    auto element = map.finish();
    if (!element) return std::unexpected(std::move(element.error()));
    LocalRef<> owned(env, *element);
    if (auto added = java_list_add(env, **cache, list.get(), owned.get()); !added) {
      return std::unexpected(kiv_error_from_jni_error(added.error()));
    }
  }
  return list.release();
}

// What an object's and a version's map hold after their names.
void put_object_details(PageMap& map, const ObjectFields& o) {
  const ListKeys& k = map.keys();
  map.text(k.etag, o.etag)
      .number(k.size, o.size)
      .checksums(o.crc64, o.crc32c)
      .last_modified(o.last_modified)
      .repeated(k.object_type, map.strings().object_types, o.object_type);
  if (o.storage_class) {
    map.repeated(k.storage_class, map.strings().storage_classes, *o.storage_class);
  }
}

void put_object_fields(PageMap& map, const ObjectFields& o) {
  map.repeated(map.keys().bucket, map.strings().buckets, o.bucket).text(map.keys().key, o.key);
  put_object_details(map, o);
}

}  // namespace

ChecksumTexts checksum_texts(std::uint64_t crc64, bool has_crc32c, std::uint32_t crc32c) {
  ChecksumTexts texts{fmt::format("{}", crc64), std::nullopt};
  if (has_crc32c) texts.crc32c = fmt::format("{}", crc32c);
  return texts;
}

std::string format_utc_time(platform::time::UtcTime time) {
  const std::int64_t total = platform::time::unix_nanos(time);
  const std::int64_t seconds = floor_div(total, 1000000000);
  const auto nanos = static_cast<std::uint32_t>(total - seconds * 1000000000);
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t of_day = seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  const auto hour = of_day / 3600;
  const auto minute = (of_day / 60) % 60;
  const auto second = of_day % 60;
  // One pass into a stack buffer: the year, the fixed fields, the fraction.
  fmt::memory_buffer text;
  if (date.year >= 0 && date.year <= 9999) {
    fmt::format_to(std::back_inserter(text), "{:04}", date.year);
  } else {
    fmt::format_to(std::back_inserter(text), "{}{:04}", date.year < 0 ? '-' : '+',
                   date.year < 0 ? -date.year : date.year);
  }
  fmt::format_to(std::back_inserter(text), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day,
                 hour, minute, second);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      fmt::format_to(std::back_inserter(text), ".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      fmt::format_to(std::back_inserter(text), ".{:06}", nanos / 1000);
    } else {
      fmt::format_to(std::back_inserter(text), ".{:09}", nanos);
    }
  }
  text.append(std::string_view("+00:00"));
  return fmt::to_string(text);
}

KivResult<void> put_checksum_fields(JNIEnv* env, jobject map, const ChecksumTexts& texts) {
  if (auto r = put_map_bool(env, map, "hasCrc64", texts.crc64.has_value()); !r) return r;
  if (texts.crc64) {
    if (auto r = put_map_string(env, map, "crc64", *texts.crc64); !r) return r;
  }
  if (auto r = put_map_bool(env, map, "hasCrc32c", texts.crc32c.has_value()); !r) return r;
  if (texts.crc32c) {
    if (auto r = put_map_string(env, map, "crc32c", *texts.crc32c); !r) return r;
  }
  return {};
}

KivResult<void> put_map_optional_string(JNIEnv* env, jobject map, std::string_view key,
                                        const std::optional<std::string_view>& value) {
  if (!value) return {};
  return put_map_string(env, map, key, *value);
}

KivResult<void> put_request_info(JNIEnv* env, jobject map, const RequestInfoFields* info) {
  if (info == nullptr) return {};
  if (auto r = put_map_string(env, map, "requestId", info->request_id); !r) return r;
  return put_map_long(env, map, "statusCode", info->status_code);
}

KivResult<jobject> build_object_map(JNIEnv* env, const ObjectFields& object,
                                    const RequestInfoFields* info) {
  auto created = new_map(env);
  if (!created) return created;
  LocalRef<> map(env, *created);
  jobject m = map.get();
  if (auto r = put_map_string(env, m, "bucket", object.bucket); !r)
    return std::unexpected(r.error());
  if (auto r = put_map_string(env, m, "key", object.key); !r) return std::unexpected(r.error());
  if (auto r = put_map_string(env, m, "etag", object.etag); !r) return std::unexpected(r.error());
  if (auto r = put_map_long(env, m, "size", object.size); !r) return std::unexpected(r.error());
  if (auto r = put_checksum_fields(
          env, m,
          checksum_texts(object.crc64, object.crc32c.has_value(), object.crc32c.value_or(0)));
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = put_last_modified(env, m, object.last_modified); !r)
    return std::unexpected(r.error());
  if (auto r = put_map_string(env, m, "objectType", object.object_type); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = put_map_optional_string(env, m, "storageClass", object.storage_class); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = put_request_info(env, m, info); !r) return std::unexpected(r.error());
  return map.release();
}

KivResult<jobject> build_object_list(JNIEnv* env, const std::vector<ObjectFields>& objects) {
  return build_page_list(env, objects,
                         [](PageMap& map, const ObjectFields& o) { put_object_fields(map, o); });
}

KivResult<jobject> build_version_list(JNIEnv* env, const std::vector<VersionFields>& versions) {
  return build_page_list(env, versions, [](PageMap& map, const VersionFields& v) {
    const ListKeys& k = map.keys();
    map.repeated(k.bucket, map.strings().buckets, v.object.bucket)
        .text(k.key, v.object.key)
        .text(k.version_id, v.version_id)
        .flag(k.is_latest, v.is_latest);
    put_object_details(map, v.object);
  });
}

KivResult<jobject> build_delete_marker_list(JNIEnv* env,
                                            const std::vector<DeleteMarkerFields>& markers) {
  return build_page_list(env, markers, [](PageMap& map, const DeleteMarkerFields& d) {
    const ListKeys& k = map.keys();
    map.repeated(k.bucket, map.strings().buckets, d.bucket)
        .text(k.key, d.key)
        .text(k.version_id, d.version_id)
        .flag(k.is_latest, d.is_latest)
        .last_modified(d.last_modified);
  });
}

KivResult<jobject> build_prefix_list(JNIEnv* env, const std::vector<PrefixFields>& prefixes) {
  return build_page_list(env, prefixes, [](PageMap& map, const PrefixFields& p) {
    map.text(map.keys().prefix, p.prefix).last_modified(p.last_modified);
  });
}

KivResult<jobject> build_common_prefix_list(
    JNIEnv* env, const std::optional<std::vector<std::string>>& prefixes) {
  static const std::vector<std::string> kNone;
  return build_page_list(
      env, prefixes ? *prefixes : kNone,
      [](PageMap& map, const std::string& prefix) { map.text(map.keys().prefix, prefix); });
}

}  // namespace kivnativeclient_jni::kiv_client
