/*
 * Sets only the region and four switches; other fields keep the initializers of PublicKivConfig
 * and its base.
 */
#include "orv_kiv_sdk/client_config.h"

namespace orv_kiv_sdk::config {

PublicKivConfig default_client_config() {
  PublicKivConfig config;
  config.region = "cn-beijing";
  config.enable_crc = true;
  config.auto_recognize_content_type = true;
  config.is_custom_domain = false;
  config.disable_encoding_meta = false;
  return config;
}

}  // namespace orv_kiv_sdk::config
