// Chunks a read passes to its blocked caller while it runs, so that the caller
// copies one chunk out while the read still waits for the next.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "kivnativeclient_core/read_stream/chunk.h"

namespace kivnativeclient_core::read_stream {

class ChunkHandoff {
 public:
  // The read's side; after end() a push drops the chunk.
  void push(Chunk chunk);
  void end();
  // The caller's side: the next chunk in order, waiting for it; none once the
  // read has ended and every chunk was taken.
  std::optional<Chunk> pop();

  // Ends the handoff when it goes, whichever way the read ends (its task
  // destroyed unrun included), so the caller never waits for nobody.
  struct EndGuard {
    std::shared_ptr<ChunkHandoff> handoff;
    ~EndGuard() {
      if (handoff) handoff->end();
    }
    EndGuard(std::shared_ptr<ChunkHandoff> h) : handoff(std::move(h)) {}
    EndGuard(EndGuard&&) = default;
    EndGuard& operator=(EndGuard&&) = delete;
  };

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Chunk> chunks_;
  bool ended_ = false;
};

}  // namespace kivnativeclient_core::read_stream
