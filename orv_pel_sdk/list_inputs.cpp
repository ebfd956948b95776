/*
 * Builds the query pairs of the listing requests in a fixed order, leaving out absent values. The
 * instance and space names never become pairs.
 */
#include "orv_pel_sdk/list_inputs.h"

namespace orv_pel_sdk {

namespace {

// Presence decides, not content: an empty string that is set still adds a pair with an empty
// value.
void add(QueryPairs& pairs, std::string_view key, const std::optional<std::string>& value) {
  if (value) pairs.emplace_back(std::string(key), *value);
}

void add(QueryPairs& pairs, std::string_view key, const std::optional<std::int32_t>& value) {
  if (value) pairs.emplace_back(std::string(key), std::to_string(*value));
}

}  // namespace

QueryPairs ListFilesInput::query() const {
  QueryPairs pairs;
  add(pairs, "prefix", prefix);
  add(pairs, "delimiter", delimiter);
  add(pairs, "limit", limit);
  add(pairs, "marker", marker);
  return pairs;
}

QueryPairs ListSpacesInput::query() const {
  QueryPairs pairs;
  add(pairs, "limit", limit);
  add(pairs, "marker", marker);
  add(pairs, "ownerType", owner_type);
  add(pairs, "ownerId", owner_id);
  return pairs;
}

}  // namespace orv_pel_sdk
