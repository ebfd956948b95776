#include "platform/async/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/async/detail/blocking_queue.h"
#include "platform/async/detail/shard_context.h"
#include "platform/async/detail/wait_node.h"
#include "platform/log/log.h"

namespace platform::async {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "platform::async";
constexpr std::size_t kBlockingRole = static_cast<std::size_t>(-1);
// A thread outside the runtime running a block_on task on its own context.
constexpr std::size_t kCallerRole = static_cast<std::size_t>(-2);
// How long a blocking-pool thread out of jobs looks for the next one before it
// sleeps: a task making file calls one after another hands over its next call
// within it, and finds a thread awake.
constexpr std::chrono::microseconds kBlockingLookFor{100};
}  // namespace

namespace detail {

class RuntimeCore;

// Which runtime thread this is, if any.
struct ThreadRole {
  RuntimeCore* core = nullptr;
  std::size_t shard = 0;  // kBlockingRole on the blocking pool, kCallerRole in block_on
};
thread_local ThreadRole t_role;

namespace {

// The runtimes whose teardown the calling thread is running, innermost first:
// each teardown links a node in its own stack frame in front of the outer ones
// and unlinks it as it ends. A frame that one teardown destroys may release a
// runtime whose teardown is further out (runtimes whose pending frames hold each
// other), so a re-entry is looked for along the whole chain.
struct TeardownOnThread {
  const RuntimeCore* core;
  const TeardownOnThread* outer;
};
thread_local const TeardownOnThread* t_tearing_down = nullptr;

bool tearing_down_on_this_thread(const RuntimeCore* core) {
  for (auto* teardown = t_tearing_down; teardown; teardown = teardown->outer)
    if (teardown->core == core) return true;
  return false;
}

// Destroys what stopped contexts hold: the waits suspended on primitives
// (abandoned: what they were granted goes back) and the queued handlers, among
// them resumptions that never ran; either way the tasks' frames go. Ending one
// can end or queue more (a released permit wakes a waiter on another shard, a
// destroyed frame posts its unwinding), so passes repeat until several in a
// row find no wait. Runs on the tearing-down thread only, after the contexts'
// gates closed.
void end_pending_work(const std::vector<ShardContext*>& contexts) {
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
    for (auto* context : contexts) {
      for (auto& node : context->gate()->take_tracked()) {
        detail::abandon(node);
        ++ended;
      }
    }
    for (auto* context : contexts) context->shutdown();
    quiet = ended == 0 ? quiet + 1 : 0;
  }
}

// The context on which a thread outside every runtime runs its block_on tasks,
// so that a blocking call's own I/O never hops to a worker and back. Its
// sockets (pooled connections keyed by this context) are touched by this thread
// only. It is run only inside block_on; between calls it holds nothing that
// needs it to run: idle pooled connections, and wake-ups that arrive late.
class CallerContext {
 public:
  CallerContext() = default;
  CallerContext(const CallerContext&) = delete;
  CallerContext& operator=(const CallerContext&) = delete;
  // At the thread's end: wake-ups from other threads are refused from now on,
  // and what is left goes before the context itself.
  ~CallerContext() {
    context_.gate()->close();
    end_pending_work({&context_});
  }
  ShardContext& get() { return context_; }

