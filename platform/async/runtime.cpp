#include "platform/async/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async/detail/shard_context.h"
#include "platform/async/detail/wait_node.h"
#include "platform/log/log.h"

namespace platform::async {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "platform::async";
constexpr std::size_t kBlockingRole = static_cast<std::size_t>(-1);
}  // namespace

namespace detail {

class RuntimeCore;

// Which runtime thread this is, if any.
struct ThreadRole {
  const RuntimeCore* core = nullptr;
  std::size_t shard = 0;  // kBlockingRole on the blocking pool
};
thread_local ThreadRole t_role;

class RuntimeCore {
 public:
  explicit RuntimeCore(RuntimeOptions options) : name_(std::move(options.thread_name)) {
    std::size_t n = options.worker_threads;
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 16;
    for (std::size_t i = 0; i < n; ++i) {
      shards_.push_back(std::make_unique<ShardContext>(1));
      guards_.emplace_back(shards_.back()->get_executor());
    }
    blocking_ = std::make_unique<ShardContext>(static_cast<int>(n));
    blocking_guard_.emplace(blocking_->get_executor());
    try {
      for (std::size_t i = 0; i < n; ++i)
        threads_.emplace_back([this, i] { run(*shards_[i], i, name_ + "-" + std::to_string(i)); });
      for (std::size_t i = 0; i < n; ++i)
        threads_.emplace_back([this] { run(*blocking_, kBlockingRole, name_ + "-blk"); });
    } catch (...) {
      // A thread the system cannot start: stop and join the ones already
      // running, so the failure reaches the caller instead of ending the process.
      teardown();
      throw;
    }
  }

  ~RuntimeCore() {
    teardown();
    // Whatever reached the contexts since (an abort, a late post) goes too,
    // before the contexts themselves.
    end_pending_work();
  }

  std::size_t size() const { return shards_.size(); }
  asio::io_context::executor_type executor(std::size_t shard) const {
    return shards_[shard % shards_.size()]->get_executor();
  }
  asio::any_io_executor blocking_executor() const { return blocking_->get_executor(); }
  std::size_t next_shard() { return next_.fetch_add(1, std::memory_order_relaxed) % size(); }
  bool owns_thread() const { return t_role.core == this; }
  std::optional<std::size_t> current_shard() const {
    if (t_role.core != this || t_role.shard == kBlockingRole) return std::nullopt;
    return t_role.shard;
  }
  bool stopped() const { return stopped_.load(); }

  // Lock-free, so that a task may call it while another thread tears down.
  void request_stop() {
    if (stopped_.exchange(true)) return;
    for (auto& guard : guards_) guard.reset();
    blocking_guard_.reset();
    for (auto& shard : shards_) shard->stop();
    blocking_->stop();
  }

  // Stops and joins the threads, closes the shards' gates (later wake-ups and
  // spawns are refused), then ends every task still pending, so that its joiners
  // see JoinError cancelled. Never runs on a runtime thread; the joined threads
  // never take teardown_mutex_.
  void teardown() {
    request_stop();
    std::lock_guard lock(teardown_mutex_);
    if (torn_down_) return;
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    for_each_context([](ShardContext& context) { context.gate()->close(); });
    end_pending_work();
    torn_down_ = true;
  }

 private:
  template <class F>
  void for_each_context(F f) {
    for (auto& shard : shards_) f(*shard);
    f(*blocking_);
  }

