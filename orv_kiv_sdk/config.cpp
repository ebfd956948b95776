/*
 * Turns the caller's region and endpoint texts into the scheme, host and port of a ClientConfig,
 * then builds request hosts, URLs and the User-Agent from it. resolve_endpoint must run first,
 * because resolve_control_endpoint relies on its region and port. Both normalise the text, fall
 * back to a region table when it is empty and share parse_endpoint. The build functions only read
 * the configuration.
 */
#include "orv_kiv_sdk/config.h"

#include <locale.h>

#include <cwctype>

#include <fmt/format.h>

#include "orv_kiv_sdk/internal/request_helpers.h"
#include "orv_kiv_sdk/object/tables.h"
#include "platform/text/trim.h"
#include "platform/text/utf8.h"
#include "platform/url/domain.h"

namespace orv_kiv_sdk::config {
namespace {

constexpr std::string_view kProduct = "orv-kiv-sdk/2.9.21";
constexpr std::string_view kOs = "linux";
#if defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "x86_64";
#endif
constexpr std::string_view kUndefined = "undefined";

// Unicode lower-casing: the simple mapping of the C.UTF-8 locale, plus the one
// unconditional mapping to two characters (capital I with dot above).
std::string to_unicode_lower(std::string_view text) {
  // Created once and kept for the life of the process. If the locale is not available the handle
  // is null, and characters outside ASCII other than U+0130 keep their case.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto cp = platform::text::decode_utf8_at(text, i);
    if (cp.value < 0x80) {
      out.push_back(
          static_cast<char>(cp.value >= 'A' && cp.value <= 'Z' ? cp.value + 32 : cp.value));
    } else if (cp.value == 0xFFFD && cp.length == 1) {
      out.append(text.substr(i, 1));  // not UTF-8: kept as it is
    } else if (cp.value == 0x130) {
      platform::text::append_utf8(out, U'i');
      platform::text::append_utf8(out, 0x307);
    } else {
      char32_t lower = cp.value;
      if (locale != locale_t{}) {
        lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp.value), locale));
      }
      platform::text::append_utf8(out, lower);
    }
    i += cp.length;
  }
  return out;
}

std::string normalise_endpoint(std::string_view endpoint) {
  return to_unicode_lower(platform::text::trim_whitespace(endpoint));
}

}  // namespace

