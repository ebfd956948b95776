// The listing requests of PelClient: the files of a space and the spaces of
// an instance.
#include "orv_pel_sdk/client/pel_client.h"

namespace orv_pel_sdk {

namespace asio = boost::asio;

asio::awaitable<PelResult<ListFilesOutput>> PelClient::list_files(ListFilesInput input) {
  auto path = space_path(input.instance_id, input.space);
  if (!path) co_return std::unexpected(path.error());
  PelRequest request;
  request.method = "GET";
  request.path = std::move(*path);
  request.path.raw += "/files";
  request.path.encoded += "/files";
  request.query = input.query();
  co_return co_await json_call<ListFilesOutput>(*this, std::move(request));
}

asio::awaitable<PelResult<ListSpacesOutput>> PelClient::list_spaces(ListSpacesInput input) {
  auto path = space_path(input.instance_id, "");
  if (!path) co_return std::unexpected(path.error());
  // The space path without its empty last segment.
  path->raw.pop_back();
  path->encoded.pop_back();
  PelRequest request;
  request.method = "GET";
  request.path = std::move(*path);
  auto query = input.query();
  if (!query.empty()) request.query = std::move(query);
  co_return co_await json_call<ListSpacesOutput>(*this, std::move(request));
}

}  // namespace orv_pel_sdk
