// Copies into memory that is read again only much later (a part buffer waits
// behind many others before it is sent), with stores that bypass the cache:
// the destination is neither read in first nor left to push other data out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivnativeclient_core {

// Copies `count` bytes; the ranges must not overlap. The bytes are in memory
// for every thread once the call returns.
void copy_streaming(std::uint8_t* to, const std::uint8_t* from, std::size_t count);

}  // namespace kivnativeclient_core
