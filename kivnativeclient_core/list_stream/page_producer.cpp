/*
 * Formats the two log lines of the listing producers outside the templates that call them; the tag
 * in brackets tells the producers apart.
 */
#include "kivnativeclient_core/list_stream/page_producer.h"

#include "orv_kiv_sdk/common/logging.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::listing {

void log_send_closed(std::string_view tag, const std::string& bucket) {
  platform::log::warn(orv_kiv_sdk::common::log_target(), "[{}] send on closed channel! bucket: {}",
                      tag, bucket);
}

// Only reads the error, which send_failure moves into the last item afterwards.
void log_request_failure(std::string_view tag, std::string_view what, const std::string& bucket,
                         const KivError& error) {
  platform::log::error(orv_kiv_sdk::common::log_target(), "[{}] {} in bucket {} failed, {}", tag,
                       what, bucket, error.format_message());
}

}  // namespace kivnativeclient_core::listing
