// The MIME type of an upload without one, from its file path's extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv_pel_sdk {

// The SDK's own table first, then the shared extension database.
std::optional<std::string> guess_content_type(std::string_view path);

}  // namespace orv_pel_sdk
