#include "kivnativeclient_jni/kiv_client/repeated_strings.h"

#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"

namespace kivnativeclient_jni::kiv_client {

RepeatedStrings::RepeatedStrings(JNIEnv* env, std::size_t slots)
    : env_(env), capacity_(slots == 0 ? 1 : slots) {
  slots_.reserve(capacity_);
}

JniResult<jstring> RepeatedStrings::get(std::string_view text) {
  for (const Slot& slot : slots_) {
    if (slot.text == text) return slot.string.get();
  }
  auto made = new_java_string(env_, text);
  if (!made) return std::unexpected(made.error());
  Slot fresh{std::string(text), LocalRef<jstring>(env_, *made)};
  if (slots_.size() < capacity_) {
    slots_.push_back(std::move(fresh));
    return slots_.back().string.get();
  }
  Slot& replaced = slots_[oldest_];
  oldest_ = (oldest_ + 1) % capacity_;
  replaced = std::move(fresh);
  return replaced.string.get();
}

}  // namespace kivnativeclient_jni::kiv_client
