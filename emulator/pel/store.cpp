/*
 * Keeps spaces in one map keyed by instance and space name, and hands out pointers and references
 * into that map rather than copies.
 */
#include "emulator/pel/store.h"

#include <fmt/format.h>

#include "platform/time/clock.h"

namespace pel_emulator {

Space& Store::space(const std::string& instance, const std::string& space) {
  auto [it, inserted] = spaces_.try_emplace({instance, space});
  if (inserted) it->second.created_at = platform::time::now_unix_ms();
  return it->second;
}

Space* Store::find_space(const std::string& instance, const std::string& space) {
  auto it = spaces_.find({instance, space});
  return it == spaces_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, Space*>> Store::spaces_of(const std::string& instance) {
  std::vector<std::pair<std::string, Space*>> out;
  for (auto& [key, space] : spaces_) {
    if (key.first == instance) out.emplace_back(key.second, &space);
  }
  return out;
}

std::string Store::next_id(std::string_view prefix) {
  // Pads to at least eight digits: the first id for prefix "v" is "v00000001". The counter is
  // shared by every prefix.
  return fmt::format("{}{:08}", prefix, next_.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace pel_emulator
