// The opening of listing streams over a client: list, list-version and walk
// streams share the client's runtime, backend and metrics sink.
#include <utility>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/list_stream/stream.h"
#include "kivnativeclient_core/list_version_stream/stream.h"
#include "kivnativeclient_core/walk_stream.h"

namespace kivnativeclient_core {

// Gathers the handles that the three open methods below pass on, built anew for each stream.
// shared_from_this() needs the client to be owned by a shared_ptr already; on a client held any
// other way it throws std::bad_weak_ptr.
ListingClient KivClient::listing_client() {
  return ListingClient{.runtime = runtime_,
                       .backend = uni_client_,
                       .metrics = metrics_,
                       .read_ahead = kiv_client::read_ahead_opener(shared_from_this())};
}

// Checking of the arguments is left to ListStream::create, whose error is returned as it is.
// Several neighbouring parameters are plain strings, so a swapped pair would still compile; naming
// the fields keeps each value in its place. The names must follow the order of declaration in
// ListStreamArgs, which puts the delimiter fields before max_keys.
KivResult<std::shared_ptr<ListStream>> KivClient::open_list_stream(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    bool delimiter_recursive, std::string continuation_token, std::string start_after,
    ListOptions options) {
  return ListStream::create(listing_client(),
                            ListStreamArgs{.bucket = std::move(bucket),
                                           .prefix = std::move(prefix),
                                           .delimiter = std::move(delimiter),
                                           .delimiter_recursive = delimiter_recursive,
                                           .max_keys = max_keys,
                                           .continuation_token = std::move(continuation_token),
                                           .start_after = std::move(start_after),
                                           .options = std::move(options)});
}

// Differs from open_list_stream in where the listing starts: a key marker and a version id marker
// take the place of the continuation token and start_after. Both are strings, so callers have to
// mind their order.
KivResult<std::shared_ptr<ListVersionStream>> KivClient::open_list_version_stream(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    bool delimiter_recursive, std::string key_marker, std::string version_id_marker,
    ListOptions options) {
  return ListVersionStream::create(
      listing_client(), ListVersionStreamArgs{.bucket = std::move(bucket),
                                              .prefix = std::move(prefix),
                                              .delimiter = std::move(delimiter),
                                              .delimiter_recursive = delimiter_recursive,
                                              .max_keys = max_keys,
                                              .key_marker = std::move(key_marker),
                                              .version_id_marker = std::move(version_id_marker),
                                              .options = std::move(options)});
}

// Takes no ListOptions, so callers cannot tune a walk's buffering here. The arguments go on by
// position: has_limit must stay directly before limit, because bool and integer convert into each
// other silently.
KivResult<std::shared_ptr<WalkStream>> KivClient::open_walk_stream(std::string bucket,
                                                                   std::string prefix,
                                                                   std::int64_t max_keys,
                                                                   bool has_limit,
                                                                   std::int64_t limit) {
  return WalkStream::create(listing_client(), std::move(bucket), std::move(prefix), max_keys,
                            has_limit, limit);
}

}  // namespace kivnativeclient_core
