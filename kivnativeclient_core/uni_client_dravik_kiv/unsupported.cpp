// The operations the internal store does not offer: each fails at once with
// its fixed refusal, sends nothing and makes no SDK client.
#include <boost/asio/awaitable.hpp>

#include "kivnativeclient_core/uni_client_dravik_kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/convert.h"

namespace kivnativeclient_core {

using namespace uni_client_dravik_kiv;

// The parameters are unnamed because none is read. The refusal is the result of the task, so a
// caller sees it only by awaiting, just like an error from a real request.
UniTask<UniRequestInfo> DravikKivClient::create_bucket(std::string, std::string) {
  // The text is the public operation name, passed by hand; keep it in step with the method when
  // one is renamed.
  co_return std::unexpected(unsupported_operation("create_bucket"));
}

UniTask<UniRequestInfo> DravikKivClient::delete_bucket(std::string) {
  co_return std::unexpected(unsupported_operation("delete_bucket"));
}

// The same refusal converts to the error side of any result type, so no empty quota value has to
// be made up.
UniTask<UniBucketQuotaOutput> DravikKivClient::get_bucket_quota(std::string) {
  co_return std::unexpected(unsupported_operation("get_bucket_quota"));
}

UniTask<UniListBucketsOutput> DravikKivClient::list_buckets(std::optional<std::string>,
                                                            std::optional<std::string>) {
  co_return std::unexpected(unsupported_operation("list_buckets"));
}

// Arguments are not validated: even an odd limit gets this refusal and no complaint about the
// argument itself.
UniTask<UniListNamespacesOutput> DravikKivClient::list_namespaces(std::string, std::int64_t,
                                                                  std::string, std::string,
                                                                  std::string) {
  co_return std::unexpected(unsupported_operation("list_namespaces"));
}

UniTask<UniGetNamespaceOutput> DravikKivClient::get_namespace(std::string, std::string) {
  co_return std::unexpected(unsupported_operation("get_namespace"));
}

// Both flags are ignored, so no combination of them reaches a partial rename.
UniTask<UniRequestInfo> DravikKivClient::rename_folder(std::string, std::string, std::string, bool,
                                                       bool) {
  co_return std::unexpected(unsupported_operation("rename_folder"));
}

// Unlike the uploads, this doesn't run check_write_options, so the refusal is the same whatever
// options or metadata come along.
UniTask<UniRequestInfo> DravikKivClient::put_symlink(std::string, std::string, std::string,
                                                     std::string, WriteOptions,
                                                     std::optional<ObjectMeta>) {
  co_return std::unexpected(unsupported_operation("put_symlink"));
}

UniTask<UniGetSymlinkOutput> DravikKivClient::get_symlink(std::string, std::string) {
  co_return std::unexpected(unsupported_operation("get_symlink"));
}

// No credentials are read and no signature is computed, although signing a URL would need no
// request.
UniTask<UniPreSignedUrlOutput> DravikKivClient::pre_signed_url(std::string, std::string,
                                                               std::string, std::int64_t, TextMap,
                                                               TextMap, std::string,
                                                               std::optional<bool>, bool) {
  co_return std::unexpected(unsupported_operation("pre_signed_url"));
}

UniTask<UniHeadUploadedPartOutput> DravikKivClient::do_head_uploaded_part(std::string, std::string,
                                                                          std::string, std::int64_t,
                                                                          std::optional<Sse>) {
  // This one builds its message directly through fail and not through unsupported_operation, so
  // its text is set here alone. Code that compares messages must treat it separately.
  co_return orv_kiv_sdk::fail("do_head_uploaded_part is not supported for dravik_kiv client");
}

}  // namespace kivnativeclient_core
