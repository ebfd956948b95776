/*
 * Decodes the service error body and the copy result, and maps an error key to its field number.
 * Both records hold only texts, so each reader turns a key index into a string pointer. The error
 * record takes its keys from error_response_keys(), which the key lookup shares, so both use one
 * numbering.
 */
#include "orv_kiv_sdk/records/error_response.h"

#include "platform/json/decode.h"

namespace orv_kiv_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kCopyKeys[] = {"ETag",   "LastModified", "Code", "Message",
                                          "HostId", "Resource",     "EC",   "Key"};
constexpr pj::RecordSpec kCopy{"struct TempCopyResult", kCopyKeys};

// The order must match error_response_keys(), and i must be below 9 because it is not checked
// here.
std::string* error_field(ErrorResponse& out, std::size_t i) {
  std::string* fields[] = {
      &out.code, &out.message,           &out.host_id,        &out.resource,          &out.ec,
      &out.key,  &out.canonical_request, &out.string_to_sign, &out.signature_provided};
  return fields[i];
}

bool read_error_response(pj::Reader& r, ErrorResponse& out) {
  // The keys come from a function call, so the spec is built on the first read and then kept for
  // later ones.
  static const pj::RecordSpec spec{"struct ErrorResponse", error_response_keys()};
  return pj::read_record(r, spec, [&](pj::Reader& r, std::size_t i) {
    return pj::read_text(r, *error_field(out, i));
  });
}

bool read_copy(pj::Reader& r, TempCopyResult& out) {
  return pj::read_record(r, kCopy, [&](pj::Reader& r, std::size_t i) {
    std::string* fields[] = {&out.etag,    &out.last_modified, &out.code, &out.message,
                             &out.host_id, &out.resource,      &out.ec,   &out.key};
    return pj::read_text(r, *fields[i]);
  });
}

}  // namespace

std::size_t error_response_field_from_key(std::string_view key) {
  const auto keys = error_response_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The match is exact and respects case: "Code" gives 0, while "code" and "Codes" run to the
    // end and give the key count, 9.
    if (keys[i].size() == key.size() && keys[i] == key) return i;
  }
  return keys.size();
}

pj::Result<ErrorResponse> error_response_from_json(std::string_view body) {
  return pj::decode<ErrorResponse>(body, read_error_response);
}

pj::Result<TempCopyResult> TempCopyResult::from_json(std::string_view body) {
  return pj::decode<TempCopyResult>(body, read_copy);
}

}  // namespace orv_kiv_sdk
