/*
 * Turns a part upload's output into the Java result map, scanning the response headers for a
 * CRC-32C first because a bad or contradictory one fails the whole result before a map is made.
 */
#include "kivnativeclient_jni/kiv_client/upload_part_result.h"

#include <string_view>

#include "kivnativeclient_jni/kiv_client/map_fill.h"
#include "platform/text/trim.h"

namespace kivnativeclient_jni::kiv_client {

ArgResult<std::optional<std::uint32_t>> crc32c_from_response_headers(
    const kivnativeclient_core::HeaderMap& headers) {
  std::optional<std::string_view> reported;
  for (const auto& [name, value] : headers) {
    if (!is_crc32c_header(name)) continue;
    const std::string_view trimmed = platform::text::trim_whitespace(value);
    // Texts are compared, not numbers, so "7" and "07" conflict although both mean seven. A blank
    // header counts as reported too and conflicts with "7".
    if (reported && *reported != trimmed) {
      return std::unexpected(NativeErrorInfo::local("conflicting CRC32C response headers"));
    }
    reported = trimmed;
  }
  // Only a missing header ends here; a blank one goes on to the parser, which answers absent.
  if (!reported) return std::optional<std::uint32_t>();
  return parse_crc32c_text(*reported);
}

ArgResult<jobject> build_upload_part_result(JNIEnv* env,
                                            const kivnativeclient_core::UniUploadPartOutput& part) {
  auto crc32c = crc32c_from_response_headers(part.request_info.header);
  if (!crc32c) return std::unexpected(crc32c.error());
  return MapFill(env)
      .number("partNumber", part.part_number)
      .text("etag", part.etag)
      .checksums(checksum_texts(part.crc64, crc32c->has_value(), crc32c->value_or(0)))
      .request_info(part.request_info)
      .finish();
}

}  // namespace kivnativeclient_jni::kiv_client
