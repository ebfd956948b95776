/*
 * Maps request methods to their HTTP names as views of string literals, which never expire.
 */
#include "orv_kiv_sdk/internal/http_request.h"

namespace orv_kiv_sdk {

std::string_view method_text(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Head:
      return "HEAD";
  }
  // Reached only by a value outside the enumerators.
  return "GET";
}

}  // namespace orv_kiv_sdk
