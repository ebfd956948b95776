// The race of one operation of a larger job (a folder rename, an upload)
// against the job's cancellation notice: whichever completes first decides,
// and the loser is dropped where it stands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <random>
#include <utility>
#include <variant>

#include "orv_kiv_sdk/error.h"
#include "platform/async/notify.h"

namespace kivnativeclient_core {

namespace race_detail {
inline bool coin() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return (random() & 1) != 0;
}
}  // namespace race_detail

// The operation's result, or nullopt when `cancel` was notified first. The
// registration must exist before the race starts so no notice is missed; the
// order in which the two are looked at is chosen at random.
template <class R>
boost::asio::awaitable<std::optional<R>> operation_or_cancel_select(
    boost::asio::awaitable<R> operation, platform::async::Notified cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (race_detail::coin()) {
    auto raced = co_await (cancel.wait() || std::move(operation));
    if (raced.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(raced));
  }
  auto raced = co_await (std::move(operation) || cancel.wait());
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace kivnativeclient_core
