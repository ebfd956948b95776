// The URL Standard's host parser: domains (through "domain to ASCII"), IPv4 in
// all its number forms, bracketed IPv6 and the opaque hosts of other schemes,
// each returned in its serialised form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

// `special` is true for the schemes with a fixed host syntax (http, https, ws,
// wss, ftp, file). Returns the serialised host, or nothing when the text is not
// a valid host.
std::optional<std::string> parse_host(std::string_view input, bool special);

}  // namespace platform::url
