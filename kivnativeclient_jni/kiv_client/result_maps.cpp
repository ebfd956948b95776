/*
 * Turns object, version, delete marker and prefix fields into the Java maps and lists handed back
 * to the caller. A single object's map is filled entry by entry through the put_ functions. Lists
 * go through build_page_list, which sets up one PageContext and runs a fresh PageMap per item: the
 * item's fill function gathers entries, and finish builds the map from them. Values that repeat
 * between records are kept in PageStrings and shared by the maps. Both ways use the same key
 * names, and write checksums as decimal text and times as UTC text.
 */
#include "kivnativeclient_jni/kiv_client/result_maps.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include "kivnativeclient_jni/kiv_client/hash_map_builder.h"
#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"
#include "kivnativeclient_jni/kiv_client/local_ref.h"
#include "kivnativeclient_jni/kiv_client/repeated_strings.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

// month runs from 1 to 12 and day from 1; year may be zero or negative.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, for any 64-bit day count.
CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 to 1 March of year 0, so the leap day falls at the end of a counted year. Day 0
  // becomes 719468, then era 4, doe 135080, yoe 369, doy 306, mp 10, which comes out as 1 January
  // 1970.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative counts are
  // shifted first: -1 gives era -1 and doe 146096, its last day, where plain division would give
  // era 0 and a negative doe.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year of the era, 0 to 399. The last
  // term matters on day 146096 alone: without it 146000 / 365 would give 400 instead of 399.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March: 0 is March, 11 is February. The 153 is the length of five months in
  // a row, which makes the integer division follow the 30 and 31 day pattern.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end a counted year that began the March before, so they belong to the
  // next calendar year.
  return {m <= 2 ? y + 1 : y, m, d};
}

// Rounds toward negative infinity where C++ truncates toward zero, so that the remainder for a
// time before 1970 is not negative: floor_div(-1, 86400) is -1, which leaves second 86399 of the
// day before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// `value` in decimal, zero-padded to at least `width` digits.
char* put_digits(char* out, std::uint64_t value, int width) {
  // 20 digits hold the largest 64-bit value, 18446744073709551615. They are produced lowest first
  // and copied out in reverse; the do loop gives zero its one digit. 7 at width 2 becomes "07",
  // and a value wider than width is written in full.
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int pad = count; pad < width; ++pad) *out++ = '0';
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Returns a bare local reference, which the caller has to take over.
KivResult<jobject> new_map(JNIEnv* env) {
  auto map = new_java_hash_map(env);
  if (!map) return std::unexpected(kiv_error_from_jni_error(map.error()));
  return *map;
}

KivResult<void> put_last_modified(JNIEnv* env, jobject map,
                                  const std::optional<platform::time::UtcTime>& time) {
  // An unknown time leaves the key out of the map; no null is stored.
  if (!time) return {};
  return put_map_string(env, map, "lastModified", format_utc_time(*time));
}

// The key's Java hash is worked out here, once per page, and travels with the key instead of being
// computed again for each record.
MapKey map_key(const JdkMethodCache& cache, std::string_view text) {
  return MapKey{cache.key_string(text), java_string_hash(text)};
}

// The keys of the listing maps, looked up once per page.
struct ListKeys {
  explicit ListKeys(const JdkMethodCache& cache)
      : bucket(map_key(cache, "bucket")),
        key(map_key(cache, "key")),
        etag(map_key(cache, "etag")),
        size(map_key(cache, "size")),
        has_crc64(map_key(cache, "hasCrc64")),
        crc64(map_key(cache, "crc64")),
        has_crc32c(map_key(cache, "hasCrc32c")),
        crc32c(map_key(cache, "crc32c")),
        last_modified(map_key(cache, "lastModified")),
        object_type(map_key(cache, "objectType")),
        storage_class(map_key(cache, "storageClass")),
        version_id(map_key(cache, "versionId")),
        is_latest(map_key(cache, "isLatest")),
        prefix(map_key(cache, "prefix")) {}

  MapKey bucket, key, etag, size, has_crc64, crc64, has_crc32c, crc32c, last_modified, object_type,
      storage_class, version_id, is_latest, prefix;
};

// The Long of the number boxed last: sizes repeat (empty folder markers,
// parts of one size), and a Long is immutable, so maps may share it.
class RepeatedLong {
 public:
  // The Long with the number it was given when made (from 1, as KeptString).
  JniResult<std::pair<jobject, std::uint64_t>> get(JNIEnv* env, const JdkMethodCache& cache,
                                                   std::int64_t value) {
    // The test of boxed_ matters on the first call, when value_ is already 0 but no Long exists
    // yet. The object is borrowed: a different value on a later call replaces it.
    if (boxed_ && value_ == value) return std::pair{boxed_.get(), made_};
    auto made = new_java_long(env, cache, value);
    if (!made) return std::unexpected(made.error());
    boxed_ = LocalRef<>(env, *made);
    value_ = value;
    return std::pair{boxed_.get(), ++made_};
  }

