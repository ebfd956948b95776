// Races one wait of a fetch against the stream's cancellation notice; the
// branch looked at first is drawn at random each time, so neither starves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "kivnativeclient_core/kiv_client/race.h"
#include "platform/async/notify.h"

namespace kivnativeclient_core::read_stream {

// The operation's value, or none when `cancel` fired first (the operation is
// then dropped unfinished).
template <class T>
boost::asio::awaitable<std::optional<T>> or_cancelled(boost::asio::awaitable<T> operation,
                                                      platform::async::Notified cancel) {
  return operation_or_cancel_select(std::move(operation), std::move(cancel));
}

// True when `first` fired, false when `second` did.
boost::asio::awaitable<bool> first_fired(platform::async::Notified first,
                                         platform::async::Notified second);

}  // namespace kivnativeclient_core::read_stream
