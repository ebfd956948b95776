/*
 * Decodes an access-key pair from a JSON object or a two-element array, with one callback for both
 * forms.
 */
#include "kiv_sdk/records/credentials.h"

#include "platform/json/decode.h"

namespace kiv_sdk {
namespace pj = platform::json;

namespace {

// The order is fixed: the callback's index counts along this list, and 0 must stay the access key.
constexpr std::string_view kKeys[] = {"access_key", "secret_key"};
constexpr pj::RecordSpec kCredentials{"struct ExchangedCredentials", kKeys, 0b11,
                                      "struct ExchangedCredentials with 2 elements"};

bool read_credentials(pj::Reader& r, ExchangedCredentials& out) {
  return pj::read_record(r, kCredentials, [&](pj::Reader& r, std::size_t i) {
    return pj::read_text(r, i == 0 ? out.access_key : out.secret_key);
  });
}

}  // namespace

pj::Result<ExchangedCredentials> ExchangedCredentials::from_json(std::string_view body) {
  return pj::decode<ExchangedCredentials>(body, read_credentials);
}

}  // namespace kiv_sdk