KivResult<void> resolve_endpoint(ClientConfig& config, std::string_view endpoint,
                                 std::string_view region) {
  const std::string_view trimmed_region = platform::text::trim_whitespace(region);
  // The region is required even when an endpoint is given.
  if (trimmed_region.empty()) return fail("no region specified");
  std::string text = normalise_endpoint(endpoint);
  if (text.empty()) {
    // The table is searched with the region as written, since only the endpoint is lower-cased.
    auto entry = object::REGION_ENDPOINTS.find(trimmed_region);
    if (!entry || entry->empty()) return fail("no endpoint specified");
    text = std::string(*entry);
  }
  auto parsed = parse_endpoint(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (object::S3_COMPATIBLE_HOSTS.contains(parsed->domain)) {
    return fail("invalid endpoint, please use KIV endpoint rather than S3 endpoint");
  }
  // Written only after every check has passed, which keeps the configuration unchanged on failure.
  config.region = std::string(trimmed_region);
  config.scheme = std::move(parsed->scheme);
  config.domain = std::move(parsed->domain);
  config.port = parsed->port;
  return {};
}

KivResult<void> resolve_control_endpoint(ClientConfig& config, std::string_view control_endpoint) {
  if (config.region.empty()) return fail("no region specified");
  std::string text = normalise_endpoint(control_endpoint);
  if (text.empty()) {
    auto entry = object::REGION_CONTROL_ENDPOINTS.find(config.region);
    // Not an error: the control fields are left untouched and the client works without a control
    // endpoint.
    if (!entry || entry->empty()) return {};
    text = std::string(*entry);
  }
  auto parsed = parse_endpoint(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Both sides are optional, so an explicit port such as 8080 on one side and none on the other
  // also counts as a mismatch.
  if (parsed->port != config.port) {
    return fail("mismatched port between control endpoint and endpoint");
  }
  config.control_scheme = std::move(parsed->scheme);
  config.control_domain = std::move(parsed->domain);
  return {};
}

KivResult<ParsedEndpoint> parse_endpoint(std::string_view endpoint) {
  endpoint = platform::text::trim_whitespace(platform::text::trim_trailing_slashes(endpoint));
  if (endpoint.empty()) return fail("invalid endpoint");
  std::string scheme;
  std::string url;
  if (endpoint.starts_with("http://")) {
    scheme = "http://";
    url = std::string(endpoint);
  } else if (endpoint.starts_with("https://")) {
    scheme = "https://";
    url = std::string(endpoint);
  } else {
    scheme = "https://";
    url = "https://" + std::string(endpoint);
  }
  auto domain = parse_domain(url);
  if (!domain) return std::unexpected(std::move(domain.error()));
  return ParsedEndpoint{
      .scheme = std::move(scheme), .domain = std::move(domain->host), .port = domain->port};
}

// Wraps the platform parser and reduces its errors to two texts, one for a missing host and one
// for everything else.
KivResult<ParsedDomain> parse_domain(std::string_view text) {
  auto parsed = platform::url::parse_domain(text);
  if (!parsed) {
    return fail(parsed.error() == platform::url::DomainError::NoHost ? "no host error"
                                                                     : "parse domain error");
  }
  return ParsedDomain{.host = std::move(parsed->host),
                      .scheme_name = std::move(parsed->scheme),
                      .port = parsed->port};
}

std::string build_host(const ClientConfig& config, std::string_view bucket, std::string_view domain,
                       bool is_custom_domain) {
  if (domain.empty()) domain = config.domain;
  // Bucket "b" on "example.com" gives "b.example.com"; with a custom domain, or without a bucket,
  // the domain stands alone.
  if (!bucket.empty() && !is_custom_domain) return fmt::format("{}.{}", bucket, domain);
  return std::string(domain);
}

std::string host_for_bucket(const ClientConfig& config, std::string_view bucket) {
  return build_host(config, bucket, config.domain, config.is_custom_domain);
}

std::string build_url(const ClientConfig& config, std::string_view bucket, std::string_view key,
                      std::string_view scheme, std::string_view domain, bool is_custom_domain) {
  if (scheme.empty()) scheme = config.scheme;
  std::string url(scheme);
  url += build_host(config, bucket, domain, is_custom_domain);
  if (!key.empty()) {
    url += '/';
    url += internal::uri_encode(key, "/");
  }
  return url;
}

std::string url_for(const ClientConfig& config, std::string_view bucket, std::string_view key) {
  return build_url(config, bucket, key, config.scheme, config.domain, config.is_custom_domain);
}

// Must run again after any agent field changes, because the result is stored and not computed on
// use.
void user_agent(ClientConfig& config) {
  // A map that is present but empty counts as no pairs, so it does not force the long form.
  const bool has_pairs = config.agent_pairs.has_value() && !config.agent_pairs->empty();
  if (config.agent_product.empty() && config.agent_component.empty() &&
      config.agent_version.empty() && !has_pairs) {
    config.user_agent = fmt::format("{} ({}/{})", kProduct, kOs, kArch);
    return;
  }
  // Keeps the three positions fixed: with only the product "p" set, the text ends in "--
  // p/undefined/undefined".
  auto part = [](const std::string& text) {
    return text.empty() ? kUndefined : std::string_view(text);
  };
  std::string text =
      fmt::format("{} ({}/{}) -- {}/{}/{}", kProduct, kOs, kArch, part(config.agent_product),
                  part(config.agent_component), part(config.agent_version));
  // The pairs follow the version without a space, so {a: 1, b: 2} is appended as "(a/1;b/2)".
  if (config.agent_pairs) {
    // std::map iterates in ascending byte order of its keys.
    text += '(';
    bool first = true;
    for (const auto& [key, value] : *config.agent_pairs) {
      if (!first) text += ';';
      first = false;
      text += key;
      text += '/';
      text += value;
    }
    text += ')';
  }
  config.user_agent = std::move(text);
}

}  // namespace orv_kiv_sdk::config
