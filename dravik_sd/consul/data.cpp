/*
 * Decodes the lookup answer, a JSON list of records, into Data values with the shared JSON reader.
 */
#include "dravik_sd/consul/data.h"

#include "platform/json/decode.h"

namespace dravik_sd::consul {
namespace pj = platform::json;

namespace {

constexpr std::string_view kKeys[] = {"Host", "Port", "Tags"};
constexpr pj::RecordSpec kData{"struct Data", kKeys, 0b111, "struct Data with 3 elements"};

bool read_data(pj::Reader& r, Data& out) {
  // The index is the key's position in kKeys, so the cases must keep that order: 0 is Host, 1 is
  // Port and the rest is Tags.
  return pj::read_record(r, kData, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.host);
      case 1:
        return pj::read_u16(r, out.port);
      default:
        return pj::read_text_map(r, out.tags);
    }
  });
}

bool read_answer(pj::Reader& r, std::vector<Data>& out) { return pj::read_list(r, out, read_data); }

}  // namespace

pj::Result<std::vector<Data>> Data::from_json_list(std::string_view body) {
  return pj::decode<std::vector<Data>>(body, read_answer);
}

}  // namespace dravik_sd::consul
