// International domain names in their ASCII form: the UTS #46 processing that the
// URL Standard's "domain to ASCII" step asks for, as far as host names of service
// endpoints need it (case mapping, full-width forms, ignored marks, Punycode).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

// `domain` is UTF-8 after percent-decoding. Returns the lower-case ASCII form
// (labels with non-ASCII characters become "xn--" labels), or nothing when the
// text is not valid UTF-8 or holds a character a domain name cannot carry.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// RFC 3492 Punycode of one label's code points (without the "xn--" prefix).
std::optional<std::string> punycode_encode(std::u32string_view label);
std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace platform::url
