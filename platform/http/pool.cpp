#include "platform/http/pool.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <map>
#include <mutex>
#include <vector>

namespace platform::http::detail {

namespace asio = boost::asio;

namespace {

using Connections = std::vector<std::unique_ptr<Connection>>;

// The idle connections of one io_context, per client and per key. The mutex
// guards the lists only (a context run by several threads still hands each
// connection to one task at a time); connections leave the lock before they
// are destroyed, on the calling thread, which runs this context.
class ContextPool final : public asio::detail::execution_context_service_base<ContextPool> {
 public:
  explicit ContextPool(asio::execution_context& context)
      : execution_context_service_base(context) {}

  std::unique_ptr<Connection> take(const PoolOwner& owner, const PoolKey& key) {
    Connections dropped;
    std::unique_ptr<Connection> found;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    auto* lists = find(owner, dropped);
    if (!lists) return nullptr;
    auto it = lists->find(key);
    if (it == lists->end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto conn = std::move(list.back());
      list.pop_back();
      if (now - conn->idle_since <= owner->idle_timeout && conn->looks_alive()) {
        found = std::move(conn);
        break;
      }
      dropped.push_back(std::move(conn));
    }
    // The oldest entries sit at the front; drop those past their idle time.
    std::size_t stale = 0;
    while (stale < list.size() && now - list[stale]->idle_since > owner->idle_timeout) ++stale;
    for (std::size_t i = 0; i < stale; ++i) dropped.push_back(std::move(list[i]));
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(stale));
    if (found) found->reused = true;
    return found;
  }

  void put(const PoolOwner& owner, std::unique_ptr<Connection> conn) {
    Connections dropped;
    std::lock_guard lock(mutex_);
    // Handed back while the context shuts down: closed here, on its own thread.
    if (shut_down_) {
      dropped.push_back(std::move(conn));
      return;
    }
    auto* lists = find(owner, dropped);
    if (!lists) lists = &pools_.emplace_back(Pool{owner, {}}).idle;
    auto& list = (*lists)[conn->key];
    if (list.size() >= owner->max_idle) {
      if (list.empty()) {
        dropped.push_back(std::move(conn));
        return;
      }
      dropped.push_back(std::move(list.front()));
      list.erase(list.begin());
    }
    conn->idle_since = Clock::now();
    list.push_back(std::move(conn));
  }

  std::size_t count(const PoolOwner& owner) {
    Connections dropped;
    std::lock_guard lock(mutex_);
    const auto* lists = find(owner, dropped);
    std::size_t n = 0;
    if (lists)
      for (const auto& [key, list] : *lists) n += list.size();
    return n;
  }

  // Runs on the thread that shuts the context down, before its services go (and
  // perhaps again: asio may shut a context down in steps).
  void shutdown() override {
    std::vector<Pool> gone;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      gone.swap(pools_);
    }
  }

 private:
  struct Pool {
    std::weak_ptr<const PoolSettings> owner;
    std::map<PoolKey, Connections> idle;
  };

  // The lists of `owner`; the pools of clients that are gone move to `dropped`.
  // Compared by control block, which an expired weak reference still holds, so
  // a new client can never be taken for a gone one.
  std::map<PoolKey, Connections>* find(const PoolOwner& owner, Connections& dropped) {
    std::map<PoolKey, Connections>* mine = nullptr;
    for (auto it = pools_.begin(); it != pools_.end();) {
      if (it->owner.expired()) {
        for (auto& [key, list] : it->idle)
          for (auto& conn : list) dropped.push_back(std::move(conn));
        it = pools_.erase(it);
        continue;
      }
      if (!it->owner.owner_before(owner) && !owner.owner_before(it->owner)) mine = &it->idle;
      ++it;
    }
    return mine;
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::vector<Pool> pools_;
};

ContextPool& pool_of(const asio::any_io_executor& executor) {
  return asio::use_service<ContextPool>(asio::query(executor, asio::execution::context));
}

}  // namespace

std::unique_ptr<Connection> checkout(const asio::any_io_executor& executor, const PoolOwner& owner,
                                     const PoolKey& key) {
  return pool_of(executor).take(owner, key);
}

void checkin(const PoolOwner& owner, std::unique_ptr<Connection> conn) {
  // The context of its own stream, whichever task hands it back.
  auto& pool = pool_of(conn->stream->get_executor());
  pool.put(owner, std::move(conn));
}

std::size_t idle_count(const asio::any_io_executor& executor, const PoolOwner& owner) {
  return pool_of(executor).count(owner);
}

}  // namespace platform::http::detail
