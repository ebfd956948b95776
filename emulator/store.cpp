/*
 * Builds a text id from a counter: sixteen hex digits of a multiplied copy, then at least eight of
 * the number itself.
 */
#include "emulator/store.h"

#include <fmt/format.h>

namespace emulator {

std::string Store::fmt_id(std::uint64_t n) {
  return fmt::format("{:016x}{:08x}", n * 2654435761u, n);
}

}  // namespace emulator
