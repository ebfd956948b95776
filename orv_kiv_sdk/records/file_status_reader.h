// The get-file-status record, whose members both object stores send alike:
// one reader serves the public-cloud and the internal SDK's output type.
#pragma once

#include <string_view>

#include "platform/json/decode.h"

namespace orv_kiv_sdk::records {

inline constexpr std::string_view kFileStatusKeys[] = {"Key",   "Size", "LastModified", "CRC32",
                                                       "CRC64", "ETag", "Type"};
inline constexpr platform::json::RecordSpec kFileStatus{"struct GetFileStatusOutput",
                                                        kFileStatusKeys};

// `Status` has the members key, size, last_modified, crc32, crc64, etag and type.
template <class Status>
bool read_file_status(platform::json::Reader& r, Status& out) {
  namespace pj = platform::json;
  return pj::read_record(r, kFileStatus, [&](pj::Reader& r, std::size_t i) {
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

template <class Status>
platform::json::Result<Status> decode_file_status(std::string_view body) {
  return platform::json::decode<Status>(body, read_file_status<Status>);
}

}  // namespace orv_kiv_sdk::records
