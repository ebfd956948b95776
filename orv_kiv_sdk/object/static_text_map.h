// A read-only map from static texts to static texts, built on first use from a
// constant list of pairs and never torn down, so lookups from threads that run
// while the process exits stay valid. Sets use empty values.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orv_kiv_sdk::object {

using TextPair = std::pair<std::string_view, std::string_view>;
using TextMap = std::unordered_map<std::string_view, std::string_view>;

// A map sized for all pairs, filled in list order (a later pair replaces an
// earlier one with the same key).
TextMap build_text_map(std::span<const TextPair> pairs);

class StaticTextMap {
 public:
  constexpr explicit StaticTextMap(std::span<const TextPair> pairs) : pairs_(pairs) {}
  StaticTextMap(const StaticTextMap&) = delete;
  StaticTextMap& operator=(const StaticTextMap&) = delete;

  // Exact, case-sensitive lookup of the whole key.
  std::optional<std::string_view> find(std::string_view key) const;
  bool contains(std::string_view key) const { return map().contains(key); }
  std::size_t size() const { return map().size(); }
  // The pairs in the order the table lists them.
  std::span<const TextPair> pairs() const { return pairs_; }

 private:
  const TextMap& map() const;

  std::span<const TextPair> pairs_;
  mutable std::once_flag once_;
  alignas(TextMap) mutable unsigned char storage_[sizeof(TextMap)] = {};
};

}  // namespace orv_kiv_sdk::object
