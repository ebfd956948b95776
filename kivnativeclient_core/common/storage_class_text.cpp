/*
 * Converts an optional SDK storage class to an owned string, passing absence through as absence.
 */
#include "kivnativeclient_core/common/storage_class_text.h"

namespace kivnativeclient_core::common {

std::optional<std::string> storage_class_text(std::optional<orv_kiv_sdk::StorageClass> value) {
  if (!value) return std::nullopt;
  return std::string(orv_kiv_sdk::to_text(*value));
}

}  // namespace kivnativeclient_core::common