 private:
  ShardContext context_{1};
};

ShardContext& caller_context() {
  thread_local CallerContext context;
  return context.get();
}

}  // namespace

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
    // Wakes a pool thread sleeping in the context: an empty handler it returns from.
    auto wake = [context = blocking_.get()] {
      context->gate()->submit([context] { asio::post(context->get_executor(), [] {}); });
    };
    blocking_jobs_ = std::make_unique<BlockingQueue>(std::move(wake), kBlockingLookFor);
    try {
      for (std::size_t i = 0; i < n; ++i)
        threads_.emplace_back([this, i] { run(*shards_[i], i, name_ + "-" + std::to_string(i)); });
      for (std::size_t i = 0; i < n; ++i)
        threads_.emplace_back([this] { serve_blocking(name_ + "-blk"); });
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
    end_pending_work(contexts());
  }

  std::size_t size() const { return shards_.size(); }
  asio::io_context::executor_type executor(std::size_t shard) const {
    return shards_[shard % shards_.size()]->get_executor();
  }
  asio::any_io_executor blocking_executor() const { return blocking_->get_executor(); }
  std::size_t next_shard() { return next_.fetch_add(1, std::memory_order_relaxed) % size(); }
  // The shard where what a thread outside the runtime spawns from its block_on
  // tasks goes: fixed per thread, so that the tasks one call spawns share a shard
  // (and its ordering) as they would when spawned from a worker, while different
  // callers spread over the shards.
  std::size_t home_shard() const {
    // Thread ids are addresses with their low bits alike: mix them (the
    // splitmix64 finaliser) before taking the remainder.
    thread_local const std::uint64_t mixed = [] {
      std::uint64_t z = std::hash<std::thread::id>{}(std::this_thread::get_id());
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return z ^ (z >> 31);
    }();
    return static_cast<std::size_t>(mixed % size());
  }
  bool owns_thread() const { return t_role.core == this; }
  std::optional<std::size_t> current_shard() const {
    if (t_role.core != this || t_role.shard == kBlockingRole || t_role.shard == kCallerRole)
      return std::nullopt;
    return t_role.shard;
  }
  bool stopped() const { return stopped_.load(); }
  // True for the first caller only: one teardown thread is enough.
  bool claim_teardown() { return !teardown_claimed_.exchange(true); }
  bool submit_blocking(BlockingQueue::Job job) { return blocking_jobs_->push(std::move(job)); }

  // Never blocks on a runtime thread, so that a task may call it while another
  // thread tears down.
  void request_stop() {
    // Closed first: once the runtime reads as shut down, no queued blocking
    // job starts any more (closing twice is harmless).
    blocking_jobs_->close();
    if (stopped_.exchange(true)) return;
    for (auto& guard : guards_) guard.reset();
    blocking_guard_.reset();
    for (auto& shard : shards_) shard->stop();
    blocking_->stop();
    // Tasks that callers run on their own contexts end through cancellation:
    // their threads are not ours to stop.
    std::lock_guard lock(drives_mutex_);
    for (const auto& task : drives_) task->abort();
  }

  // Runs `task`, already started on `context`, on the calling thread (outside
  // every runtime) until it ends. The task counts as running on this runtime,
  // as on a worker: it may not block, and it spawns onto the workers.
  void drive(ShardContext& context, const std::shared_ptr<TaskCore>& task) {
    {
      std::lock_guard lock(drives_mutex_);
      drives_.push_back(task);
    }
    // A stop requested before the task was listed found nothing to abort.
    if (stopped()) task->abort();
    const ThreadRole outer = std::exchange(t_role, ThreadRole{this, kCallerRole});
    context.run_until(*task);
    t_role = outer;
    std::lock_guard lock(drives_mutex_);
    std::erase(drives_, task);
  }

  // Stops and joins the threads, closes the shards' gates (later wake-ups and
  // spawns are refused), then ends every task still pending, so that its joiners
  // see JoinError cancelled. Never runs on a runtime thread; the joined threads
  // never take teardown_mutex_. A pending task's frame that the teardown destroys
  // may hold the last reference to the Runtime, directly or through other
  // runtimes torn down in turn on this thread: its destructor then comes back
  // here and returns at once (the teardown under way finishes the work), instead
  // of waiting for the lock this thread holds.
  void teardown() {
    if (tearing_down_on_this_thread(this)) return;
    request_stop();
    std::lock_guard lock(teardown_mutex_);
    if (torn_down_) return;
    const TeardownOnThread on_thread{this, t_tearing_down};
    t_tearing_down = &on_thread;
    struct Restore {
      const TeardownOnThread* outer;
      ~Restore() { t_tearing_down = outer; }
    } restore{on_thread.outer};
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    for_each_context([](ShardContext& context) { context.gate()->close(); });
    // Jobs that never ran answer their joiners cancelled as they go.
    blocking_jobs_->take_all().clear();
    end_pending_work(contexts());
    torn_down_ = true;
  }

 private:
  template <class F>
  void for_each_context(F f) {
    for (auto& shard : shards_) f(*shard);
    f(*blocking_);
  }

  std::vector<ShardContext*> contexts() {
    std::vector<ShardContext*> all;
    for_each_context([&all](ShardContext& context) { all.push_back(&context); });
    return all;
  }

  void run(ShardContext& context, std::size_t shard, std::string name) {
    t_role = ThreadRole{this, shard};
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    context.run_here();
  }

  void serve_blocking(std::string name) {
    t_role = ThreadRole{this, kBlockingRole};
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    blocking_->serve(*blocking_jobs_);
  }

  std::string name_;
  std::vector<std::unique_ptr<ShardContext>> shards_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::unique_ptr<ShardContext> blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_guard_;
  // The jobs of spawn_blocking; the context above serves the executor's own posts.
  std::unique_ptr<BlockingQueue> blocking_jobs_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> teardown_claimed_{false};
  std::mutex teardown_mutex_;
  bool torn_down_ = false;
  std::mutex drives_mutex_;
  std::vector<std::shared_ptr<TaskCore>> drives_;
};