 private:
  LocalRef<> boxed_;
  std::int64_t value_ = 0;
  std::uint64_t made_ = 0;
};

// The values of a page that repeat from record to record. An ETag and the
// checksums repeat where objects share their content (empty folder markers).
struct PageStrings {
  // Must equal the slots given in the constructor plus one for the Long in sizes: 14 strings and 1
  // number make 15. build_page_list reserves local references by it.
  static constexpr std::size_t kSlots = 1 + 4 + 4 + 2 + 1 + 1 + 1 + 1;

  // Several sets have one slot, so a map may take at most one value from each: a second, different
  // one would replace the first before finish has put it into the map. The fill functions below
  // keep to this.
  explicit PageStrings(JNIEnv* env)
      : buckets(env, 1),
        object_types(env, 4),
        storage_classes(env, 4),
        times(env, 2),
        etags(env, 1),
        crc64s(env, 1),
        crc32cs(env, 1) {}

  RepeatedStrings buckets;
  RepeatedStrings object_types;
  RepeatedStrings storage_classes;
  RepeatedStrings times;  // kept under the time's own bytes
  RepeatedStrings etags;
  RepeatedStrings crc64s;
  RepeatedStrings crc32cs;
  RepeatedLong sizes;
};

// Everything one page's maps share: the method cache, the keys and the
// repeated values.
struct PageContext {
  // Holds references to locals of build_page_list, so neither it nor a PageMap made from it may
  // outlive that call.
  JNIEnv* env;
  const JdkMethodCache& cache;
  const ListKeys& keys;
  PageStrings& strings;
  HashMapSeries& maps;
};

// Gathers one map of a page and builds it at the end in a few upcalls; the
// first failure is kept, later steps do nothing.
class PageMap {
 public:
  // The largest listing map has 13 entries.
  static constexpr std::size_t kMaxEntries = HashMapSeries::kMaxEntries;

  explicit PageMap(PageContext& page) : page_(page) {}

  const ListKeys& keys() const { return page_.keys; }
  PageStrings& strings() { return page_.strings; }

  PageMap& text(const MapKey& key, std::string_view value) {
    if (failure_) return *this;
    // For values that differ from record to record, such as keys: the string is handed over as
    // owned, so it lives as long as this PageMap.
    auto made = new_java_string(page_.env, value);
    if (!made) return fail(made.error());
    return add(key, *made, LocalRef<>(page_.env, *made));
  }
  PageMap& repeated(const MapKey& key, RepeatedStrings& strings, std::string_view value) {
    if (failure_) return *this;
    auto string = strings.get(value);
    if (!string) return fail(string.error());
    // Passes on the number the set gave the string, so the same object carries the same identity
    // from one map to the next.
    return add(key, string->string, string->identity);
  }
  PageMap& number(const MapKey& key, std::int64_t value) {
    if (failure_) return *this;
    auto boxed = page_.strings.sizes.get(page_.env, page_.cache, value);
    if (!boxed) return fail(boxed.error());
    return add(key, boxed->first, boxed->second);
  }
  // Boolean.TRUE and Boolean.FALSE are the same objects for the whole page.
  PageMap& flag(const MapKey& key, bool value) {
    // 1 and 2 are fixed numbers for the two shared objects. They differ from each other and from
    // 0, which marks a value without an identity.
    return value ? add(key, page_.cache.boolean_true, 1) : add(key, page_.cache.boolean_false, 2);
  }
  PageMap& decimal(const MapKey& key, RepeatedStrings& strings, std::uint64_t value) {
    // digits owns the characters the view points to, so it has to live until repeated returns.
    const fmt::format_int digits(value);
    return repeated(key, strings, std::string_view(digits.data(), digits.size()));
  }
  // The same keys and texts as put_checksum_fields, without building the texts apart.
  PageMap& checksums(std::uint64_t crc64, const std::optional<std::uint32_t>& crc32c) {
    // The CRC64 is a plain value in the fields and so is present for every object. A missing
    // CRC32C gives hasCrc32c false and no crc32c key.
    flag(keys().has_crc64, true)
        .decimal(keys().crc64, strings().crc64s, crc64)
        .flag(keys().has_crc32c, crc32c.has_value());
    if (crc32c) decimal(keys().crc32c, strings().crc32cs, *crc32c);
    return *this;
  }
  PageMap& last_modified(const std::optional<platform::time::UtcTime>& time) {
    if (!time || failure_) return *this;
    const std::int64_t nanos = platform::time::unix_nanos(*time);
    // The 8 raw bytes of the count serve as the key, with an explicit length because they may
    // contain zeros. A record with the same time then finds its string without any formatting. The
    // view points at a local, which add copies into its slot.
    const std::string_view key(reinterpret_cast<const char*>(&nanos), sizeof nanos);
    if (KeptString kept = strings().times.find(key); kept.string != nullptr) {
      return add(keys().last_modified, kept.string, kept.identity);
    }
    const UtcTimeText formatted(*time);
    auto made = strings().times.add(key, formatted.view());
    if (!made) return fail(made.error());
    return add(keys().last_modified, made->string, made->identity);
  }

