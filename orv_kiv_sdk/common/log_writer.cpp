/*
 * Moves records from logging threads to one writer thread through a bounded queue guarded by a
 * mutex. try_write appends, run_writer takes the whole queue at once and writes it without holding
 * the lock, and WriterGuard::stop ends the thread with a stop request behind the last record. The
 * queue state is shared by the thread, the writers and the guard, so it lives until the last of
 * them lets go.
 */
#include "orv_kiv_sdk/common/log_writer.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

namespace orv_kiv_sdk::common {
namespace detail {

struct WriterState {
  explicit WriterState(std::unique_ptr<RecordOutput> out, std::size_t cap)
      : output(std::move(out)), capacity(cap) {}

  std::unique_ptr<RecordOutput> output;
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::condition_variable ended;
  // An empty optional is the stop request, kept in order behind the records.
  std::deque<std::optional<std::string>> queue;
  // No record is accepted any more: a stop request was placed or given up.
  bool closed = false;
  // The stop request could not be placed; the thread ends after its batch.
  bool abandoned = false;
  // Set by the thread as its last change to the state; stop waits for it, since a thread cannot be
  // joined with a time limit.
  bool finished = false;
};

}  // namespace detail

namespace {

void run_writer(std::shared_ptr<detail::WriterState> state) {
  std::deque<std::optional<std::string>> batch;
  bool stop = false;
  while (!stop) {
    {
      std::unique_lock lock(state->mutex);
      state->readable.wait(lock, [&] { return !state->queue.empty() || state->abandoned; });
      // Woken with nothing queued: the stop was abandoned, so no request will come.
      if (state->queue.empty()) break;
      // The swap empties the queue under the lock, so producers are not held up by the writes;
      // records in the batch no longer count towards the capacity.
      batch.swap(state->queue);
    }
    state->writable.notify_all();
    for (auto& record : batch) {
      if (!record) {
        stop = true;
        break;
      }
      state->output->write_record(*record);
    }
    batch.clear();
    if (!stop) {
      std::lock_guard lock(state->mutex);
      // After an abandoned stop, records still in the queue are not written.
      stop = state->abandoned;
    }
  }
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
  }
  state->ended.notify_all();
}

}  // namespace

bool NonBlockingWriter::try_write(std::string record) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->queue.size() >= state_->capacity) return false;
    state_->queue.emplace_back(std::move(record));
  }
  state_->readable.notify_one();
  return true;
}

WriterGuard::WriterGuard(std::shared_ptr<detail::WriterState> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    // Ends the thread owned so far; assigning over a joinable std::thread would terminate the
    // process.
    stop();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WriterGuard::~WriterGuard() { stop(); }

void WriterGuard::stop() {
  // Null after a move or an earlier stop, which makes a further call do nothing.
  if (!state_) return;
  auto state = std::move(state_);
  bool placed = false;
  {
    std::unique_lock lock(state->mutex);
    if (!state->closed) {
      placed = state->writable.wait_for(lock, std::chrono::milliseconds(100),
                                        [&] { return state->queue.size() < state->capacity; });
      // Set under the same lock as the request is queued, so no record can land behind it.
      state->closed = true;
      if (placed) {
        state->queue.emplace_back(std::nullopt);
      } else {
        state->abandoned = true;
      }
    }
  }
  state->readable.notify_one();
  if (!placed) {
    std::printf("Failed to send shutdown signal to logging worker. Error: Timeout\n");
    std::fflush(stdout);
  }
  bool finished = false;
  {
    std::unique_lock lock(state->mutex);
    // The predicate also covers a thread that finished before this wait began.
    finished =
        state->ended.wait_for(lock, std::chrono::seconds(1), [&] { return state->finished; });
  }
  if (!thread_.joinable()) return;
  // A writer stuck on the disk keeps its own reference to the state and ends by itself.
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

std::expected<StartedWriter, std::string> start_writer(std::unique_ptr<RecordOutput> output,
                                                       std::size_t capacity) {
  auto state = std::make_shared<detail::WriterState>(std::move(output), capacity);
  try {
    std::thread thread(run_writer, state);
    return StartedWriter{NonBlockingWriter(state), WriterGuard(state, std::move(thread))};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("failed to start logging worker: ") + e.what());
  }
}

}  // namespace orv_kiv_sdk::common
