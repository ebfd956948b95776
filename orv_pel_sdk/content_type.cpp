/*
 * Guesses a MIME type in steps: cut the extension from the path, lower its case and look it up,
 * first in a local table and then in the database of orv_kiv_sdk. The outcome rests on the name
 * alone; no file is opened. An empty result means that the path has no usable extension or that
 * neither source knows it.
 */
#include "orv_pel_sdk/content_type.h"

#include <array>
#include <utility>

#include "orv_kiv_sdk/object/mime_type.h"
#include "platform/text/ascii.h"
#include "platform/text/trim.h"

namespace orv_pel_sdk {

namespace {

// Keys have to be lower case, since the lookup compares them with a lowered extension. The size is
// written out and has to grow with each new row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 43> kTypes = {{
    {"txt", "text/plain"}, {"text", "text/plain"}, {"conf", "text/plain"},
    {"list", "text/plain"}, {"log", "text/plain"}, {"def", "text/plain"},
    {"ini", "text/plain"}, {"in", "text/plain"}, {"htm", "text/html"},
    {"html", "text/html"}, {"css", "text/css"}, {"csv", "text/csv"},
    {"js", "application/javascript"}, {"json", "application/json"},
    {"xml", "application/xml"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
    {"rtf", "application/rtf"}, {"apk", "application/vnd.android.package-archive"},
    {"doc", "application/msword"}, {"xls", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    {"svg", "image/svg+xml"}, {"webp", "image/webp"}, {"bmp", "image/bmp"},
    {"ico", "image/x-icon"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"},
    {"mp3", "audio/mpeg"}, {"wav", "audio/x-wav"}, {"mp4", "video/mp4"},
    {"webm", "video/webm"}, {"avi", "video/x-msvideo"}, {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"}, {"flv", "video/x-flv"},
}};

// The text after the file name's last ".", none for names without one, with
// only a leading one, or for "..".
std::optional<std::string_view> extension_of(std::string_view path) {
  // Trailing slashes go first, so "a/b.txt/" still yields txt.
  path = platform::text::trim_trailing_slashes(path);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  // The last dot counts, so "a.tar.gz" gives gz, while a dot that only leads the name, as in
  // ".profile", marks no extension.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::optional<std::string> guess_content_type(std::string_view path) {
  const auto extension = extension_of(path);
  // A name ending in a dot, such as "a.", has an extension of no characters and gets no type.
  if (!extension || extension->empty()) return std::nullopt;
  const std::string lowered = platform::text::to_ascii_lower(*extension);
  for (const auto& [ext, type] : kTypes) {
    if (ext == lowered) return std::string(type);
  }
  if (auto type = orv_kiv_sdk::object::mime_type_for_extension(lowered)) return std::string(*type);
  return std::nullopt;
}

}  // namespace orv_pel_sdk