  // The map, borrowed from the page's series of maps.
  KivResult<jobject> finish() {
    // Moves the failure out, so finish may be called once per PageMap.
    if (failure_) return std::unexpected(std::move(*failure_));
    return page_.maps.build(std::span(entries_.data(), count_));
  }

 private:
  PageMap& add(const MapKey& key, jobject value, std::uint64_t identity) {
    if (failure_) return *this;
    // A value too many is reported as an error instead of being written past the arrays.
    if (count_ == kMaxEntries) return fail(null_pointer("a map entry beyond the largest map"));
    entries_[count_++] = MapEntry{key, value, identity};
    return *this;
  }
  // `owned` holds a value made for this map alone.
  PageMap& add(const MapKey& key, jobject value, LocalRef<> owned) {
    if (failure_) return *this;
    if (count_ == kMaxEntries) return fail(null_pointer("a map entry beyond the largest map"));
    owned_[count_] = std::move(owned);
    // Identity 0 stands for "not shared", as the numbers of kept values start from 1.
    entries_[count_++] = MapEntry{key, value, 0};
    return *this;
  }
  // Callers test failure_ before they get here, so a later error does not overwrite the first.
  PageMap& fail(const JniError& error) {
    failure_ = kiv_error_from_jni_error(error);
    return *this;
  }

  PageContext& page_;
  // Runs parallel to owned_: owned_[i] keeps the value of entries_[i] alive, and stays empty for a
  // value borrowed from the page.
  std::array<MapEntry, kMaxEntries> entries_{};
  std::size_t count_ = 0;
  // The values made for this map alone, deleted once the map holds them.
  std::array<LocalRef<>, kMaxEntries> owned_;
  std::optional<KivError> failure_;
};

KivResult<void> ensure_local_capacity(JNIEnv* env, std::size_t references) {
  if (env->EnsureLocalCapacity(static_cast<jint>(references)) == 0) return {};
  // A refusal normally leaves an OutOfMemoryError pending, which becomes the error; the other
  // message covers a refusal without an exception.
  auto checked = check_exception(env);
  return std::unexpected(
      kiv_error_from_jni_error(checked ? null_pointer("EnsureLocalCapacity") : checked.error()));
}

// A new java.util.ArrayList with one map per item, filled by `fill(PageMap&, item)`,
// reading the method cache and the keys once for the whole page. The maps go
// into an Object[] as they are made (no upcall per map) and the list is copied
// from it at the end.
template <class Item, class Fill>
KivResult<jobject> build_page_list(JNIEnv* env, const std::vector<Item>& items, Fill fill) {
  auto cache = require_jdk_method_cache();
  if (!cache) return std::unexpected(cache.error());
  // Java array lengths are jint, so a larger count must be stopped before the cast below changes
  // it.
  if (items.size() > static_cast<std::size_t>(std::numeric_limits<jint>::max())) {
    return std::unexpected(KivError::client_error("too many items for one Java list"));
  }
  // Room for the kept strings, the array, the map before and one map with its
  // values and copy.
  if (auto room = ensure_local_capacity(env, PageStrings::kSlots + PageMap::kMaxEntries + 9);
      !room) {
    return std::unexpected(std::move(room.error()));
  }
  LocalRef<jobjectArray> array(
      env, env->NewObjectArray(static_cast<jint>(items.size()), (*cache)->object_class, nullptr));
  // Both are tested because the array may be null with or without a pending exception.
  if (auto checked = check_exception(env); !checked || !array) {
    return std::unexpected(
        kiv_error_from_jni_error(checked ? null_pointer("NewObjectArray") : checked.error()));
  }
  const ListKeys keys(**cache);
  PageStrings strings(env);
  HashMapSeries maps(env, **cache);
  PageContext page{env, **cache, keys, strings, maps};
  jint index = 0;
  for (const Item& item : items) {
    // Made anew for each item, so the strings owned by one map are released before the next
    // begins, and the number of live local references does not grow with the length of the page.
    PageMap map(page);
    // fill reports nothing itself; a failure inside it is kept in the map and comes out of finish.
    fill(map, item);
    auto element = map.finish();
    if (!element) return std::unexpected(std::move(element.error()));
    // From here the array keeps the map reachable, so the borrowed reference may be reused for the
    // next one.
    env->SetObjectArrayElement(array.get(), index++, *element);
    if (auto checked = check_exception(env); !checked) {
      return std::unexpected(kiv_error_from_jni_error(checked.error()));
    }
  }
  auto list = new_java_array_list_from(env, **cache, array.get());
  if (!list) return std::unexpected(kiv_error_from_jni_error(list.error()));
  return *list;
}

