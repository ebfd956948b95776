/*
 * Turns response headers, fetched by name through a lookup, into a HeadObjectOutput. HeaderReader
 * wraps the lookup with one reader per value kind: plain text, decoded text, flags, integers and
 * dates. Texts and flags cannot fail, while a number or date that its parser rejects ends the
 * whole parse with that error, so no partly filled record is returned. The restore state is worked
 * out separately because its header packs several facts into one string.
 */
#include "orv_kiv_sdk/object/object_headers.h"

#include "platform/text/trim.h"
#include "platform/time/utc_time.h"

namespace orv_kiv_sdk::object {
namespace {

// Compared with the whole trimmed value, so extra text after it means no match.
constexpr std::string_view kRunningRestore = R"(ongoing-request="true")";
// Ends with the opening quote of the date, so what follows a match starts directly with the date.
constexpr std::string_view kFinishedRestore = R"(ongoing-request="false", expiry-date=")";

// Matching is exact and case-sensitive. An unknown status gives no value instead of an error, so a
// new one does not spoil the rest of the answer.
std::optional<ReplicationStatus> parse_replication_status(std::string_view text) {
  if (text == "PENDING") return ReplicationStatus::PENDING;
  if (text == "COMPLETE") return ReplicationStatus::COMPLETE;
  if (text == "FAILED") return ReplicationStatus::FAILED;
  if (text == "REPLICA") return ReplicationStatus::REPLICA;
  return std::nullopt;
}

// Reads the response headers one by one in the fixed order of the record.
class HeaderReader {
 public:
  // Keeps a reference, not a copy, so the lookup must outlive the reader; explicit prevents a
  // silent conversion from a lookup.
  explicit HeaderReader(const HeaderLookup& lookup) : lookup_(lookup) {}

  // Returns an owned string, so the result does not depend on how long the looked-up text lives.
  std::string text(std::string_view name) const {
    return std::string(internal::visible_or_empty(lookup_(name)));
  }
  std::string decoded(std::string_view name) const {
    return internal::decode_header_value(lookup_(name));
  }
  // Only the exact text "true" counts; "True" or "1" reads as false.
  bool flag(std::string_view name) const { return text(name) == "true"; }
  KivResult<std::int64_t> i64(std::string_view name, std::int64_t default_value) const {
    return internal::header_value_i64(lookup_(name), default_value);
  }
  KivResult<std::uint64_t> u64(std::string_view name, std::uint64_t default_value) const {
    return internal::header_value_u64(lookup_(name), default_value);
  }
  // Has three outcomes: an error, a success without a time, and a success with one. Callers must
  // test the result before looking at the optional inside.
  KivResult<std::optional<UtcTime>> date(std::string_view name) const {
    return internal::parse_http_date(text(name));
  }

 private:
  const HeaderLookup& lookup_;
};

// Tells apart a running restore, a finished one and none. Text that fits neither pattern is
// treated as no restore information, not as an error.
KivResult<std::optional<RestoreInfo>> read_restore(const HeaderReader& headers) {
  // Must stay a named string: restore and rest below are views into it.
  const std::string value = headers.text("x-kiv-restore");
  const std::string_view restore = platform::text::trim_whitespace(value);
  if (restore.empty()) return std::optional<RestoreInfo>();
  if (restore == kRunningRestore) {
    // The request date, days and tier are read only while a restore is running, so a malformed one
    // cannot fail the parse in the other states.
    auto request_date = headers.date("x-kiv-restore-request-date");
    if (!request_date) return std::unexpected(std::move(request_date.error()));
    auto expiry_days = headers.i64("x-kiv-restore-expiry-days", 0);
    if (!expiry_days) return std::unexpected(std::move(expiry_days.error()));
    return RestoreInfo{
        .ongoing_request = true,
        .expiry_date = std::nullopt,
        .restore_param =
            RestoreParam{.request_date = *request_date,
                         .expiry_days = *expiry_days,
                         .tier = internal::parse_restore_tier(headers.text("x-kiv-restore-tier"))}};
  }
  // Searched for anywhere in the value, in contrast to the exact match above.
  const std::size_t at = restore.find(kFinishedRestore);
  if (at == std::string_view::npos) return std::optional<RestoreInfo>();
  std::string_view rest = restore.substr(at + kFinishedRestore.size());
  // Drops the closing quote. With D standing for the date, ongoing-request="false",
  // expiry-date="D" leaves D" after the prefix and D after this step. A missing quote is
  // tolerated.
  if (rest.ends_with('"')) rest.remove_suffix(1);
  auto expiry_date = internal::parse_http_date(rest);
  if (!expiry_date) return std::unexpected(std::move(expiry_date.error()));
  return RestoreInfo{.ongoing_request = false, .expiry_date = *expiry_date, .restore_param = {}};
}

}  // namespace

