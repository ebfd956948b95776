/*
 * Builds the hash map behind a StaticTextMap on the first lookup and answers later lookups from
 * it.
 */
#include "orv_kiv_sdk/object/static_text_map.h"

#include <new>

namespace orv_kiv_sdk::object {

TextMap build_text_map(std::span<const TextPair> pairs) {
  TextMap map;
  map.reserve(pairs.size());
  for (const auto& [key, value] : pairs) map.insert_or_assign(key, value);
  return map;
}

std::optional<std::string_view> StaticTextMap::find(std::string_view key) const {
  const TextMap& m = map();
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

const TextMap& StaticTextMap::map() const {
  auto* map = reinterpret_cast<TextMap*>(storage_);
  // Threads racing on the first call wait here until one has built the map; if building throws,
  // the next call tries again.
  std::call_once(once_, [this, map] { std::construct_at(map, build_text_map(pairs_)); });
  return *std::launder(map);
}

}  // namespace orv_kiv_sdk::object