// What an object's and a version's map hold after their names.
void put_object_details(PageMap& map, const ObjectFields& o) {
  const ListKeys& k = map.keys();
  map.repeated(k.etag, map.strings().etags, o.etag)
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

// The texts are unsigned decimals, so a CRC64 of 2^63 or more keeps its value where a Java long
// would turn negative. Without has_crc32c the last argument is ignored.
ChecksumTexts checksum_texts(std::uint64_t crc64, bool has_crc32c, std::uint32_t crc32c) {
  ChecksumTexts texts{fmt::format("{}", crc64), std::nullopt};
  if (has_crc32c) texts.crc32c = fmt::format("{}", crc32c);
  return texts;
}

// Splits the nanosecond count with floor divisions so that each part is non-negative before 1970
// too. A count of -1 gives second -1 and nanos 999999999, then day -1 and second 86399, written as
// 1969-12-31T23:59:59.999999999+00:00.
UtcTimeText::UtcTimeText(platform::time::UtcTime time) {
  const std::int64_t total = platform::time::unix_nanos(time);
  const std::int64_t seconds = floor_div(total, 1000000000);
  const auto nanos = static_cast<std::uint32_t>(total - seconds * 1000000000);
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t of_day = seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  char* out = chars_.data();
  if (date.year < 0 || date.year > 9999) *out++ = date.year < 0 ? '-' : '+';
  out = put_digits(out, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
  *out++ = '-';
  out = put_digits(out, date.month, 2);
  *out++ = '-';
  out = put_digits(out, date.day, 2);
  *out++ = 'T';
  out = put_digits(out, static_cast<std::uint64_t>(of_day / 3600), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<std::uint64_t>((of_day / 60) % 60), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<std::uint64_t>(of_day % 60), 2);
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives .500,
  // 2000 gives .000002 and 1500 gives .000001500. A whole second has no fraction.
  if (nanos != 0) {
    *out++ = '.';
    if (nanos % 1000000 == 0) {
      out = put_digits(out, nanos / 1000000, 3);
    } else if (nanos % 1000 == 0) {
      out = put_digits(out, nanos / 1000, 6);
    } else {
      out = put_digits(out, nanos, 9);
    }
  }
  constexpr std::string_view kZone = "+00:00";
  out = std::copy(kZone.begin(), kZone.end(), out);
  // No terminating zero is written, so size_ is what marks the end of the text.
  size_ = static_cast<std::size_t>(out - chars_.data());
}

std::string format_utc_time(platform::time::UtcTime time) {
  // Copied into a string because the view points into a temporary that ends with this statement.
  return std::string(UtcTimeText(time).view());
}

// Both flags go in whether or not there is a checksum; a text goes in only when there is one.
// After a failure the entries already put remain in the map.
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
  // A null info means there is no request to describe, which is not an error; the map simply lacks
  // both keys.
  if (info == nullptr) return {};
  if (auto r = put_map_string(env, map, "requestId", info->request_id); !r) return r;
  return put_map_long(env, map, "statusCode", info->status_code);
}

// Each put can fail on its own and ends the build. The LocalRef then drops the half-filled map, so
// the caller gets either a complete map or an error.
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
  // The 0 for a missing CRC32C does not reach the map, since the flag beside it is false.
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
  // Gives the reference up to the caller; otherwise the LocalRef would delete it on return.
  return map.release();
}

KivResult<jobject> build_object_list(JNIEnv* env, const std::vector<ObjectFields>& objects) {
  return build_page_list(env, objects,
                         [](PageMap& map, const ObjectFields& o) { put_object_fields(map, o); });
}

// The fullest of the listing maps: 4 entries here and up to 9 from put_object_details make 13.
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

// A delete marker has no content, so its map stops at 5 entries, without size, etag or checksums.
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
  // Stands in for an absent vector, so Java gets an empty list and not null. Being an lvalue of
  // the same type as *prefixes, it lets the choice below bind without copying the vector.
  static const std::vector<std::string> kNone;
  return build_page_list(
      env, prefixes ? *prefixes : kNone,
      [](PageMap& map, const std::string& prefix) { map.text(map.keys().prefix, prefix); });
}

}  // namespace kivnativeclient_jni::kiv_client
