#include "kivnativeclient_core/random_write_stream_context/context.h"

namespace kivnativeclient_core::random_write_stream_context {

boost::asio::awaitable<void> RandomWriteStreamContext::close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) co_return;
  cancel_.cancel();
  std::optional<platform::async::JoinHandle<void>> flush;
  {
    std::lock_guard lock(flush_task_mutex_);
    flush = std::exchange(flush_task_, std::nullopt);
  }
  if (flush) (void)co_await flush->join();
  std::optional<platform::async::JoinHandle<void>> recycle;
  {
    std::lock_guard lock(recycle_task_mutex_);
    recycle = std::exchange(recycle_task_, std::nullopt);
  }
  if (recycle) (void)co_await recycle->join();
}

}  // namespace kivnativeclient_core::random_write_stream_context
