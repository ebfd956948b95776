/*
 * Walks the stream's parts with try-locks, the part's state lock before its data lock, and sums
 * what each reachable part stores locally.
 */
#include "kivnativeclient_core/random_write_stream/holdings.h"

#include "kivnativeclient_core/random_write_stream/parts.h"

namespace kivnativeclient_core::random_write_stream {

LocalHoldings local_holdings(RandomWriteStream& stream) {
  LocalHoldings held;
  for (const auto& part : all_parts(stream)) {
    auto state = part->state_lock.try_read();
    if (!state || !part->status) continue;
    const auto& data = part->status->data;
    auto guard = data->lock.try_read();
    if (!guard || !data->local) continue;
    ++held.parts;
    // Capacity counts, not the bytes written, because the whole allocation stays held however
    // little is used.
    if (const auto* memory = std::get_if<MemoryData>(&*data->local))
      held.memory_bytes += memory->buffer.capacity();
    else
      held.file_bytes += static_cast<std::uint64_t>(std::get<FileData>(*data->local).reserved);
  }
  return held;
}

}  // namespace kivnativeclient_core::random_write_stream
