// File-system semantics over object keys: what stands at a path (lookup) and
// directory creation with its markers.
#include <charconv>

#include "kivnativeclient_core/kiv_client/client.h"
#include "platform/log/log.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;

namespace {

// A 404 with this code is not read as an absent path: is_missing lets it through as an error.
constexpr std::string_view kMissingEc = "0006-00000001";
// In Skip mode mkdir_level takes a put refused with this code as success.
constexpr std::string_view kMarkerExistsEc = "0017-00000004";
// Given to new markers when neither the write options nor the metadata names a content type.
constexpr std::string_view kDirectoryContentType = "application/x-directory";

// An unsigned decimal with one optional leading "+"; anything else, or a value
// beyond 64 bits, reads as 0.
std::uint64_t parse_crc64(std::string_view text) {
  // std::from_chars does not accept a leading plus, so it is removed first. Just one is: "+5"
  // reads as 5, while "++5" gives 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing the end rejects trailing text, so "12x" gives 0 and not 12.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Needs a server answer with status 404, the caller's permission and a code other than kMissingEc.
// An error that did not come from the server is never taken for a missing path.
bool is_missing(const KivError& error, bool allow_not_found) {
  const auto* server = error.server();
  return server && server->status_code == 404 && allow_not_found && server->ec != kMissingEc;
}

// Whether the answered key stands for a directory at `key`: the directory's own
// marker or a key below it. Any other key names a different object.
bool is_below(std::string_view key, std::string_view answered) {
  // The empty key is the bucket root, so any answered key lies below it.
  if (key.empty()) return !answered.empty();
  if (key.back() == '/') return answered.starts_with(key);
  // The character after the key must be a slash: for "a" the answer "a/b" passes, while "ab" and
  // "a" itself do not.
  return answered.size() > key.size() && answered.starts_with(key) && answered[key.size()] == '/';
}

// Keeps the key that was asked for, not the one answered, which may belong to an object deeper in
// the directory. Of the answer just the modification time is used.
PathStatus directory_status(std::string bucket, std::string key,
                            const UniGetFileStatusOutput& status) {
  return PathStatus{.bucket = std::move(bucket),
                    .key = std::move(key),
                    .last_modified = status.last_modified,
                    .is_file = false};
}

}  // namespace

// An error is passed on and not read as "not flat", so a caller cannot choose the wrong path after
// a failed request.
asio::awaitable<KivResult<bool>> KivClient::is_flat_bucket(std::string bucket) {
  KivResult<UniBucketTypeOutput> answered = co_await get_bucket_type_async(std::move(bucket));
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  co_return answered->bucket_type == orv_kiv_sdk::BucketType::Fns;
}

KivResult<std::optional<PathStatus>> KivClient::lookup(std::string bucket, std::string key,
                                                       bool allow_not_found) {
  return run_blocking(lookup_body(std::move(bucket), std::move(key), allow_not_found));
}

asio::awaitable<KivResult<std::optional<PathStatus>>> KivClient::lookup_body(std::string bucket,
                                                                             std::string key,
                                                                             bool allow_not_found) {
  co_return co_await lookup_async(std::move(bucket), std::move(key), allow_not_found);
}

// Turns one status request into a file, a directory or nothing. The answered key may differ from
// the one asked for, so it is compared first. With allow_not_found an absent path is an empty
// optional; without it, an error.
asio::awaitable<KivResult<std::optional<PathStatus>>> KivClient::lookup_async(
    std::string bucket, std::string key, bool allow_not_found) {
  auto answered = co_await get_file_status_async(bucket, key);
  if (!answered) {
    if (is_missing(answered.error(), allow_not_found)) co_return std::optional<PathStatus>();
    co_return std::unexpected(std::move(answered.error()));
  }
  const auto& status = *answered;
  if (status.key == key) {
    // A key ending in a slash is a directory whatever its headers say.
    if (!key.empty() && key.back() == '/')
      co_return directory_status(std::move(bucket), std::move(key), status);
    const auto& header = status.request_info.header;
    // A directory can also be stored without the slash; then a header, whose name depends on the
    // backend, marks it with the exact value "true".
    const auto marker = header.find(std::string(uni_client_->directory_header_name()));
    if (marker != header.end() && marker->second == "true")
      co_return directory_status(std::move(bucket), std::move(key), status);
    // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    co_return PathStatus{.bucket = std::move(bucket),
                         .key = std::move(key),
                         .etag = status.etag,
                         .crc32c = status.normalized_crc32,
                         .size = static_cast<std::uint64_t>(std::max<std::int64_t>(status.size, 0)),
                         .crc64 = parse_crc64(status.crc64),
                         .last_modified = status.last_modified,
                         .is_file = true};
  }
  // An answer deeper down proves the directory exists even without a marker: asking for "a" and
  // getting "a/b" gives the directory "a".
  if (is_below(key, status.key))
    co_return directory_status(std::move(bucket), std::move(key), status);
  // The backend answered for another object (a sibling such as "name.bak"):
  // nothing stands at this path.
  if (allow_not_found) co_return std::optional<PathStatus>();
  co_return std::unexpected(KivError::client_error_from_string(
      fmt::format("path not found, bucket: {}, key: {}", bucket, key)));
}

