/*
 * Turns the headers of a file answer into a FileDescription and reports no error: an absent,
 * unprintable or malformed value leaves its field empty, zero or false. The number, text and flag
 * readers all go through readable(), so the printable check sits in one place; the metadata loop
 * makes the same check itself. The two PutFileInput setters are separate from this and move an
 * expiring input through to the result.
 */
#include "orv_pel_sdk/file_io.h"

#include <charconv>

namespace orv_pel_sdk {

namespace {

std::optional<std::string_view> readable(const platform::http::Headers& headers, std::string_view name) {
  auto value = platform::http::find_header(headers, name);
  if (!value || !client::is_printable(*value)) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  // from_chars takes no plus sign, so one is dropped first: "+7" reads as 7. The whole text must
  // then be used up, so "7x" gives no value.
  if (text.starts_with('+')) text.remove_prefix(1);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

template <class T>
T number_or_zero(const platform::http::Headers& headers, std::string_view name) {
  auto text = readable(headers, name);
  return text ? parse_number<T>(*text).value_or(0) : 0;
}

std::string text_or_empty(const platform::http::Headers& headers, std::string_view name) {
  auto text = readable(headers, name);
  return text ? std::string(*text) : std::string();
}

}  // namespace

FileDescription describe_file(const platform::http::Headers& headers, bool head) {
  FileDescription d;
  // Presence alone picks the source: a size header of "abc" gives 0 even beside a content-length
  // of 10.
  if (platform::http::find_header(headers, "x-pel-file-size")) {
    d.size = number_or_zero<std::int64_t>(headers, "x-pel-file-size");
  } else {
    d.size = number_or_zero<std::int64_t>(headers, "content-length");
  }
  constexpr std::string_view kMeta = "x-pel-meta-";
  for (const auto& [name, value] : headers) {
    if (name.size() < kMeta.size() || !client::is_printable(value)) continue;
    const std::string lowered = platform::http::to_lower(name);
    if (!lowered.starts_with(kMeta)) continue;
    // The key is the lowered name after the prefix, possibly empty; a later header replaces an
    // earlier one with the same key.
    d.meta[lowered.substr(kMeta.size())] = value;
  }
  d.content_type = text_or_empty(headers, "content-type");
  d.etag = text_or_empty(headers, "x-pel-file-etag");
  // A leading "-" is no unsigned number: from_chars refuses it.
  d.crc64 = number_or_zero<std::uint64_t>(headers, "x-pel-file-hash-crc64-ecma");
  d.created_at = number_or_zero<std::int64_t>(headers, "x-pel-file-created-at");
  d.updated_at = number_or_zero<std::int64_t>(headers, "x-pel-file-updated-at");
  d.file_type = text_or_empty(headers, "x-pel-file-type");
  d.storage_class = text_or_empty(headers, "x-pel-file-storage-class");
  // The match is exact, so "True" or "1" leaves the flag false.
  const auto is_true = [&](std::string_view name) {
    auto v = readable(headers, name);
    return v && *v == "true";
  };
  d.is_folder = (head && is_true("x-pel-is-folder")) || is_true("x-pel-file-is-folder");
  return d;
}

// Sets if_match, replacing an earlier value. It needs an rvalue, such as std::move(input).
PutFileInput PutFileInput::set_optional_text(std::string text) && {
  if_match = std::move(text);
  return std::move(*this);
}

PutFileInput PutFileInput::set_shared_handle(std::shared_ptr<rate_limiter::RateLimiter> limiter) && {
  rate_limiter = std::move(limiter);
  return std::move(*this);
}

}  // namespace orv_pel_sdk
