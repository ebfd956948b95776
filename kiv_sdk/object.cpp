/*
 * Turns typed object inputs into TranslatedRequest values: method, key, headers, query entries
 * and, for uploads, a body. The requests are only built here, and bad input such as a negative
 * append offset comes back as an error value. The put and append variants run their base
 * translation first and then attach a stream, memory buffers or a file. Because insert_or_assign
 * lets a later write of a name replace an earlier one, the order of statements decides whether a
 * field or the caller's own header map prevails.
 */
#include "kiv_sdk/object.h"

#include <charconv>

#include <fmt/format.h>

#include "kiv_sdk/body_source.h"
#include "kiv_sdk/internal.h"
#include "kiv_sdk/lent_body.h"
#include "platform/http/body.h"
#include "platform/time/format.h"
#include "platform/time/utc_time.h"

namespace kiv_sdk {
namespace {

// Parses an unsigned decimal that must fill the whole text, with one optional leading plus. "+42"
// gives 42, while "", "++1", "-1", "12x" and a number too large for T give nothing.
template <class T>
std::optional<T> plus_decimal(std::string_view text) {
  // std::from_chars does not accept a plus sign, so it is removed by hand.
  if (text.starts_with('+')) text.remove_prefix(1);
  // The empty test has to come first, since front() on an empty view is undefined. The digit test
  // refuses a second sign after the plus.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit, so the end pointer must be compared too, or
  // "12x" would pass as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The in-memory body of a put or an append; without a length of the caller's
// the body size goes last, replacing a length among the caller's headers.
void attach_buffer_body(TranslatedRequest& request, std::int64_t content_length,
                        const std::optional<std::vector<std::uint8_t>>& content,
                        const std::optional<std::vector<platform::bytes::Bytes>>& chunks) {
  std::uint64_t size = 0;
  if (chunks) {
    // Chunks of 3 and 5 bytes give a Content-Length of 8. A list that is set but empty still wins
    // over `content` and counts as 0.
    for (const auto& chunk : *chunks) size += chunk.size();
    request.body = platform::http::buffers_body(*chunks);
  } else if (content) {
    size = content->size();
    request.body = platform::http::buffers_body({platform::bytes::Bytes::from_vector(*content)});
  }
  // With neither source set there is no body, and no length is derived for it.
  if (request.body && content_length < 0) {
    request.headers.insert_or_assign("Content-Length", std::to_string(size));
  }
}

// The whole file as the body; without a length of the caller's the file's
// size goes last, replacing a length among the caller's headers.
boost::asio::awaitable<KivResult<TranslatedRequest>> attach_file_body(TranslatedRequest request,
                                                                      FileOpening opening,
                                                                      std::string path,
                                                                      std::int64_t content_length) {
  // An empty path means a request without a body, not an error; headers already built stay as they
  // are.
  if (path.empty()) co_return request;
  auto opened = co_await FileSource::open_whole(opening.runtime, std::move(path), opening.blocking);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The size is optional: when the opened file reports none, no length header is added here and
  // one from the caller's headers remains.
  if (opened->file_size && content_length < 0) {
    request.headers.insert_or_assign("Content-Length", std::to_string(*opened->file_size));
  }
  request.body = std::move(opened->source);
  co_return request;
}

}  // namespace

KivResult<TranslatedRequest> GetObjectInput::trans() const {
  TranslatedRequest request{.operation = "GetObject", .method = Method::Get, .key = key};
  // The text range takes precedence over the numeric pair, and only its prefix is checked, not the
  // numbers behind it.
  if (!range.empty()) {
    if (!range.starts_with("bytes=")) return orv_kiv_sdk::fail("invalid range format");
    request.headers.insert_or_assign("Range", range);
  } else if (range_start >= 0 && range_start <= range_end) {
    // Both ends are inclusive, so 0 and 99 give "bytes=0-99", which is 100 bytes. The defaults of
    // -1, or a start beyond the end, send no Range from these fields.
    request.headers.insert_or_assign("Range", fmt::format("bytes={}-{}", range_start, range_end));
  }
  internal::insert_non_empty(request.headers, "x-kiv-if-match", if_match);
  // Placed after the range and the match condition so that the caller's headers can replace both;
  // `queries` does the same below for the query fields.
  for (const auto& [name, value] : headers) request.headers.insert_or_assign(name, value);
  internal::insert_non_empty(request.query, "versionId", version_id);
  // The upload id is optional for a get, so an empty one is skipped before the call and the result
  // is dropped.
  if (!upload_id.empty()) (void)internal::set_upload_id(request.query, upload_id, false);
  if (part_number > 0) request.query.insert_or_assign("partNumber", std::to_string(part_number));
  for (const auto& [name, value] : queries) request.query.insert_or_assign(name, value);
  return request;
}

void ObjectWriteFields::add_field_headers(StringMap& h) const {
  // Zero is a real length and is sent; only a negative value means unset.
  if (content_length >= 0) h.insert_or_assign("Content-Length", std::to_string(content_length));
  internal::insert_non_empty(h, "Content-Type", content_type);
  internal::insert_non_empty(h, "Cache-Control", cache_control);
  internal::insert_non_empty(h, "Content-Encoding", content_encoding);
  internal::insert_non_empty(h, "Content-Language", content_language);
  if (expires) h.insert_or_assign("Expires", internal::expires_text(*expires));
  internal::insert_non_empty(h, "Content-Disposition", content_disposition);
  internal::insert_non_empty(h, "X-Kiv-User-Data", user_data);
  internal::insert_non_empty(h, "x-kiv-tagging", tagging);
  internal::insert_non_empty(h, "x-kiv-if-match", if_match);
  if (forbid_overwrite) h.insert_or_assign("x-kiv-forbid-overwrite", "true");
}

// Shared first step of the put variants, which add their body afterwards. The order gives fields
// the lowest precedence, then the caller's headers, then the user metadata.
KivResult<TranslatedRequest> PutObjectCommon::trans(std::string_view operation) const {
  TranslatedRequest request{.operation = operation, .method = Method::Put, .key = key};
  add_field_headers(request.headers);
  internal::insert_non_empty(request.headers, "Content-MD5", content_md5);
  for (const auto& [name, value] : headers) request.headers.insert_or_assign(name, value);
  internal::add_meta_headers(request.headers, meta);
  // The transfer record exists only when there is something to put in it, so code reading
  // request.transfer must allow for null.
  if (rate_limiter) {
    request.transfer = std::make_shared<TransferRecord>();
    request.transfer->rate_limiter = rate_limiter;
  }
  return request;
}

void PutObjectInput::set_content(std::unique_ptr<platform::bytes::ByteStream> stream) {
  // Installs a new cell instead of filling the old one, so copies of this input made earlier keep
  // their previous cell.
  content = std::make_shared<std::unique_ptr<platform::bytes::ByteStream>>(std::move(stream));
}

KivResult<TranslatedRequest> PutObjectInput::trans() const {
  auto request = PutObjectCommon::trans("PutObject");
  if (!request) return request;
  // The method is const yet uses up the stream, because the stream sits in a shared cell. Copies
  // sharing that cell share the single use as well.
  request->body = LentBody::take(content);
  return request;
}

boost::asio::awaitable<KivResult<TranslatedRequest>> PutObjectFromFileInput::trans_async(
    FileOpening opening) const {
  // A Boost.Asio awaitable starts only when awaited, and this body reads the fields through
  // `this`, so the input must still be alive then.
  auto request = PutObjectCommon::trans("PutObjectFromFile");
  if (!request) co_return request;
  co_return co_await attach_file_body(std::move(*request), opening, file_path, content_length);
}

KivResult<TranslatedRequest> PutObjectFromBufferInput::trans() const {
  auto request = PutObjectCommon::trans("PutObjectFromBuffer");
  if (!request) return request;
  attach_buffer_body(*request, content_length, content, chunks);
  hand_body_crc64(*request, content_crc64);
  return request;
}

KivResult<TranslatedRequest> AppendObjectInput::trans() const {
  if (offset < 0) return orv_kiv_sdk::fail("invalid offset for append object");
  TranslatedRequest request{.operation = "AppendObject", .method = Method::Post, .key = key};
  // A previous CRC-64 of 0 counts as not given. Either a limiter or a nonzero CRC is enough to
  // create the record, so the limiter in it may be null.
  if (rate_limiter || pre_hash_crc64 != 0) {
    request.transfer = std::make_shared<TransferRecord>();
    request.transfer->rate_limiter = rate_limiter;
    if (pre_hash_crc64 != 0) request.transfer->initial_crc64 = pre_hash_crc64;
  }
  auto& h = request.headers;
  // Unlike in the puts, the caller's headers go in first here, so a nonnegative content_length
  // field replaces a Content-Length among them.
  for (const auto& [name, value] : headers) h.insert_or_assign(name, value);
  internal::insert_non_empty(h, "Content-Type", content_type);
  internal::insert_non_empty(h, "x-kiv-if-match", if_match);
  if (content_length >= 0) h.insert_or_assign("Content-Length", std::to_string(content_length));
  request.query.insert_or_assign("append", "");
  request.query.insert_or_assign("offset", std::to_string(offset));
  return request;
}

KivResult<TranslatedRequest> AppendObjectFromBufferInput::trans() const {
  auto request = AppendObjectInput::trans();
  if (!request) return request;
  // The base translation has already named the plain append, so the name is replaced to let
  // messages such as the checksum log tell the variants apart.
  request->operation = "AppendObjectFromBuffer";
  attach_buffer_body(*request, content_length, content, chunks);
  return request;
}

boost::asio::awaitable<KivResult<TranslatedRequest>> AppendObjectFromFileInput::trans_async(
    FileOpening opening) const {
  auto request = AppendObjectInput::trans();
  if (!request) co_return request;
  request->operation = "AppendObjectFromFile";
  co_return co_await attach_file_body(std::move(*request), opening, file_path, content_length);
}

TranslatedRequest CopyObjectInput::trans() const {
  TranslatedRequest request{.operation = "CopyObject", .method = Method::Post, .key = key};
  auto& h = request.headers;
  // The caller's headers come first, so forbid_overwrite set here prevails over an entry of
  // theirs, and the metadata follows later still.
  for (const auto& [name, value] : headers) h.insert_or_assign(name, value);
  internal::insert_non_empty(h, "Content-Type", content_type);
  internal::insert_non_empty(h, "Content-Disposition", content_disposition);
  if (forbid_overwrite) h.insert_or_assign("x-kiv-forbid-overwrite", "true");
  internal::insert_non_empty(h, "x-kiv-if-match", if_match);
  internal::insert_non_empty(h, "x-kiv-copy-source-if-match", copy_source_if_match);
  internal::insert_non_empty(h, "x-kiv-metadata-directive", metadata_directive);
  internal::add_meta_headers(h, meta);
  internal::insert_non_empty(h, "x-kiv-tagging", tagging);
  // The source travels in fields of its own instead of a finished header, as this input knows no
  // bucket to combine it with.
  request.copy_source_key = src_key;
  request.copy_source_version_id = src_version_id;
  request.query.insert_or_assign("copyobject", "");
  return request;
}

TranslatedRequest SetObjectMetaInput::trans() const {
  TranslatedRequest request{.operation = "SetObjectMeta", .method = Method::Post, .key = key};
  auto& h = request.headers;
  if (content_length >= 0) h.insert_or_assign("Content-Length", std::to_string(content_length));
  internal::insert_non_empty(h, "Cache-Control", cache_control);
  internal::insert_non_empty(h, "Content-Type", content_type);
  internal::insert_non_empty(h, "Content-Language", content_language);
  internal::insert_non_empty(h, "Content-Encoding", content_encoding);
  // The disposition is percent-encoded here, whereas the puts send theirs unchanged; the same text
  // can therefore give different headers on the two paths.
  if (!content_disposition.empty()) {
    h.insert_or_assign("Content-Disposition",
                       object::encode_content_disposition(content_disposition));
  }
  if (expires) h.insert_or_assign("Expires", internal::expires_text(*expires));
  // Going in after the fields, a caller's Content-Disposition replaces the encoded one and is
  // itself not encoded.
  for (const auto& [name, value] : headers) h.insert_or_assign(name, value);
  internal::add_meta_headers(h, meta);
  request.query.insert_or_assign("metadata", "");
  internal::insert_non_empty(request.query, "versionId", version_id);
  return request;
}

TranslatedRequest HeadObjectInput::trans() const {
  TranslatedRequest request{.operation = "HeadObject", .method = Method::Head, .key = key};
  internal::insert_non_empty(request.query, "versionId", version_id);
  for (const auto& [name, value] : headers) request.headers.insert_or_assign(name, value);
  return request;
}

TranslatedRequest GetFileStatusInput::trans() const {
  TranslatedRequest request{.operation = "GetFileStatus", .method = Method::Get, .key = key};
  request.query.insert_or_assign("stat", "");
  return request;
}

TranslatedRequest DeleteObjectInput::trans() const {
  TranslatedRequest request{.operation = "DeleteObject", .method = Method::Delete, .key = key};
  internal::insert_non_empty(request.headers, "x-kiv-if-match", if_match);
  for (const auto& [name, value] : headers) request.headers.insert_or_assign(name, value);
  internal::insert_non_empty(request.query, "versionId", version_id);
  return request;
}

}  // namespace kiv_sdk

namespace kiv_sdk::internal {

void add_meta_headers(StringMap& headers, const StringMap& meta) {
  constexpr std::string_view kMeta = "x-kiv-meta-";
  for (const auto& [name, value] : meta) {
    if (name.empty()) continue;
    std::string header_name = uri_encode(name, "");
    // The prefix test looks at the raw name, before encoding. "color" and "x-kiv-meta-color" thus
    // both become "x-kiv-meta-color", and the one visited later in the map wins.
    if (!std::string_view(name).starts_with(kMeta)) header_name = std::string(kMeta) + header_name;
    headers.insert_or_assign(std::move(header_name), uri_encode(value, ""));
  }
}

std::string expires_text(platform::time::UtcTime t) {
  // Fixed English names keep the HTTP date independent of the process locale. The weekday counts
  // from Sunday as 0 but the month from 1, hence the subtraction below: the epoch gives "Thu, 01
  // Jan 1970 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto c = platform::time::to_civil(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

}  // namespace kiv_sdk::internal

namespace kiv_sdk::object {

std::string encode_content_disposition(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+4E00..U+9FA5 are the three-byte sequences E4 B8 80 .. E9 BE A5.
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte only preselects, and the size test keeps both following reads inside the text;
    // a sequence cut off at the end is copied unchanged.
    if (b >= 0xE4 && b <= 0xE9 && i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      const bool continuation = (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80;
      // For E4 B8 AD this gives 0x4000 + 0xE00 + 0x2D = 0x4E2D, which is in range and becomes
      // "%E4%B8%AD". The exact check is needed because E9 BE A6, for one, is U+9FA6 and lies just
      // outside.
      const std::uint32_t cp = ((b & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
      if (continuation && cp >= 0x4E00 && cp <= 0x9FA5) {
        out += fmt::format("%{:02X}%{:02X}%{:02X}", b, b1, b2);
        // Two more bytes are skipped here and the loop's own increment takes the third.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::uint64_t parse_u64_text(const ListedObject& object) {
  // A result of 0 is ambiguous: the text may be "0", missing or malformed. The CRC-32C reader
  // below keeps these apart by returning an optional.
  return plus_decimal<std::uint64_t>(object.hash_crc64ecma).value_or(0);
}

std::optional<std::uint32_t> parse_u32_text(const ListedObject& object) {
  if (!object.hash_crc32c) return std::nullopt;
  return plus_decimal<std::uint32_t>(*object.hash_crc32c);
}

}  // namespace kiv_sdk::object
