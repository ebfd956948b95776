#include "platform/http/name_query_pool.h"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/async/oneshot.h"

namespace platform::http {
namespace asio = boost::asio;
using Sender = async::oneshot::Sender<NameAnswer>;

NameAnswer system_name_query(const std::string& host) {
  // The blocking form runs nothing on the context; it only needs one.
  asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, "0", asio::ip::tcp::resolver::numeric_service, ec);
  if (ec) {
    return std::unexpected(Error{kind_of(ec, ErrorKind::Resolve),
                                 fmt::format("failed to resolve {}: {}", host, os_error_text(ec))});
  }
  std::vector<asio::ip::address> out;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (std::ranges::find(out, address) == out.end()) out.push_back(address);
  }
  if (out.empty()) {
    return std::unexpected(Error{ErrorKind::Resolve, fmt::format("no address for {}", host)});
  }
  return out;
}

// Shared by the pool and its threads, so that a thread still in a query when
// the pool goes finds it whole.
struct NameQueryPool::State {
  State(NameQuery q, std::size_t max, std::chrono::milliseconds linger)
      : query(std::move(q)), max_threads(std::max<std::size_t>(max, 1)), idle_linger(linger) {}
  const NameQuery query;
  const std::size_t max_threads;
  const std::chrono::milliseconds idle_linger;
  std::mutex mutex;
  std::condition_variable wake;
  bool closed = false;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::deque<std::string> queued;
  // The callers waiting for each name that is queued or being queried.
  std::map<std::string, std::vector<Sender>, std::less<>> waiting;
};

namespace {

NameAnswer failed(const std::string& host, std::string_view why) {
  return std::unexpected(
      Error{ErrorKind::Resolve, fmt::format("failed to resolve {}: {}", host, why)});
}

void answer_all(std::vector<Sender>& senders, const NameAnswer& answer) {
  // A caller that gave up has dropped its receiver: the send hands the value back.
  for (auto& sender : senders) (void)sender.send(answer);
}

NameAnswer run_query(const NameQuery& query, const std::string& host) {
  try {
    return query(host);
  } catch (const std::exception& e) {
    return failed(host, e.what());
  } catch (...) {
    return failed(host, "the query failed");
  }
}

}  // namespace

NameQueryPool::NameQueryPool(NameQuery query, std::size_t max_threads,
                             std::chrono::milliseconds idle_linger)
    : state_(std::make_shared<State>(std::move(query), max_threads, idle_linger)) {}

NameQueryPool::~NameQueryPool() {
  std::vector<std::pair<std::string, std::vector<Sender>>> unserved;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& host : state_->queued) {
      auto entry = state_->waiting.extract(host);
      unserved.emplace_back(std::move(entry.key()), std::move(entry.mapped()));
    }
    state_->queued.clear();
  }
  state_->wake.notify_all();
  for (auto& [host, senders] : unserved)
    answer_all(senders, failed(host, "name queries have stopped"));
}

NameQueryPool& NameQueryPool::process() {
  alignas(NameQueryPool) static unsigned char storage[sizeof(NameQueryPool)];
  static NameQueryPool* const pool =
      std::construct_at(reinterpret_cast<NameQueryPool*>(storage), NameQuery(system_name_query));
  return *pool;
}

// Not a coroutine: the state is taken when the operation is made.
asio::awaitable<NameAnswer> NameQueryPool::resolve(std::string host) {
  return resolve_in(state_, std::move(host));
}

asio::awaitable<NameAnswer> NameQueryPool::resolve_in(std::shared_ptr<State> state,
                                                      std::string host) {
  auto channel = async::oneshot::channel<NameAnswer>();
  std::optional<NameAnswer> refused;
  {
    std::unique_lock lock(state->mutex);
    if (state->closed) {
      refused = failed(host, "name queries have stopped");
    } else {
      auto [entry, fresh] = state->waiting.try_emplace(host);
      std::erase_if(entry->second, [](const Sender& sender) { return sender.is_closed(); });
      entry->second.push_back(std::move(channel.sender));
      if (fresh) {
        state->queued.push_back(host);
        if (state->idle < state->queued.size() && state->threads < state->max_threads) {
          try {
            std::thread(serve, state).detach();
            ++state->threads;
          } catch (const std::system_error& e) {
            // Without any thread nobody would ever take the name.
            if (state->threads == 0) {
              state->queued.pop_back();
              state->waiting.erase(entry);
              refused = failed(host, e.what());
            }
          }
        }
        state->wake.notify_one();
      }
    }
  }
  if (refused) co_return std::move(*refused);
  auto answer = co_await channel.receiver.recv();
  if (!answer) {
    co_return std::unexpected(
        Error{ErrorKind::Cancelled, fmt::format("resolving {} was cancelled", host)});
  }
  co_return std::move(*answer);
}

void NameQueryPool::serve(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    // Decided under the lock: a name queued meanwhile is seen here, or it found
    // this thread gone from the idle count and started another.
    const bool woken = state->wake.wait_for(
        lock, state->idle_linger, [&state] { return state->closed || !state->queued.empty(); });
    --state->idle;
    if (!woken || state->queued.empty()) break;
    const std::string host = std::move(state->queued.front());
    state->queued.pop_front();
    auto entry = state->waiting.find(host);
    // Every caller gave up while the name was queued: nobody wants the answer.
    if (std::ranges::all_of(entry->second,
                            [](const Sender& sender) { return sender.is_closed(); })) {
      state->waiting.erase(entry);
      continue;
    }
    lock.unlock();
    const NameAnswer answer = run_query(state->query, host);
    lock.lock();
    auto senders = std::move(state->waiting.extract(host).mapped());
    lock.unlock();
    answer_all(senders, answer);
    lock.lock();
  }
  --state->threads;
}

}  // namespace platform::http
