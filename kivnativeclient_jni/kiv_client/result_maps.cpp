#include "kivnativeclient_jni/kiv_client/result_maps.h"

#include <fmt/format.h>

#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"
#include "kivnativeclient_jni/kiv_client/local_ref.h"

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

template <class Fields, class Fill>
KivResult<jobject> build_list(JNIEnv* env, const std::vector<Fields>& items, Fill fill) {
  auto created = new_java_list(env);
  if (!created) return std::unexpected(created.error());
  LocalRef<> list(env, *created);
  for (const auto& item : items) {
    auto element = fill(item);
    if (!element) return std::unexpected(element.error());
    LocalRef<> element_ref(env, *element);
    if (auto added = java_list_add(env, list.get(), element_ref.get()); !added) {
      return std::unexpected(kiv_error_from_jni_error(added.error()));
    }
  }
  return list.release();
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
  return build_list(env, objects,
                    [env](const ObjectFields& o) { return build_object_map(env, o, nullptr); });
}

KivResult<jobject> build_version_list(JNIEnv* env, const std::vector<VersionFields>& versions) {
  return build_list(env, versions, [env](const VersionFields& v) -> KivResult<jobject> {
    auto created = new_map(env);
    if (!created) return created;
    LocalRef<> map(env, *created);
    jobject m = map.get();
    const ObjectFields& o = v.object;
    if (auto r = put_map_string(env, m, "bucket", o.bucket); !r) return std::unexpected(r.error());
    if (auto r = put_map_string(env, m, "key", o.key); !r) return std::unexpected(r.error());
    if (auto r = put_map_string(env, m, "versionId", v.version_id); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = put_map_bool(env, m, "isLatest", v.is_latest); !r)
      return std::unexpected(r.error());
    if (auto r = put_map_string(env, m, "etag", o.etag); !r) return std::unexpected(r.error());
    if (auto r = put_map_long(env, m, "size", o.size); !r) return std::unexpected(r.error());
    if (auto r = put_checksum_fields(
            env, m, checksum_texts(o.crc64, o.crc32c.has_value(), o.crc32c.value_or(0)));
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = put_last_modified(env, m, o.last_modified); !r) return std::unexpected(r.error());
    if (auto r = put_map_string(env, m, "objectType", o.object_type); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = put_map_optional_string(env, m, "storageClass", o.storage_class); !r) {
      return std::unexpected(r.error());
    }
    return map.release();
  });
}

KivResult<jobject> build_delete_marker_list(JNIEnv* env,
                                            const std::vector<DeleteMarkerFields>& markers) {
  return build_list(env, markers, [env](const DeleteMarkerFields& d) -> KivResult<jobject> {
    auto created = new_map(env);
    if (!created) return created;
    LocalRef<> map(env, *created);
    jobject m = map.get();
    if (auto r = put_map_string(env, m, "bucket", d.bucket); !r) return std::unexpected(r.error());
    if (auto r = put_map_string(env, m, "key", d.key); !r) return std::unexpected(r.error());
    if (auto r = put_map_string(env, m, "versionId", d.version_id); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = put_map_bool(env, m, "isLatest", d.is_latest); !r)
      return std::unexpected(r.error());
    if (auto r = put_last_modified(env, m, d.last_modified); !r) return std::unexpected(r.error());
    return map.release();
  });
}

KivResult<jobject> build_common_prefix_list(
    JNIEnv* env, const std::optional<std::vector<std::string>>& prefixes) {
  static const std::vector<std::string> kNone;
  return build_list(env, prefixes ? *prefixes : kNone,
                    [env](const std::string& prefix) -> KivResult<jobject> {
                      auto created = new_map(env);
                      if (!created) return created;
                      LocalRef<> map(env, *created);
                      if (auto r = put_map_string(env, map.get(), "prefix", prefix); !r) {
                        return std::unexpected(r.error());
                      }
                      return map.release();
                    });
}

}  // namespace kivnativeclient_jni::kiv_client
