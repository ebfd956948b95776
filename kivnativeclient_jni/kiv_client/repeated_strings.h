// Java strings for values that repeat across the records of one page (the
// bucket, an object type, a storage class, a time), made once while they
// keep coming back instead of once per record.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivnativeclient_jni/kiv_client/jni_error.h"
#include "kivnativeclient_jni/kiv_client/local_ref.h"

namespace kivnativeclient_jni::kiv_client {

// A kept string, with the number this set gave it when it was made (from 1;
// never given again within the set).
struct KeptString {
  jstring string = nullptr;
  std::uint64_t identity = 0;
};

class RepeatedStrings {
 public:
  // Keeps at most `slots` strings as local references of the current frame;
  // the caller makes room for them in the frame.
  RepeatedStrings(JNIEnv* env, std::size_t slots);

  // The Java string of `text`, made when it is not among the kept ones (it
  // then takes the place of the oldest). Borrowed: valid until the next call.
  JniResult<KeptString> get(std::string_view text);
  // The same, kept under a key of the caller's (a time's bytes, say) so that
  // the text is made only when the key is not among the kept ones (find gives
  // a null string then).
  KeptString find(std::string_view key) const;
  JniResult<KeptString> add(std::string_view key, std::string_view text);

 private:
  struct Slot {
    std::string key;
    LocalRef<jstring> string;
    std::uint64_t identity = 0;
  };

  JNIEnv* env_;
  std::size_t capacity_;
  std::vector<Slot> slots_;
  std::size_t oldest_ = 0;
  std::uint64_t made_ = 0;
};

}  // namespace kivnativeclient_jni::kiv_client