bool on_worker_thread() { return t_role.core && t_role.shard != kBlockingRole; }

void report_blocking_misuse(const char* what) { platform::log::error(kTarget, "{}", what); }

std::optional<asio::any_io_executor> current_spawn_executor() {
  if (t_role.core && t_role.shard == kCallerRole)
    return t_role.core->executor(t_role.core->home_shard());
  if (t_role.core && t_role.shard != kBlockingRole) return t_role.core->executor(t_role.shard);
  platform::log::error(kTarget, "spawn called outside a runtime worker");
  return std::nullopt;
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options)
    : core_(std::make_shared<detail::RuntimeCore>(std::move(options))) {}

namespace {

// Joining the runtime's threads from one of them would deadlock: the teardown
// runs on a new thread outside the pool, which holds the core until it is done
// (and releases it there when it was the last reference). Throws
// std::system_error when no thread can be started.
void tear_down_off_the_pool(std::shared_ptr<detail::RuntimeCore> core) {
  core->request_stop();
  std::thread([core = std::move(core)]() mutable {
    core->teardown();
    core.reset();
  }).detach();
}

}  // namespace

Runtime::~Runtime() {
  if (!core_) return;
  if (core_->owns_thread()) {
    // The last release happened on one of our threads.
    tear_down_off_the_pool(std::move(core_));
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

bool Runtime::submit_blocking(detail::BlockingQueue::Job job) {
  return core_->submit_blocking(std::move(job));
}

std::size_t Runtime::next_shard() { return core_->next_shard(); }

std::size_t Runtime::caller_shard() const { return core_->home_shard(); }

void Runtime::drive(const std::shared_ptr<detail::TaskCore>& task) {
  // The task may release this runtime: the core stays until the drive is over.
  const auto core = core_;
  core->drive(detail::caller_context(), task);
}

asio::any_io_executor Runtime::caller_executor() { return detail::caller_context().get_executor(); }

std::optional<std::size_t> Runtime::current_shard() const { return core_->current_shard(); }

bool Runtime::is_runtime_thread() const { return core_->owns_thread(); }

bool Runtime::on_any_runtime_thread() { return detail::t_role.core != nullptr; }

bool Runtime::is_shut_down() const { return core_->stopped(); }

void Runtime::shutdown() {
  if (!core_->owns_thread()) {
    // The teardown may destroy the frame that holds this Runtime: the core stays
    // until it is done.
    const auto core = core_;
    core->teardown();
    return;
  }
  // Asked from a task or a blocking job: what is pending ends now, not when the
  // runtime is destroyed (a caller joining it may be what holds the runtime).
  if (!core_->claim_teardown()) return;
  try {
    tear_down_off_the_pool(core_);
  } catch (const std::system_error& e) {
    platform::log::error(kTarget, "runtime teardown left to the runtime's release: {}", e.what());
  }
}

asio::any_io_executor Runtime::spawn_executor() {
  if (auto shard = core_->current_shard()) return core_->executor(*shard);
  if (core_->owns_thread() && detail::t_role.shard == kCallerRole)
    return core_->executor(core_->home_shard());
  return core_->executor(core_->next_shard());
}

void Runtime::report_block_on_misuse() {
  detail::report_blocking_misuse("block_on called on a runtime thread");
}

JoinError Runtime::unfinished() {
  return JoinError{JoinError::Kind::failed, "the block_on task stopped without ending"};
}

void Runtime::rethrow_join_error(std::exception_ptr exception, const JoinError& error) {
  if (exception) std::rethrow_exception(exception);
  throw std::runtime_error(error.message);
}

}  // namespace platform::async
