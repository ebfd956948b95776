/*
 * A mutex-guarded queue between the task that reads and the thread that waits for its chunks.
 * Notifying happens after the lock is dropped, so the woken thread does not block on it at once.
 */
#include "kivnativeclient_core/read_stream/chunk_handoff.h"

namespace kivnativeclient_core::read_stream {

void ChunkHandoff::push(Chunk chunk) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    chunks_.push_back(std::move(chunk));
  }
  ready_.notify_one();
}

void ChunkHandoff::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ready_.notify_one();
}

std::optional<Chunk> ChunkHandoff::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return ended_ || !chunks_.empty(); });
  // Empty after the wait means ended; chunks queued before end() are still handed out first.
  if (chunks_.empty()) return std::nullopt;
  Chunk chunk = std::move(chunks_.front());
  chunks_.pop_front();
  return chunk;
}

}  // namespace kivnativeclient_core::read_stream
