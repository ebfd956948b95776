// Part copy: one part of an upload copied by the service from a byte range of
// an object of the same bucket, the range given as "bytes=start-end".
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kiv_sdk/kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/convert.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/copy_range.h"

namespace kivnativeclient_core {

using namespace uni_client_dravik_kiv;

// Refuses what this client cannot do, turns the range text into an offset and a length, then sends
// one copy request through wclient_. The checks come before sdk_client, so a refused call never
// gets as far as a client. Strings are taken by value because the coroutine may suspend, and
// references could outlive what they refer to.
UniTask<UniUploadPartCopyOutput> DravikKivClient::upload_part_copy(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
    std::optional<std::string> src_if_match, std::optional<Sse> sse, std::optional<Sse> src_sse) {
  // Must run while bucket is intact, since it is moved into sdk_client below. The request carries
  // src_key but no source bucket.
  if (src_bucket != bucket)
    co_return orv_kiv_sdk::fail(
        "upload_part_copy::src_bucket must be same as bucket for dravik_kiv client");
  // Either option alone is enough to refuse, and the error names the pair whichever was set.
  if (sse || src_sse)
    co_return std::unexpected(unsupported_option("upload_part_copy", "sse|src_sse"));
  if (!copy_source_range)
    co_return orv_kiv_sdk::fail(
        "upload_part_copy::copy_source_range is required for dravik_kiv client");
  auto range = parse_copy_range(*copy_source_range);
  if (!range) co_return std::unexpected(std::move(range.error()));
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::UploadPartCopyInput input;
  input.key = std::move(key);
  input.src_key = std::move(src_key);
  input.upload_id = std::move(upload_id);
  input.part_number = part_number;
  // The request takes the range as numbers, not as the caller's text.
  input.start_offset = range->start;
  input.part_size = range->length;
  if (src_if_match) input.copy_source_if_match = std::move(*src_if_match);
  auto output = co_await (*client)->upload_part_copy(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // The part number is the one in the answer, not the argument.
  co_return UniUploadPartCopyOutput{.etag = std::move(output->etag),
                                    .part_number = output->part_number,
                                    .request_info = request_info_of(output->request_info)};
}

}  // namespace kivnativeclient_core
