/*
 * Makes a Java string only when its key is not already kept, scanning the few slots for it and,
 * once they are full, overwriting them in turn.
 */
#include "kivnativeclient_jni/kiv_client/repeated_strings.h"

#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"

namespace kivnativeclient_jni::kiv_client {

// Zero slots become one, so a full set has a slot to replace and the modulo in add does not divide
// by zero.
RepeatedStrings::RepeatedStrings(JNIEnv* env, std::size_t slots)
    : env_(env), capacity_(slots == 0 ? 1 : slots) {
  slots_.reserve(capacity_);
}

JniResult<KeptString> RepeatedStrings::get(std::string_view text) {
  if (KeptString kept = find(text); kept.string != nullptr) return kept;
  return add(text, text);
}

KeptString RepeatedStrings::find(std::string_view key) const {
  for (const Slot& slot : slots_) {
    if (slot.key == key) return {slot.string.get(), slot.identity};
  }
  return {};
}

JniResult<KeptString> RepeatedStrings::add(std::string_view key, std::string_view text) {
  auto made = new_java_string(env_, text);
  if (!made) return std::unexpected(made.error());
  LocalRef<jstring> string(env_, *made);
  const std::uint64_t identity = ++made_;
  if (slots_.size() < capacity_) {
    slots_.push_back(Slot{std::string(key), std::move(string), identity});
    return KeptString{slots_.back().string.get(), identity};
  }
  // The replaced slot's text buffer is reused: a page whose values keep
  // changing allocates nothing per record here.
  Slot& replaced = slots_[oldest_];
  // With 2 slots the replaced index runs 0, 1, 0: the order of filling. A hit in find does not
  // renew a slot.
  oldest_ = (oldest_ + 1) % capacity_;
  replaced.key.assign(key);
  replaced.string = std::move(string);
  replaced.identity = identity;
  return KeptString{replaced.string.get(), identity};
}

}  // namespace kivnativeclient_jni::kiv_client
