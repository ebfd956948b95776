/*
 * Puts argument checks in front of the two uploaded-part reads, so that a backend does not have to
 * repeat them. Each wrapper tests the upload id first and the part number second, and the first
 * failure is returned as an error without calling the backend. Arguments that pass are moved into
 * the matching do_ method, whose result is returned unchanged.
 */
#include "kivnativeclient_core/uni_client.h"

namespace kivnativeclient_core {

UniTask<UniHeadUploadedPartOutput> UniClient::head_uploaded_part(std::string bucket,
                                                                 std::string key,
                                                                 std::string upload_id,
                                                                 std::int64_t part_number,
                                                                 std::optional<Sse> sse) {
  if (upload_id.empty()) co_return orv_kiv_sdk::fail("head_uploaded_part::upload_id is empty");
  // Part numbers start at 1, so 0 is refused along with negative values; no upper limit is checked
  // here.
  if (part_number < 1) {
    co_return orv_kiv_sdk::fail("head_uploaded_part::part_number is less than 0");
  }
  co_return co_await do_head_uploaded_part(std::move(bucket), std::move(key), std::move(upload_id),
                                           part_number, std::move(sse));
}

UniTask<UniGetObjectOutput> UniClient::get_uploaded_part(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> if_match, std::optional<std::string> range,
    OptionalRateLimiter rate_limiter, std::optional<Sse> sse) {
  // Bucket, key and range are not examined here, so a backend gets them exactly as the caller gave
  // them.
  if (upload_id.empty()) co_return orv_kiv_sdk::fail("get_uploaded_part::upload_id is empty");
  if (part_number < 1) {
    co_return orv_kiv_sdk::fail("get_uploaded_part::part_number is less than 0");
  }
  co_return co_await do_get_uploaded_part(std::move(bucket), std::move(key), std::move(upload_id),
                                          part_number, std::move(if_match), std::move(range),
                                          std::move(rate_limiter), std::move(sse));
}

}  // namespace kivnativeclient_core