  // Destroys what the stopped contexts hold: the waits suspended on primitives
  // (abandoned: what they were granted goes back) and the queued handlers, among
  // them resumptions that never ran; either way the tasks' frames go. Ending one
  // can end or queue more (a released permit wakes a waiter on another shard, a
  // destroyed frame posts its unwinding), so passes repeat until several in a
  // row find no wait. Runs on the tearing-down thread only.
  void end_pending_work() {
    constexpr int kQuietPasses = 3;
    constexpr int kMaxPasses = 1000;
    int quiet = 0;
    for (int pass = 0; quiet < kQuietPasses; ++pass) {
      if (pass == kMaxPasses) {
        platform::log::error(kTarget, "runtime teardown: tasks still ending after {} passes",
                             kMaxPasses);
        return;
      }
      std::size_t ended = 0;
      for_each_context([&ended](ShardContext& context) {
        for (auto& node : context.gate()->take_tracked()) {
          detail::abandon(node);
          ++ended;
        }
      });
      for_each_context([](ShardContext& context) { context.shutdown(); });
      quiet = ended == 0 ? quiet + 1 : 0;
    }
  }

  void run(ShardContext& context, std::size_t shard, std::string name) {
    t_role = ThreadRole{this, shard};
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    for (;;) {
      try {
        context.run_here();
        return;
      } catch (const std::exception& e) {
        platform::log::error(kTarget, "a runtime handler threw: {}", e.what());
      } catch (...) {
        platform::log::error(kTarget, "a runtime handler threw an unknown exception");
      }
    }
  }

  std::string name_;
  std::vector<std::unique_ptr<ShardContext>> shards_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::unique_ptr<ShardContext> blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_guard_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::mutex teardown_mutex_;
  bool torn_down_ = false;
};

bool on_worker_thread() { return t_role.core && t_role.shard != kBlockingRole; }

void report_blocking_misuse(const char* what) { platform::log::error(kTarget, "{}", what); }

std::optional<asio::any_io_executor> current_spawn_executor() {
  if (t_role.core && t_role.shard != kBlockingRole) return t_role.core->executor(t_role.shard);
  platform::log::error(kTarget, "spawn called outside a runtime worker");
  return std::nullopt;
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options)
    : core_(std::make_shared<detail::RuntimeCore>(std::move(options))) {}

Runtime::~Runtime() {
  if (!core_) return;
  if (core_->owns_thread()) {
    // The last release happened on one of our threads: joining them here would
    // deadlock, so the teardown moves to a thread outside the pool.
    core_->request_stop();
    std::thread([core = std::move(core_)]() mutable { core.reset(); }).detach();
    return;
  }
  // Joins the workers while core_ is still whole: a task may call shutdown() on
  // this runtime until then.
  core_->teardown();
  core_.reset();
}

std::size_t Runtime::worker_count() const { return core_->size(); }

asio::io_context::executor_type Runtime::executor(std::size_t shard) const {
  return core_->executor(shard);
}

asio::any_io_executor Runtime::blocking_executor() const { return core_->blocking_executor(); }

std::size_t Runtime::next_shard() { return core_->next_shard(); }

std::size_t Runtime::caller_shard() const {
  // Thread ids are addresses with their low bits alike: mix them (the
  // splitmix64 finaliser) before taking the remainder.
  thread_local const std::uint64_t mixed = [] {
    std::uint64_t z = std::hash<std::thread::id>{}(std::this_thread::get_id());
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }();
  return static_cast<std::size_t>(mixed % core_->size());
}

std::optional<std::size_t> Runtime::current_shard() const { return core_->current_shard(); }

bool Runtime::is_runtime_thread() const { return core_->owns_thread(); }

bool Runtime::on_any_runtime_thread() { return detail::t_role.core != nullptr; }

bool Runtime::is_shut_down() const { return core_->stopped(); }

void Runtime::shutdown() {
  if (core_->owns_thread()) {
    core_->request_stop();
    return;
  }
  core_->teardown();
}

asio::any_io_executor Runtime::spawn_executor() {
  if (auto shard = core_->current_shard()) return core_->executor(*shard);
  return core_->executor(core_->next_shard());
}

void Runtime::report_block_on_misuse() {
  detail::report_blocking_misuse("block_on called on a runtime thread");
}

void Runtime::rethrow_join_error(std::exception_ptr exception, const JoinError& error) {
  if (exception) std::rethrow_exception(exception);
  throw std::runtime_error(error.message);
}

}  // namespace platform::async
