#include "kiv_sdk/object.h"

#include <charconv>

#include <fmt/format.h>

#include "kiv_sdk/internal.h"
#include "platform/http/body.h"
#include "platform/time/format.h"
#include "platform/time/utc_time.h"

namespace kiv_sdk {
namespace {

template <class T>
std::optional<T> plus_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string http_date(platform::time::UtcTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto c = platform::time::to_civil(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

// The in-memory body of a put or an append; without a length of the caller's
// the body size goes last, replacing a length among the caller's headers.
void attach_buffer_body(TranslatedRequest& request, std::int64_t content_length,
                        const std::optional<std::vector<std::uint8_t>>& content,
                        const std::optional<std::vector<platform::bytes::Bytes>>& chunks) {
  std::uint64_t size = 0;
  if (chunks) {
    for (const auto& chunk : *chunks) size += chunk.size();
    request.body = platform::http::buffers_body(*chunks);
  } else if (content) {
    size = content->size();
    request.body = platform::http::buffers_body({platform::bytes::Bytes::from_vector(*content)});
  }
  if (request.body && content_length < 0) {
    request.headers.insert_or_assign("Content-Length", std::to_string(size));
  }
}

}  // namespace

KivResult<TranslatedRequest> GetObjectInput::trans() const {
  TranslatedRequest request{.operation = "GetObject", .method = Method::Get, .key = key};
  if (!range.empty()) {
    if (!range.starts_with("bytes=")) return orv_kiv_sdk::fail("invalid range format");
    request.headers.insert_or_assign("Range", range);
  } else if (range_start >= 0 && range_start <= range_end) {
    request.headers.insert_or_assign("Range", fmt::format("bytes={}-{}", range_start, range_end));
  }
  internal::insert_non_empty(request.headers, "x-kiv-if-match", if_match);
  for (const auto& [name, value] : headers) request.headers.insert_or_assign(name, value);
  internal::insert_non_empty(request.query, "versionId", version_id);
  if (!upload_id.empty()) (void)internal::set_upload_id(request.query, upload_id, true);
  if (part_number > 0) request.query.insert_or_assign("partNumber", std::to_string(part_number));
  for (const auto& [name, value] : queries) request.query.insert_or_assign(name, value);
  return request;
}

KivResult<TranslatedRequest> PutObjectInput::trans(std::string_view operation) const {
  TranslatedRequest request{.operation = operation, .method = Method::Put, .key = key};
  auto& h = request.headers;
  if (content_length >= 0) h.insert_or_assign("Content-Length", std::to_string(content_length));
  internal::insert_non_empty(h, "Content-Type", content_type);
  internal::insert_non_empty(h, "Cache-Control", cache_control);
  internal::insert_non_empty(h, "Content-Encoding", content_encoding);
  internal::insert_non_empty(h, "Content-Language", content_language);
  if (expires) h.insert_or_assign("Expires", http_date(*expires));
  internal::insert_non_empty(h, "Content-Disposition", content_disposition);
  internal::insert_non_empty(h, "X-Kiv-User-Data", user_data);
  internal::insert_non_empty(h, "x-kiv-tagging", tagging);
  internal::insert_non_empty(h, "Content-MD5", content_md5);
  internal::insert_non_empty(h, "x-kiv-if-match", if_match);
  if (forbid_overwrite) h.insert_or_assign("x-kiv-forbid-overwrite", "true");
  constexpr std::string_view kMeta = "x-kiv-meta-";
  for (const auto& [name, value] : meta) {
    if (name.empty()) continue;
    std::string header_name = internal::uri_encode(name, "");
    if (!std::string_view(name).starts_with(kMeta)) header_name = std::string(kMeta) + header_name;
    h.insert_or_assign(std::move(header_name), internal::uri_encode(value, ""));
  }
  for (const auto& [name, value] : headers) h.insert_or_assign(name, value);
  return request;
}

KivResult<TranslatedRequest> PutObjectFromBufferInput::trans() const {
  auto request = PutObjectInput::trans("PutObjectFromBuffer");
  if (!request) return request;
  attach_buffer_body(*request, content_length, content, chunks);
  return request;
}

KivResult<TranslatedRequest> AppendObjectInput::trans() const {
  if (offset < 0) return orv_kiv_sdk::fail("invalid offset for append object");
  TranslatedRequest request{.operation = "AppendObject", .method = Method::Post, .key = key};
  request.query.insert_or_assign("append", "");
  request.query.insert_or_assign("offset", std::to_string(offset));
  internal::insert_non_empty(request.headers, "Content-Type", content_type);
  internal::insert_non_empty(request.headers, "x-kiv-if-match", if_match);
  if (content_length >= 0) request.headers.insert_or_assign("Content-Length", std::to_string(content_length));
  for (const auto& [name, value] : headers) request.headers.insert_or_assign(name, value);
  if (rate_limiter || pre_hash_crc64 != 0) {
    request.transfer = std::make_shared<TransferRecord>();
    request.transfer->rate_limiter = rate_limiter;
    if (pre_hash_crc64 != 0) request.transfer->initial_crc64 = pre_hash_crc64;
  }
  return request;
}

KivResult<TranslatedRequest> AppendObjectFromBufferInput::trans() const {
  auto request = AppendObjectInput::trans();
  if (!request) return request;
  request->operation = "AppendObjectFromBuffer";
  attach_buffer_body(*request, content_length, content, chunks);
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

namespace kiv_sdk::object {

std::uint64_t parse_u64_text(const ListedObject& object) {
  return plus_decimal<std::uint64_t>(object.hash_crc64ecma).value_or(0);
}

std::optional<std::uint32_t> parse_u32_text(const ListedObject& object) {
  if (!object.hash_crc32c) return std::nullopt;
  return plus_decimal<std::uint32_t>(*object.hash_crc32c);
}

}  // namespace kiv_sdk::object
