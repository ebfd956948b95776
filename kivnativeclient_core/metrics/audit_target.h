// The log target of audit records (successful requests, stream and background
// task life-cycle records): the audit file's name once logging is set up.
#pragma once

#include <string_view>

namespace kivnativeclient_core::metrics {

// "audit" before logging is set up.
std::string_view audit_target();

}  // namespace kivnativeclient_core::metrics
