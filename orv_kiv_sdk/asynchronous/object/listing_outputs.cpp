/*
 * Turns a listing answer into a finished page: the body is read, parsed as JSON into the record,
 * and then completed in place. Completing an entry moves its date text into a time field and folds
 * its metadata list into a map. The request info is attached last, and a failure at an earlier
 * step returns the error instead of a partly finished page. Both readers share the helpers but
 * differ in what they complete: only the objects page has its common prefixes finished.
 */
#include "orv_kiv_sdk/asynchronous/object/listing_outputs.h"

#include "orv_kiv_sdk/asynchronous/internal.h"
#include "orv_kiv_sdk/internal/header_readers.h"
#include "orv_kiv_sdk/internal/response_values.h"
#include "platform/text/utf8.h"
#include "platform/url/percent.h"

namespace orv_kiv_sdk::asynchronous::object {
namespace {

namespace asio = boost::asio;

// Moves the wire text out of `text` into `time`; an empty text gives no date.
KivResult<void> finish_date(std::optional<std::string>& text,
                            std::optional<platform::time::UtcTime>& time) {
  // A missing date is no error, and `time` keeps what it had.
  if (!text) return {};
  auto parsed = orv_kiv_sdk::internal::parse_rfc3339_date(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Cleared only after a successful parse, so a finished entry does not carry the date in both
  // forms.
  text.reset();
  time = *parsed;
  return {};
}

void finish_meta(std::optional<std::vector<MetaItem>>& items,
                 std::map<std::string, std::string>& meta) {
  // Without a list the map is left alone; with one, even an empty one, it is replaced as a whole.
  if (!items) return;
  meta = user_meta_to_map(std::move(*items));
  items.reset();
}

// Dates first, then metadata, entry by entry, so the first bad date in list
// order is the one reported.
template <class Entry>
KivResult<void> finish_entries(std::vector<Entry>& entries) {
  for (Entry& entry : entries) {
    auto done = finish_date(entry.last_modified, entry.last_modified_time);
    if (!done) return done;
    // The metadata step is compiled only for entry types that have a `user_meta` member, so the
    // template also takes types without one.
    if constexpr (requires { entry.user_meta; }) finish_meta(entry.user_meta, entry.meta);
  }
  return {};
}

}  // namespace

std::map<std::string, std::string> user_meta_to_map(std::vector<MetaItem> items) {
  constexpr std::string_view kPrefix = "x-kiv-meta-";
  std::map<std::string, std::string> out;
  for (MetaItem& item : items) {
    std::string_view key = item.key;
    // The prefix is matched before decoding, in this exact case, and removed once.
    // "x%2Dkiv-meta-a" does not match and ends up as the key "x-kiv-meta-a".
    if (key.starts_with(kPrefix)) key.remove_prefix(kPrefix.size());
    std::string decoded_key = platform::url::percent_decode(key);
    // Escapes can produce any byte, so validity can only be judged after decoding: "%E9" becomes a
    // lone byte that is not UTF-8.
    if (!platform::text::is_valid_utf8(decoded_key)) continue;
    std::string decoded_value = platform::url::percent_decode(item.value);
    if (!platform::text::is_valid_utf8(decoded_value)) continue;
    // Overwrites an earlier value of the same key. A later pair that was skipped above leaves the
    // earlier value standing.
    out.insert_or_assign(std::move(decoded_key), std::move(decoded_value));
  }
  return out;
}

asio::awaitable<KivResult<ListObjectsType2Output>> parse_list_objects_type2(
    platform::http::Response response, RequestInfo info) {
  auto body = co_await internal::read_response_body(response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto page = orv_kiv_sdk::internal::parse_json<ListObjectsType2Output>(*body);
  if (!page) co_return std::unexpected(std::move(page.error()));
  auto contents = finish_entries(page->contents);
  if (!contents) co_return std::unexpected(std::move(contents.error()));
  // Done by hand rather than with finish_entries, since the metadata sits one level down, in the
  // prefix's optional content.
  for (ListedCommonPrefix& prefix : page->common_prefixes) {
    auto done = finish_date(prefix.last_modified, prefix.last_modified_time);
    if (!done) co_return std::unexpected(std::move(done.error()));
    // The content's own date stays as read.
    if (prefix.content) finish_meta(prefix.content->user_meta, prefix.content->meta);
  }
  page->request_info = std::move(info);
  co_return std::move(*page);
}

asio::awaitable<KivResult<ListObjectVersionsOutput>> parse_list_object_versions(
    platform::http::Response response, RequestInfo info) {
  auto body = co_await internal::read_response_body(response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto page = orv_kiv_sdk::internal::parse_json<ListObjectVersionsOutput>(*body);
  if (!page) co_return std::unexpected(std::move(page.error()));
  auto versions = finish_entries(page->versions);
  if (!versions) co_return std::unexpected(std::move(versions.error()));
  // Versions are finished first, so a bad date there is reported ahead of one among the delete
  // markers.
  auto markers = finish_entries(page->delete_markers);
  if (!markers) co_return std::unexpected(std::move(markers.error()));
  page->request_info = std::move(info);
  co_return std::move(*page);
}

}  // namespace orv_kiv_sdk::asynchronous::object
