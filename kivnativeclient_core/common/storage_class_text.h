// The storage-class name that WriteOptions::storage_class takes, from an
// object's storage class (a truncation rewrites an object in its own class).
#pragma once

#include <optional>
#include <string>

#include "orv_kiv_sdk/constant.h"

namespace kivnativeclient_core::common {

// Absent for no class, never an empty text.
std::optional<std::string> storage_class_text(std::optional<orv_kiv_sdk::StorageClass> value);

}  // namespace kivnativeclient_core::common
