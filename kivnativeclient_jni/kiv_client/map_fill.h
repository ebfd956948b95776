// Fills one new java.util.HashMap put by put: the first failure is kept, later
// puts do nothing, and the map is handed out only when every put succeeded.
#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kivnativeclient_core/uni_client.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"
#include "kivnativeclient_jni/kiv_client/local_ref.h"
#include "kivnativeclient_jni/kiv_client/result_maps.h"

namespace kivnativeclient_jni::kiv_client {

class MapFill {
 public:
  explicit MapFill(JNIEnv* env) : env_(env) {
    auto created = new_java_hash_map(env);
    if (created) {
      map_ = LocalRef<>(env, *created);
    } else {
      failure_ = NativeErrorInfo::from_jni_error(created.error());
    }
  }

  MapFill& text(std::string_view key, std::string_view value) {
    return step([&] { return put_map_string(env_, map_.get(), key, value); });
  }
  MapFill& optional_text(std::string_view key, const std::optional<std::string_view>& value) {
    return step([&] { return put_map_optional_string(env_, map_.get(), key, value); });
  }
  MapFill& number(std::string_view key, std::int64_t value) {
    return step([&] { return put_map_long(env_, map_.get(), key, value); });
  }
  MapFill& flag(std::string_view key, bool value) {
    return step([&] { return put_map_bool(env_, map_.get(), key, value); });
  }
  // Puts a map or list that a builder made; its local reference is deleted here.
  MapFill& object(std::string_view key, ArgResult<jobject> value) {
    if (failure_) {
      if (value) env_->DeleteLocalRef(*value);
      return *this;
    }
    if (!value) {
      failure_ = std::move(value.error());
      return *this;
    }
    LocalRef<> owned(env_, *value);
    return step([&] { return put_map_object(env_, map_.get(), key, owned.get()); });
  }
  MapFill& checksums(const ChecksumTexts& texts) {
    return step([&] { return put_checksum_fields(env_, map_.get(), texts); });
  }
  // "lastModified" as RFC 3339 text in UTC, only when there is a time.
  MapFill& last_modified(const std::optional<platform::time::UtcTime>& time) {
    if (!time) return *this;
    return text("lastModified", format_utc_time(*time));
  }
  // "requestId" and "statusCode"; the response headers never go into a map.
  MapFill& request_info(const kivnativeclient_core::UniRequestInfo& info) {
    const RequestInfoFields fields{info.request_id, info.status_code};
    return step([&] { return put_request_info(env_, map_.get(), &fields); });
  }

  ArgResult<jobject> finish() {
    if (failure_) return std::unexpected(std::move(*failure_));
    return map_.release();
  }

 private:
  template <class Put>
  MapFill& step(Put put) {
    if (failure_) return *this;
    if (auto done = put(); !done) failure_ = NativeErrorInfo::from_kiv_error(done.error());
    return *this;
  }

  JNIEnv* env_;
  LocalRef<> map_;
  std::optional<NativeErrorInfo> failure_;
};

// A new java.util.ArrayList with one map per item, filled by `fill(MapFill&, item)`;
// each map's local reference is deleted as soon as it is in the list.
template <class Item, class Fill>
ArgResult<jobject> build_list_of_maps(JNIEnv* env, const std::vector<Item>& items, Fill fill) {
  auto created = new_java_list(env);
  if (!created) return std::unexpected(NativeErrorInfo::from_kiv_error(created.error()));
  LocalRef<> list(env, *created);
  for (const Item& item : items) {
    MapFill map(env);
    fill(map, item);
    auto element = map.finish();
    if (!element) return std::unexpected(std::move(element.error()));
    LocalRef<> owned(env, *element);
    if (auto added = java_list_add(env, list.get(), owned.get()); !added) {
      return std::unexpected(NativeErrorInfo::from_jni_error(added.error()));
    }
  }
  return list.release();
}

}  // namespace kivnativeclient_jni::kiv_client
