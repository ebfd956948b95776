/*
 * Completes a request just before it is sent, by filling in a missing content type and building
 * the URL text. The URL step copies query values as they are, so the request must be signed first,
 * which encodes them.
 */
#include "orv_kiv_sdk/internal/request_url.h"

#include "orv_kiv_sdk/internal/request_helpers.h"
#include "orv_kiv_sdk/object/mime_type.h"
#include "orv_kiv_sdk/object/tables.h"
#include "platform/text/ascii.h"

namespace orv_kiv_sdk::internal {

void set_content_type_from_key(std::string_view operation, std::string_view key,
                               RequestStringMap& header, bool auto_recognize_content_type) {
  if (!auto_recognize_content_type || key.empty()) return;
  if (header.contains("Content-Type")) return;
  if (!object::AUTO_CONTENT_TYPE_OPERATIONS.contains(operation)) return;
  // The last dot of the whole key counts, not of its last segment: "a.tar.gz" gives "gz", but
  // "dir.v1/README" gives "v1/readme", which finds no type.
  const std::size_t dot = key.rfind('.');
  if (dot == std::string_view::npos) return;
  const std::string extension = platform::text::to_ascii_lower(key.substr(dot + 1));
  if (auto mime = object::mime_type_for_extension(extension)) {
    header.insert_or_assign("Content-Type", std::string(*mime));
  }
}

KivResult<std::string> request_url(const config::ClientConfig& config, std::string_view bucket,
                                   std::string_view key,
                                   const std::optional<RequestStringMap>& query) {
  // With a custom domain the bucket does not enter the host, so its name is not checked.
  if (!bucket.empty() && !config.is_custom_domain) ORV_KIV_TRY(check_bucket_name(bucket));
  std::string url = config::url_for(config, bucket, key);
  if (query && !query->empty()) {
    url.push_back('?');
    bool first = true;
    for (const auto& [name, value] : *query) {
      if (!first) url.push_back('&');
      first = false;
      // Encoding the value again would turn "%2F" into "%252F".
      url.append(uri_encode(name, "")).append("=").append(value);
    }
  }
  return url;
}

}  // namespace orv_kiv_sdk::internal
