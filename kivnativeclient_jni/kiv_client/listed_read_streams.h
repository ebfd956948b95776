// Registration of the read streams that come with a listing batch: all of them
// under new stream handles, returned to Java as a list of Long, or none at all.
#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kivnativeclient_jni/kiv_client/handle_registry.h"
#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"
#include "kivnativeclient_jni/kiv_client/local_ref.h"

namespace kivnativeclient_jni::kiv_client {

struct ListedReadStreams {
  // A java.util.ArrayList of java.lang.Long handles (a local reference).
  jobject list = nullptr;
  std::vector<std::int64_t> handles;
};

// On any failure every handle registered by this call is removed again.
template <class T>
KivResult<ListedReadStreams> register_listed_read_streams(
    JNIEnv* env, HandleRegistry<T>& registry, HandleCounter& counter, std::int64_t owner,
    std::type_identity_t<std::optional<std::vector<std::shared_ptr<T>>>> streams) {
  auto created = new_java_list(env);
  if (!created) return std::unexpected(created.error());
  LocalRef<> list(env, *created);
  std::vector<std::int64_t> handles;
  if (streams) {
    handles.reserve(streams->size());
    for (auto& stream : *streams) {
      auto handle = registry.insert(counter, std::move(stream), owner);
      if (!handle) {
        remove_read_streams(registry, handles);
        return std::unexpected(KivError::client_error(handle.error().to_text()));
      }
      handles.push_back(*handle);
      auto boxed = new_java_long(env, *handle);
      if (!boxed) {
        remove_read_streams(registry, handles);
        return std::unexpected(kiv_error_from_jni_error(boxed.error()));
      }
      LocalRef<> boxed_ref(env, *boxed);
      if (auto added = java_list_add(env, list.get(), boxed_ref.get()); !added) {
        remove_read_streams(registry, handles);
        return std::unexpected(kiv_error_from_jni_error(added.error()));
      }
    }
  }
  return ListedReadStreams{list.release(), std::move(handles)};
}

}  // namespace kivnativeclient_jni::kiv_client
