// The parent-folder rebuild: after a key was removed from a flat bucket, writes a
// directory marker for every ancestor folder of it that no longer exists, so
// that the folders above a deleted or moved entry do not vanish with it.
#include <string_view>
#include <utility>

#include "kivnativeclient_core/kiv_client/client.h"
#include "platform/log/log.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kivnativeclient_core::kiv_client";
constexpr std::string_view kDirectoryContentType = "application/x-directory";

}  // namespace

asio::awaitable<void> KivClient::rebuild_parent_folder(
    std::string bucket, std::string key, std::optional<std::string> canned_acl,
    std::optional<orv_kiv_sdk::BucketType> bucket_type) {
  if (!bucket_type) {
    auto asking = get_bucket_type_async(bucket);
    KivResult<UniBucketTypeOutput> answered = co_await std::move(asking);
    if (!answered) {
      platform::log::warn(kTarget,
                          "try to get bucket type to rebuild parent folder failed, bucket: {}, {}",
                          bucket, answered.error().format_message());
      co_return;
    }
    bucket_type = answered->bucket_type;
  }
  if (*bucket_type == orv_kiv_sdk::BucketType::Hns || key.empty()) co_return;

  // The ancestors are the key's leading pieces, split at every "/" with empty
  // pieces kept, each followed by "/"; the key itself is never touched.
  std::string prefix;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t slash = key.find('/', start);
    const std::size_t end = slash == std::string::npos ? key.size() : slash;
    prefix.append(key, start, end - start);
    if (prefix == key) co_return;
    prefix.push_back('/');
    if (prefix == key) co_return;

    auto looking = lookup_async(bucket, prefix, true);
    KivResult<std::optional<PathStatus>> found = co_await std::move(looking);
    if (!found) {
      platform::log::warn(kTarget, "try to lookup parent folder failed, bucket: {}, folder: {}, {}",
                          bucket, prefix, found.error().format_message());
      co_return;
    }
    if (!found->has_value()) {
      WriteOptions options;
      options.content_type = std::string(kDirectoryContentType);
      options.canned_acl = canned_acl;
      auto writing = put_object_from_buffer_async(bucket, prefix, std::nullopt, 0,
                                                  std::move(options), std::nullopt);
      KivResult<UniPutObjectOutput> put = co_await std::move(writing);
      if (!put) {
        platform::log::warn(kTarget, "rebuild parent folder failed, bucket: {}, folder: {}, {}",
                            bucket, prefix, put.error().format_message());
        co_return;
      }
    }
    if (slash == std::string::npos) co_return;
    start = slash + 1;
  }
}

}  // namespace kivnativeclient_core
