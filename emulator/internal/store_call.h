// One request on its way through the internal object store: the addressed
// bucket and key, the decoded query, the operation name and the helpers every
// operation uses to read the request and build its answer.
#pragma once

#include "emulator/answer.h"
#include "emulator/body_stream.h"
#include "emulator/call_common.h"
#include "emulator/internal/store_service.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace emulator::internal {

using StoreError = ServiceError;

struct StoreService::Call : CallCommon<StoreService> {
  std::string raw_path;
  QueryPairs query;  // names and values decoded (form encoding)

  bool has(std::string_view name) const { return get(name).has_value(); }
  std::optional<std::string_view> get(std::string_view name) const {
    for (const auto& [n, v] : query)
      if (n == name) return std::string_view(v);
    return std::nullopt;
  }
  // "uploadID", or the "uploadId" spelling.
  std::optional<std::string_view> upload_id() const {
    auto v = get("uploadID");
    return v ? v : get("uploadId");
  }
};

using Call = StoreService::Call;
using platform::http::ServerResponse;

// Reads the whole request body, at most `limit` bytes; an answer for a body
// over the limit or cut short.
boost::asio::awaitable<std::expected<std::string, StoreError>> read_body(Call& call,
                                                                         std::uint64_t limit);

// The error document: {"Success":0,"error":{"code","message","ec","request_id"}}.
ServerResponse error_response(const Call& call, const StoreError& error);
std::string error_document(const Call& call, const StoreError& error);
StoreError no_such_bucket();
StoreError no_such_key();
StoreError no_such_upload();
StoreError invalid_argument(std::string message);
StoreError precondition_failed(std::string message);
// A decimal query value; nullopt when absent, an error when malformed.
std::expected<std::optional<std::int64_t>, StoreError> query_number(const Call& call,
                                                                    std::string_view name);

// Objects (ops_object.cpp).
boost::asio::awaitable<ServerResponse> op_head_bucket(Call& call);
boost::asio::awaitable<ServerResponse> op_get_object(Call& call, bool head);
boost::asio::awaitable<ServerResponse> op_get_file_status(Call& call);
boost::asio::awaitable<ServerResponse> op_put_object(Call& call);
boost::asio::awaitable<ServerResponse> op_append_object(Call& call);
boost::asio::awaitable<ServerResponse> op_copy_object(Call& call);
boost::asio::awaitable<ServerResponse> op_delete_object(Call& call);
boost::asio::awaitable<ServerResponse> op_set_object_meta(Call& call);
boost::asio::awaitable<ServerResponse> op_put_tagging(Call& call);
boost::asio::awaitable<ServerResponse> op_get_tagging(Call& call);
boost::asio::awaitable<ServerResponse> op_delete_tagging(Call& call);
boost::asio::awaitable<ServerResponse> op_query_aksk(Call& call);
// Listings (ops_listing.cpp).
boost::asio::awaitable<ServerResponse> op_list_objects(Call& call);
boost::asio::awaitable<ServerResponse> op_list_versions(Call& call);
// Multipart uploads (ops_multipart.cpp).
boost::asio::awaitable<ServerResponse> op_create_multipart(Call& call);
boost::asio::awaitable<ServerResponse> op_upload_part(Call& call, bool copy);
boost::asio::awaitable<ServerResponse> op_complete_multipart(Call& call);
boost::asio::awaitable<ServerResponse> op_abort_multipart(Call& call);
boost::asio::awaitable<ServerResponse> op_list_uploads(Call& call);

}  // namespace emulator::internal
