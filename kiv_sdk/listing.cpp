/*
 * Builds the query of a listing request and turns the JSON answer into an output structure. Both
 * kinds of listing, objects and object versions, go through one shared page parser, which decodes
 * the user metadata of each entry and attaches the request information from the answer's head.
 * When several pages are fetched for one object listing, merge_page folds them together, and the
 * token it keeps is the one that leads to the next page.
 */
#include "kiv_sdk/listing.h"

#include "kiv_sdk/body_reader.h"
#include "kiv_sdk/internal.h"
#include "platform/text/ascii.h"
#include "platform/text/utf8.h"
#include "platform/url/percent.h"

namespace kiv_sdk {
namespace {

// A listing page inside its answer's envelope; each entry's user metadata
// becomes its metadata map.
template <class Envelope, class Output>
boost::asio::awaitable<KivResult<Output>> parse_listing_page(platform::http::Response response,
                                                             internal::ResponseHead head) {
  // The body is read to its end before parsing. A failed read or a document that does not parse
  // ends here with its own error, and no partial page is returned.
  auto body = co_await internal::read_response_body(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto envelope = internal::parse_json_body<Envelope>(*body, Envelope::from_json);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  Output out = std::move(envelope->payload);
  for (auto& entry : out.objects) {
    // The raw pairs are moved out and the field is left empty, so an entry holds its metadata only
    // in decoded form.
    entry.meta = object::user_meta_map(std::exchange(entry.user_meta, std::nullopt));
  }
  out.request_info = std::move(head.info);
  co_return out;
}

}  // namespace

// single_page steers the client's own paging and is not part of the request.
TranslatedRequest ListObjectsType2Input::trans() const {
  TranslatedRequest request{.operation = "ListObjectsType2", .method = Method::Get};
  auto& q = request.query;
  internal::insert_non_empty(q, "prefix", prefix);
  internal::insert_non_empty(q, "delimiter", delimiter);
  q.insert_or_assign("list-type", "2");
  if (null_delimiter) q.insert_or_assign("null-delimiter", "true");
  internal::insert_non_empty(q, "start-after", start_after);
  internal::insert_non_empty(q, "continuation-token", continuation_token);
  // Zero is a real value and is sent as max-keys=0; only a negative number leaves the parameter
  // out.
  if (max_keys >= 0) q.insert_or_assign("max-keys", std::to_string(max_keys));
  if (fetch_meta) q.insert_or_assign("fetch-meta", "true");
  return request;
}

boost::asio::awaitable<KivResult<ListObjectsType2Output>> parse_list_objects_type2(
    TranslatedRequest, platform::http::Response response, internal::ResponseHead head) {
  co_return co_await parse_listing_page<ListObjectsType2OutputResponse, ListObjectsType2Output>(
      std::move(response), std::move(head));
}

TranslatedRequest ListObjectVersionsInput::trans() const {
  TranslatedRequest request{.operation = "ListObjectVersions", .method = Method::Get};
  auto& q = request.query;
  // A bare marker: the name alone matters, so it is inserted directly with an empty value.
  q.insert_or_assign("versions", "");
  internal::insert_non_empty(q, "prefix", prefix);
  internal::insert_non_empty(q, "delimiter", delimiter);
  internal::insert_non_empty(q, "key-marker", key_marker);
  internal::insert_non_empty(q, "version-id-marker", version_id_marker);
  if (max_keys >= 0) q.insert_or_assign("max-keys", std::to_string(max_keys));
  if (fetch_meta) q.insert_or_assign("fetch-meta", "true");
  return request;
}

boost::asio::awaitable<KivResult<ListObjectVersionsOutput>> parse_list_object_versions(
    TranslatedRequest, platform::http::Response response, internal::ResponseHead head) {
  co_return co_await parse_listing_page<ListObjectVersionsOutputResponse, ListObjectVersionsOutput>(
      std::move(response), std::move(head));
}

void merge_page(std::optional<ListObjectsType2Output>& merged, ListObjectsType2Output page) {
  if (!merged) {
    merged = std::move(page);
    return;
  }
  merged->key_count += page.key_count;
  // The flag and the token describe where the listing stands now, so the newest page's values
  // replace the older ones, while counts add up and objects are appended in page order. Fields not
  // touched here, such as start_after, stay as the first page had them.
  merged->is_truncated = page.is_truncated;
  merged->next_continuation_token = std::move(page.next_continuation_token);
  for (auto& object : page.objects) merged->objects.push_back(std::move(object));
  merged->common_prefix = std::move(page.common_prefix);
}

}  // namespace kiv_sdk

namespace kiv_sdk::object {

StringMap user_meta_map(std::optional<std::vector<MetaItem>> items) {
  StringMap out;
  if (!items) return out;
  constexpr std::string_view kMeta = "x-kiv-meta-";
  for (auto& item : *items) {
    std::string_view key = item.key;
    // The prefix is compared case-sensitively and before decoding; a key without it is kept under
    // its full name.
    if (key.size() >= kMeta.size() && key.starts_with(kMeta)) key.remove_prefix(kMeta.size());
    std::string name = platform::url::percent_decode(key);
    std::string value = platform::url::percent_decode(item.value);
    // One undecodable pair does not fail the listing: "%FF" becomes a single byte that is not
    // UTF-8, and just that pair is skipped.
    if (!platform::text::is_valid_utf8(name) || !platform::text::is_valid_utf8(value)) continue;
    // Names that differ only in case meet here, and the later one wins: "Plain" followed by
    // "plain" leaves one entry with the second value.
    out.insert_or_assign(platform::text::to_ascii_lower(name), std::move(value));
  }
  return out;
}

}  // namespace kiv_sdk::object
