// One request on its way through the service: the parsed target, the
// addressed bucket and key, the operation name and the helpers every
// operation uses to read the request and build its answer.
#pragma once

#include "emulator/answer.h"
#include "emulator/body_stream.h"
#include "emulator/call_common.h"
#include "emulator/service.h"
#include "emulator/target.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace emulator {

struct Service::Call : CallCommon<Service> {
  Target target;
};

using Call = Service::Call;
using platform::http::ServerResponse;

// Reads the whole request body, at most `limit` bytes.
boost::asio::awaitable<std::expected<std::string, ServiceError>> read_body(Call& call,
                                                                           std::uint64_t limit);

ServerResponse error_response(const Call& call, const ServiceError& error);
ServiceError no_such_bucket(const Call& call);
ServiceError no_such_key(const Call& call);
ServiceError invalid_argument(std::string message);

// Object operations (ops_object.cpp).
boost::asio::awaitable<ServerResponse> op_get_object(Call& call, bool head);
boost::asio::awaitable<ServerResponse> op_put_object(Call& call);
boost::asio::awaitable<ServerResponse> op_append_object(Call& call);
boost::asio::awaitable<ServerResponse> op_modify_object(Call& call);
boost::asio::awaitable<ServerResponse> op_copy_object(Call& call);
boost::asio::awaitable<ServerResponse> op_delete_object(Call& call);
boost::asio::awaitable<ServerResponse> op_get_file_status(Call& call);
boost::asio::awaitable<ServerResponse> op_rename_object(Call& call);
boost::asio::awaitable<ServerResponse> op_set_object_meta(Call& call);
boost::asio::awaitable<ServerResponse> op_put_tagging(Call& call);
boost::asio::awaitable<ServerResponse> op_get_tagging(Call& call);
boost::asio::awaitable<ServerResponse> op_delete_tagging(Call& call);
boost::asio::awaitable<ServerResponse> op_put_symlink(Call& call);
boost::asio::awaitable<ServerResponse> op_get_symlink(Call& call);
boost::asio::awaitable<ServerResponse> op_delete_multi(Call& call);
// Buckets and listings (ops_bucket.cpp).
boost::asio::awaitable<ServerResponse> op_head_bucket(Call& call);
boost::asio::awaitable<ServerResponse> op_create_bucket(Call& call);
boost::asio::awaitable<ServerResponse> op_delete_bucket(Call& call);
boost::asio::awaitable<ServerResponse> op_list_buckets(Call& call);
boost::asio::awaitable<ServerResponse> op_list_objects(Call& call);
boost::asio::awaitable<ServerResponse> op_list_versions(Call& call);
// Multipart uploads (ops_multipart.cpp).
boost::asio::awaitable<ServerResponse> op_create_multipart(Call& call);
boost::asio::awaitable<ServerResponse> op_upload_part(Call& call, bool copy);
boost::asio::awaitable<ServerResponse> op_complete_multipart(Call& call);
boost::asio::awaitable<ServerResponse> op_abort_multipart(Call& call);
boost::asio::awaitable<ServerResponse> op_list_uploads(Call& call);

}  // namespace emulator
