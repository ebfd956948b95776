#include "kivnativeclient_jni/kiv_client/hash_map_builder.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kivnativeclient_jni::kiv_client {
namespace {

// From this many entries on, a copy of a map of up to ten entries, with the
// rest put into it, ends with the table a map filled put by put ends with;
// with fewer, the two tables may differ in size and so iterate differently.
constexpr std::size_t kMinBulkEntries = 7;
constexpr std::size_t kMaxBulkPairs = 10;  // the largest Map.of
// No result map comes near: the largest has 13 entries.
constexpr std::size_t kMaxBulkTable = 64;
constexpr std::size_t kMaxBulkEntries = kMaxBulkTable / 4 * 3;
using BulkFlags = std::array<bool, kMaxBulkEntries>;

// The table size a HashMap ends with after `entries` puts (load factor 0.75).
std::size_t final_table_size(std::size_t entries) {
  std::size_t size = 16;
  while (entries > size / 4 * 3) size *= 2;
  return size;
}

// The table a HashMap copy of `entries` entries starts with (HashMap(Map),
// clone, putAll into an empty map): JDK 8 to 18 size it from
// (int)(entries / 0.75f + 1), later ones from ceil(entries / 0.75).
bool copy_sizes_table_alike(std::size_t entries) {
  auto table_for = [](std::size_t wanted) {
    std::size_t size = 1;
    while (size < wanted) size *= 2;
    return size;
  };
  const auto older = static_cast<std::size_t>(static_cast<float>(entries) / 0.75f + 1.0f);
  const auto newer = static_cast<std::size_t>(std::ceil(static_cast<double>(entries) / 0.75));
  const std::size_t filled = final_table_size(entries);
  return table_for(older) == filled && table_for(newer) == filled;
}

// HashMap.hash(key) & (table - 1).
std::size_t bucket_of(std::int32_t hash, std::size_t table) {
  const auto h = static_cast<std::uint32_t>(hash);
  return (h ^ (h >> 16)) & (table - 1);
}

// Which entries can go into the one Map.of: a HashMap keeps the keys of one
// bucket in insertion order, so each bucket may give the copy only its first
// key (the order a Map.of iterates in is its own); the others follow as puts,
// in order, behind it.
std::size_t pick_bulk(std::span<const MapEntry> entries, BulkFlags& bulk) {
  const std::size_t table = final_table_size(entries.size());
  std::array<bool, kMaxBulkTable> bucket_taken{};
  std::size_t picked = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t bucket = bucket_of(entries[i].key.hash, table);
    bulk[i] = picked < kMaxBulkPairs && !bucket_taken[bucket];
    if (bulk[i]) {
      bucket_taken[bucket] = true;
      ++picked;
    }
  }
  return picked;
}

KivResult<void> put_entry(JNIEnv* env, const JdkMethodCache& cache, jobject map,
                          const MapEntry& entry) {
  return put_map_value(env, cache, map, entry.key.string, entry.value);
}

KivResult<jobject> new_map(JNIEnv* env, const JdkMethodCache& cache) {
  auto made = new_java_hash_map(env, cache);
  if (!made) return std::unexpected(kiv_error_from_jni_error(made.error()));
  return *made;
}

// new HashMap(Map.of(the picked entries)).
KivResult<jobject> new_bulk_map(JNIEnv* env, const JdkMethodCache& cache,
                                std::span<const MapEntry> entries, const BulkFlags& bulk,
                                std::size_t picked) {
  std::array<jvalue, 2 * kMaxBulkPairs> args{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!bulk[i]) continue;
    args[next++].l = entries[i].key.string;
    args[next++].l = entries[i].value;
  }
  LocalRef<> small(
      env, env->CallStaticObjectMethodA(cache.map_interface, cache.map_of[picked], args.data()));
  if (auto checked = check_exception(env); !checked) {
    return std::unexpected(kiv_error_from_jni_error(checked.error()));
  }
  if (!small) return std::unexpected(kiv_error_from_jni_error(null_pointer("Map.of")));
  auto copy = new_java_hash_map_copy(env, cache, small.get());
  if (!copy) return std::unexpected(kiv_error_from_jni_error(copy.error()));
  return *copy;
}

}  // namespace

bool HashMapSeries::follows_previous(std::span<const MapEntry> entries) const {
  if (!previous_map_ || entries.size() != previous_count_) return false;
  if (!copy_sizes_table_alike(entries.size())) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key.string != previous_[i].key.string) return false;
  }
  return true;
}

KivResult<jobject> HashMapSeries::clone_previous(std::span<const MapEntry> entries) {
  auto copy = clone_java_hash_map(env_, cache_, previous_map_.get());
  if (!copy) return std::unexpected(kiv_error_from_jni_error(copy.error()));
  LocalRef<> map(env_, *copy);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MapEntry& entry = entries[i];
    if (entry.identity != 0 && entry.identity == previous_[i].identity) continue;
    if (auto put = put_entry(env_, cache_, map.get(), entry); !put) {
      return std::unexpected(std::move(put.error()));
    }
  }
  return map.release();
}

KivResult<jobject> HashMapSeries::build(std::span<const MapEntry> entries) {
  if (entries.size() > kMaxEntries) {
    return std::unexpected(KivError::client_error("too many entries for one listing map"));
  }
  auto made =
      follows_previous(entries) ? clone_previous(entries) : build_hash_map(env_, cache_, entries);
  if (!made) return made;
  previous_map_ = LocalRef<>(env_, *made);
  std::copy(entries.begin(), entries.end(), previous_.begin());
  previous_count_ = entries.size();
  return previous_map_.get();
}

std::int32_t java_string_hash(std::string_view ascii) {
  std::uint32_t hash = 0;
  for (char c : ascii) hash = 31 * hash + static_cast<unsigned char>(c);
  return static_cast<std::int32_t>(hash);
}

KivResult<jobject> build_hash_map(JNIEnv* env, const JdkMethodCache& cache,
                                  std::span<const MapEntry> entries) {
  BulkFlags bulk{};
  std::size_t picked = 0;
  if (entries.size() >= kMinBulkEntries && entries.size() <= kMaxBulkEntries) {
    picked = pick_bulk(entries, bulk);
  }
  const bool use_bulk = picked >= 2 && cache.map_of[picked] != nullptr;
  auto created = use_bulk ? new_bulk_map(env, cache, entries, bulk, picked) : new_map(env, cache);
  if (!created) return created;
  LocalRef<> map(env, *created);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (use_bulk && bulk[i]) continue;
    if (auto put = put_entry(env, cache, map.get(), entries[i]); !put) {
      return std::unexpected(std::move(put.error()));
    }
  }
  return map.release();
}

}  // namespace kivnativeclient_jni::kiv_client
