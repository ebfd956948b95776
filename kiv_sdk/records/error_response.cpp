/*
 * Decodes the error answer from a JSON object or array, the outer record handing its nested error
 * to V1Error::read_json() on the same reader.
 */
#include "kiv_sdk/records/error_response.h"

#include "platform/json/decode.h"

namespace kiv_sdk {
namespace pj = platform::json;

namespace {

// The order here must match the switch in V1Error::read_json(), and it is also the order of the
// array form.
constexpr std::string_view kErrorKeys[] = {"code", "message", "ec", "request_id"};
constexpr pj::RecordSpec kError{"struct V1Error", kErrorKeys};
// Keys match by exact case: a lower-case "success" is skipped as unknown and leaves the field at
// 0.
constexpr std::string_view kResponseKeys[] = {"Success", "error"};
constexpr pj::RecordSpec kResponse{"struct V1ErrorResponse", kResponseKeys};

}  // namespace

bool V1Error::read_json(pj::Reader& r, V1Error& out) {
  return pj::read_record(r, kError, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_i64(r, out.code);
      case 1:
        return pj::read_text(r, out.message);
      case 2:
        return pj::read_text(r, out.ec);
      default:
        return pj::read_text(r, out.request_id);
    }
  });
}

bool V1ErrorResponse::read_json(pj::Reader& r, V1ErrorResponse& out) {
  return pj::read_record(r, kResponse, [&](pj::Reader& r, std::size_t i) {
    return i == 0 ? pj::read_i32(r, out.success) : V1Error::read_json(r, out.error);
  });
}

pj::Result<V1ErrorResponse> V1ErrorResponse::from_json(std::string_view body) {
  return pj::decode<V1ErrorResponse>(body, read_json);
}

}  // namespace kiv_sdk
