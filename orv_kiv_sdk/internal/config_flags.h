// The switches of the client configuration that shape how requests are written.
#pragma once

#include "orv_kiv_sdk/config.h"

namespace orv_kiv_sdk::internal {

// Header and metadata texts go out unencoded when set (off by default).
inline bool disable_encoding_meta(const config::ClientConfig& config) {
  return config.disable_encoding_meta;
}

// Upload requests without a Content-Type get one from the key (on by default).
inline bool auto_recognize_content_type(const config::ClientConfig& config) {
  return config.auto_recognize_content_type;
}

}  // namespace orv_kiv_sdk::internal
