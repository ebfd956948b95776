/*
 * Passes on the name that the common logging code holds, asked anew each call.
 */
#include "kivnativeclient_core/metrics/audit_target.h"

#include "kivnativeclient_core/common/tracing_log.h"

namespace kivnativeclient_core::metrics {

std::string_view audit_target() { return common::audit_target_name(); }

}  // namespace kivnativeclient_core::metrics
