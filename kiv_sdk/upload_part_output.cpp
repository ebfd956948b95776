#include "kiv_sdk/upload_part_output.h"

#include "kiv_sdk/internal.h"

namespace kiv_sdk {

boost::asio::awaitable<KivResult<UploadPartOutput>> parse_upload_part_output(
    TranslatedRequest request, platform::http::Response response, RequestInfo info, StringMap,
    std::uint8_t mode) {
  auto part_number = internal::part_number_param(request.query);
  if (!part_number) co_return std::unexpected(std::move(part_number.error()));
  std::string etag;
  if (mode == 1) {
    etag = orv_kiv_sdk::internal::get_header_string(response.headers, "ETag");
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
      etag = etag.substr(1, etag.size() - 2);
    }
  } else {
    etag = orv_kiv_sdk::internal::get_header_string(response.headers, "X-Kiv-ETag");
  }
  co_return UploadPartOutput{*part_number, std::move(etag), std::move(info)};
}

boost::asio::awaitable<KivResult<RequestInfoOutput>> parse_request_info_output(
    TranslatedRequest, platform::http::Response, RequestInfo info, StringMap, std::uint8_t) {
  co_return RequestInfoOutput{std::move(info)};
}

}  // namespace kiv_sdk
