// The inputs of the two listing requests (files of a space, spaces of an
// instance) and the query pairs they put on the request URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orv_pel_sdk {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct ListFilesInput {
  std::string instance_id;
  std::string space;
  std::optional<std::string> prefix;
  std::optional<std::string> delimiter;
  std::optional<std::string> marker;
  std::optional<std::int32_t> limit;

  // "prefix", "delimiter", "limit", "marker", each only when present.
  QueryPairs query() const;
};

struct ListSpacesInput {
  std::string instance_id;
  std::optional<std::string> marker;
  std::optional<std::string> owner_type;
  std::optional<std::string> owner_id;
  std::optional<std::int32_t> limit;

  // "limit", "marker", "ownerType", "ownerId", each only when present.
  QueryPairs query() const;
};

}  // namespace orv_pel_sdk