KivResult<std::string> KivClient::mkdir(std::string bucket, std::string key,
                                        std::optional<WriteOptions> write_options,
                                        std::optional<ObjectMeta> meta, bool create_parents,
                                        CheckExistsMode mode) {
  return run_blocking(mkdir_body(std::move(bucket), std::move(key), std::move(write_options),
                                 std::move(meta), create_parents, mode));
}

// Without parents or checks this is a single put. Otherwise the path is split into levels that
// mkdir_level handles one after another, sharing one state. The result is the etag of the last
// marker written.
asio::awaitable<KivResult<std::string>> KivClient::mkdir_body(
    std::string bucket, std::string key, std::optional<WriteOptions> write_options,
    std::optional<ObjectMeta> meta, bool create_parents, CheckExistsMode mode) {
  // Must come before key.back(), which is undefined on an empty string.
  if (key.empty()) co_return std::unexpected(KivError::client_error("folder is empty"));
  if (key.back() != '/') key.push_back('/');
  WriteOptions options = write_options.value_or(WriteOptions{});
  if (!options.content_type && (!meta || meta->content_type.empty()))
    options.content_type = std::string(kDirectoryContentType);

  // Nothing has to be looked up here, so the marker is written directly as an object of size 0.
  if (!create_parents && mode == CheckExistsMode::None) {
    auto put = co_await put_object_from_buffer_async(bucket, key, std::nullopt, 0,
                                                     std::move(options), std::move(meta));
    if (!put) co_return std::unexpected(std::move(put.error()));
    co_return std::move(put->etag);
  }

  // Levels from the top: "a/", "a/b/", ... up to the directory itself.
  auto state = std::make_shared<MkdirState>(MkdirState{.bucket = std::move(bucket),
                                                       .options = std::move(options),
                                                       .meta = std::move(meta),
                                                       .create_parents = create_parents,
                                                       .mode = mode});
  // For "a/b/" the slashes at 1 and 3 give "a/" and "a/b/". The key ends in a slash, so the last
  // level is the directory itself.
  for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
    state->levels.push_back(key.substr(0, slash + 1));
  // Goes from the top down and stops at the first error; markers already written for upper levels
  // are not removed.
  for (std::size_t i = 0; i < state->levels.size(); ++i) {
    KivResult<void> step = co_await mkdir_level(state, i);
    if (!step) co_return std::unexpected(std::move(step.error()));
  }
  co_return std::move(state->last_etag);
}

asio::awaitable<KivResult<void>> KivClient::mkdir_level(std::shared_ptr<MkdirState> state,
                                                        std::size_t index) {
  const bool final_level = index + 1 == state->levels.size();
  const std::string level = state->levels[index];
  // Without a check every level counts as missing, so in the None mode markers are written without
  // a lookup.
  bool missing = true;
  if (state->mode != CheckExistsMode::None) {
    // Absence is allowed, so a missing level comes back as an empty optional. The level ends in a
    // slash, so whatever is found is a directory and not a file.
    KivResult<std::optional<PathStatus>> found = co_await lookup_async(state->bucket, level, true);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->has_value()) {
      // The Forbid mode refuses any existing level, ancestors included.
      if (state->mode == CheckExistsMode::Forbid)
        co_return std::unexpected(KivError::client_error_with_cause(
            fmt::format("check_exists error: {} is exists", level),
            orv_kiv_sdk::KivErrorCauseKind::DefaultError, "-1"));
      missing = false;
    }
  }
  // The directory itself is written whenever it is missing; a missing parent needs create_parents
  // and a flat bucket as well.
  bool write = missing && final_level;
  if (missing && !final_level && state->create_parents) {
    // A negative flat_bucket means not asked yet. The answer is kept in the shared state as 1 or
    // 0, so later levels do not repeat the request.
    if (state->flat_bucket < 0) {
      KivResult<bool> flat = co_await is_flat_bucket(state->bucket);
      if (!flat) co_return std::unexpected(std::move(flat.error()));
      state->flat_bucket = *flat ? 1 : 0;
    }
    write = state->flat_bucket == 1;
  }
  if (!write) co_return KivResult<void>{};
  std::optional<ObjectMeta> meta;
  // Metadata and options are cloned, not moved, because the next level needs them again.
  if (state->meta) meta = state->meta->clone();
  KivResult<UniPutObjectOutput> put = co_await put_object_from_buffer_async(
      state->bucket, level, std::nullopt, 0, state->options.clone(), std::move(meta));
  if (put) {
    state->last_etag = std::move(put->etag);
    co_return KivResult<void>{};
  }
  const auto* server = put.error().server();
  // The lookup found nothing, yet the put reports the marker as present, as can happen when
  // another writer comes in between. Skip mode accepts that, and last_etag keeps its earlier
  // value.
  if (state->mode == CheckExistsMode::Skip && server && server->ec == kMarkerExistsEc)
    co_return KivResult<void>{};
  co_return std::unexpected(std::move(put.error()));
}

}  // namespace kivnativeclient_core
