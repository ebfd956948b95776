// Reading a request's target and Host: the object key from the raw path, the
// decoded query parameters, and the bucket from a virtual-host name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emulator {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct Target {
  std::string raw_path;  // as received, "/" included
  std::string key;       // the path after its first "/", percent-decoded
  QueryPairs query;      // names and values percent-decoded, in arrival order

  bool has(std::string_view name) const;
  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
};

// The pairs of a query text (after "?"), decoded; with `plus_is_blank` a "+"
// stands for a blank first (form encoding).
QueryPairs parse_query(std::string_view query, bool plus_is_blank = false);

// Fails (nullopt) on a target that is not an origin-form path.
std::optional<Target> parse_target(std::string_view target);

// "bucket.<domain>[:port]" gives "bucket"; the domain itself, an IP literal or
// any other name gives the empty text (a request to the service itself).
std::string bucket_from_host(std::string_view host, std::string_view domain);

}  // namespace emulator
