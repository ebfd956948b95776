// The rules of the folder delete's options: bringing caller-given values into
// range, and the set of failure codes whose keys a batch delete retries.
#pragma once

#include <set>
#include <string>

#include "kivnativeclient_core/options.h"
#include "kivnativeclient_core/uni_client.h"

namespace kivnativeclient_core::delete_options {

// The largest batch and listing page, in keys.
inline constexpr std::int64_t kMaxKeys = 1000;

// Caller-given options brought into range: a batch size of at least 1 capped at
// 1000 (anything else 100), a retry count capped one below the largest signed
// 64-bit value, a listing page of 1..1000 kept (anything else 1000); the codes
// and the interval unchanged.
DeleteOptions normalize(DeleteOptions options);

// The codes to compare failed keys against. The internal object store reports
// HTTP status texts in place of service codes, so the known codes are translated
// for it ("InternalError" "500", "ServiceUnavailable" "503", the throttling
// codes "429", others unchanged); every other backend gets the set as it is.
std::set<std::string> retryable_codes_for_backend(const DeleteOptions& options,
                                                  BackendType backend);

}  // namespace kivnativeclient_core::delete_options
