#include "kiv_sdk/records/file_status.h"

#include "platform/json/decode.h"

namespace kiv_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kKeys[] = {"Key",   "Size", "LastModified", "CRC32",
                                      "CRC64", "ETag", "Type"};
constexpr pj::RecordSpec kStatus{"struct GetFileStatusOutput", kKeys};

bool read_status(pj::Reader& r, GetFileStatusOutput& out) {
  return pj::read_record(r, kStatus, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.key);
      case 1:
        return pj::read_i64(r, out.size);
      case 2:
        return pj::read_optional_text(r, out.last_modified);
      case 3:
        return pj::read_text(r, out.crc32);
      case 4:
        return pj::read_text(r, out.crc64);
      case 5:
        return pj::read_text(r, out.etag);
      default:
        return pj::read_text(r, out.type);
    }
  });
}

}  // namespace

pj::Result<GetFileStatusOutput> GetFileStatusOutput::from_json(std::string_view body) {
  return pj::decode<GetFileStatusOutput>(body, read_status);
}

}  // namespace kiv_sdk
