/*
 * Reads the token answer: the decoder runs one record reader, which demands both token texts and
 * leaves the lifetime and type unset when they are absent or null.
 */
#include "orv_pel_sdk/records/token.h"

#include "platform/json/decode.h"

namespace orv_pel_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kKeys[] = {"access_token", "refresh_token", "expires_in", "token_type"};
// 0b11 marks positions 0 and 1, the two tokens, as required; an array may stop after them.
constexpr pj::RecordSpec kToken{"struct TokenResponse", kKeys, 0b11,
                                "struct TokenResponse with 4 elements"};

bool read_token(pj::Reader& r, TokenResponse& out) {
  return pj::read_record(r, kToken, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.access_token);
      case 1:
        return pj::read_text(r, out.refresh_token);
      case 2:
        return pj::read_optional(r, out.expires_in, pj::read_u64);
      default:
        return pj::read_optional_text(r, out.token_type);
    }
  });
}

}  // namespace

pj::Result<TokenResponse> TokenResponse::from_json(std::string_view body) {
  return pj::decode<TokenResponse>(body, read_token);
}

}  // namespace orv_pel_sdk
