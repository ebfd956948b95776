// Idle keep-alive connections, owned by the io_context they were made on.
// Internal to platform/http.
//
// Invariant: a connection's socket, timer and TLS state are only ever touched by
// the thread running the io_context that made it. The pool of a context is
// therefore a part of that context (an asio service), never of a client: a task
// on the context checks connections out and in, and the context's own shutdown
// destroys the idle ones, on the thread that shuts it down. A client that goes
// away on another thread touches none of them; its pools are dropped by the
// next exchange on each context, or with the context. So a blocking caller's
// own io_context (one per outside thread) may go at that thread's end while
// clients are released elsewhere, and a runtime shard's context may be torn
// down while a client is released on another thread.
#pragma once

#include "platform/http/connection.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace platform::http::detail {

// What a client asks of the pools. Shared by the client alone: once it is
// gone, the pools see its connections as orphans and drop them.
struct PoolSettings {
  std::size_t max_idle = 0;  // per (scheme, host, port)
  // In the clock's own unit, so that comparing with idle ages converts nothing.
  Clock::duration idle_timeout{0};
};

using PoolOwner = std::shared_ptr<const PoolSettings>;

// Called from a task running on the context behind `executor` (or on the
// connection's own context for checkin).
// A live idle connection of `owner` for `key`, or null; stale ones are dropped.
std::unique_ptr<Connection> checkout(const boost::asio::any_io_executor& executor,
                                     const PoolOwner& owner, const PoolKey& key);
// Keeps `conn` idle on its own context, up to the owner's limit; a context that
// is shutting down closes it at once.
void checkin(const PoolOwner& owner, std::unique_ptr<Connection> conn);
// Idle connections of `owner` on the context behind `executor`.
std::size_t idle_count(const boost::asio::any_io_executor& executor, const PoolOwner& owner);

}  // namespace platform::http::detail
