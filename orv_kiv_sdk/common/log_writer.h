// The non-blocking writer in front of one log file: records go through a bounded
// queue to a writer thread of their own; a full queue drops the record, so a
// caller never waits for the disk. The guard flushes and stops the thread.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace orv_kiv_sdk::common {

inline constexpr std::size_t kLogQueueCapacity = 128000;

// Where the writer thread puts records; only that thread calls it.
class RecordOutput {
 public:
  virtual ~RecordOutput() = default;
  virtual void write_record(std::string_view record) = 0;
};

namespace detail {
struct WriterState;
}

// The caller's side of a writer: cheap to copy, never blocks.
class NonBlockingWriter {
 public:
  explicit NonBlockingWriter(std::shared_ptr<detail::WriterState> state)
      : state_(std::move(state)) {}
  // Queues the record; false when it was dropped (queue full or writer stopped).
  bool try_write(std::string record) const;

 private:
  std::shared_ptr<detail::WriterState> state_;
};

// Owns the writer thread. Dropping it queues a stop request behind the waiting
// records (up to 100 ms to place it) and waits up to 1 s for the thread to end.
class WriterGuard {
 public:
  WriterGuard(std::shared_ptr<detail::WriterState> state, std::thread thread);
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard();

 private:
  void stop();

  std::shared_ptr<detail::WriterState> state_;
  std::thread thread_;
};

struct StartedWriter {
  NonBlockingWriter writer;
  WriterGuard guard;
};

// Starts the writer thread; fails with a text when the thread cannot be started.
std::expected<StartedWriter, std::string> start_writer(std::unique_ptr<RecordOutput> output,
                                                       std::size_t capacity = kLogQueueCapacity);

}  // namespace orv_kiv_sdk::common
