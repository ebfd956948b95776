/*
 * Gives the HTTP verb text of a Method; a value outside the enumerators falls back to "GET".
 */
#include "kiv_sdk/request.h"

namespace kiv_sdk {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Put: return "PUT";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
    case Method::Head: return "HEAD";
  }
  return "GET";
}

}  // namespace kiv_sdk