// Takes request_info and meta ready-made and moves them into the result at the end. Where several
// numbers or dates are malformed, the first in reading order decides the error.
KivResult<HeadObjectOutput> parse_object_headers_with(const HeaderLookup& lookup,
                                                      RequestInfo request_info,
                                                      std::map<std::string, std::string> meta) {
  const HeaderReader headers(lookup);
  HeadObjectOutput out;
  out.etag = headers.text("ETag");

  auto last_modified = headers.date("Last-Modified");
  if (!last_modified) return std::unexpected(std::move(last_modified.error()));
  out.last_modified = *last_modified;
  // Zero doubles as the default, so a count of 0 sets no finer time. The count is added to
  // Last-Modified: 5 means 5 nanoseconds after it, and without that header it is not used.
  auto last_modified_ns = headers.u64("x-kiv-last-modified-ns", 0);
  if (!last_modified_ns) return std::unexpected(std::move(last_modified_ns.error()));
  // A count that would carry the time past the end of its range is dropped
  // rather than wrapped: the answer stays usable without the finer time.
  if (*last_modified_ns != 0 && out.last_modified) {
    out.last_modified_ns = platform::time::plus_nanos(*out.last_modified, *last_modified_ns);
  }

  out.delete_marker = headers.flag("x-kiv-delete-marker");
  out.ssec_algorithm = headers.text("x-kiv-server-side-encryption-customer-algorithm");
  out.ssec_key_md5 = headers.text("x-kiv-server-side-encryption-customer-key-md5");
  out.version_id = headers.text("x-kiv-version-id");
  out.website_redirect_location = headers.text("x-kiv-website-redirect-location");
  out.object_type = headers.text("x-kiv-object-type");

  // The default of 0 cannot be told from a checksum that really is 0.
  auto crc64 = headers.u64("x-kiv-hash-crc64ecma", 0);
  if (!crc64) return std::unexpected(std::move(crc64.error()));
  out.hash_crc64ecma = *crc64;
  // The default of -1 keeps a missing length distinct from an empty object, whose length is 0.
  auto content_length = headers.i64("Content-Length", -1);
  if (!content_length) return std::unexpected(std::move(content_length.error()));
  out.content_length = *content_length;

  out.cache_control = headers.text("Cache-Control");
  // The one text in the record that goes through the decoder; the others are taken as they are.
  out.content_disposition = headers.decoded("Content-Disposition");
  out.content_encoding = headers.text("Content-Encoding");
  out.content_language = headers.text("Content-Language");
  out.content_type = headers.text("Content-Type");

  auto expires = headers.date("Expires");
  if (!expires) return std::unexpected(std::move(expires.error()));
  out.expires = *expires;

  // Yields an empty optional when there is nothing to report, so only a bad date or number inside
  // the restore headers fails here.
  auto restore = read_restore(headers);
  if (!restore) return std::unexpected(std::move(restore.error()));
  out.restore_info = std::move(*restore);

  out.server_side_encryption = headers.text("x-kiv-server-side-encryption");
  out.server_side_encryption_key_id = headers.text("x-kiv-server-side-encryption-kms-key-id");
  out.storage_class = internal::parse_storage_class(headers.text("x-kiv-storage-class"));
  out.replication_status = parse_replication_status(headers.text("x-kiv-replication-status"));

  auto tagging_count = headers.i64("x-kiv-tagging-count", 0);
  if (!tagging_count) return std::unexpected(std::move(tagging_count.error()));
  out.tagging_count = *tagging_count;
  // As with the content length, -1 stands for no size, while the tagging count above uses 0
  // because no tags and no header mean the same.
  auto symlink_size = headers.i64("x-kiv-symlink-target-size", -1);
  if (!symlink_size) return std::unexpected(std::move(symlink_size.error()));
  out.symlink_target_size = *symlink_size;

  out.expiration = headers.text("x-kiv-expiration");
  out.is_directory = headers.flag("x-kiv-directory");
  out.meta = std::move(meta);
  out.request_info = std::move(request_info);
  return out;
}

}  // namespace orv_kiv_sdk::object
