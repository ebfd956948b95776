/*
 * Flattens a reader error to text, so the client error's cause carries no structured position.
 */
#include "orv_kiv_sdk/records/json_error.h"

namespace orv_kiv_sdk {

KivError parse_json_error(const platform::json::Error& error) {
  return KivError::client_error_with_cause("parse json error", KivErrorCauseKind::JsonError,
                                           error.to_string());
}

}  // namespace orv_kiv_sdk
