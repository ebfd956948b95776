/*
 * Bounds socket operations in time by closing the socket under them, and tests an idle connection
 * before reuse. The timer handler shares State with its Deadline, so one that runs after a re-arm
 * or the destructor finds a changed generation and does nothing.
 */
#include "platform/http/connection.h"

#include <sys/socket.h>
#include <cerrno>

namespace platform::http::detail {

Deadline::Deadline(const boost::asio::any_io_executor& executor)
    : timer_(executor), state_(std::make_shared<State>()) {}

Deadline::~Deadline() {
  state_->socket = nullptr;
  ++state_->generation;
}

void Deadline::arm(std::optional<Clock::time_point> at, boost::asio::ip::tcp::socket* socket) {
  ++state_->generation;
  state_->expired = false;
  if (!at) {
    timer_.cancel();
    return;
  }
  state_->socket = socket;
  timer_.expires_at(*at);
  timer_.async_wait(Fire{state_, state_->generation});
}

void Deadline::disarm() {
  // cancel() cannot recall a handler already queued with success, but the new generation stops it.
  // `expired` keeps its value until the next arm().
  ++state_->generation;
  timer_.cancel();
}

bool Deadline::expired() const { return state_->expired; }

void Deadline::Fire::operator()(const boost::system::error_code& ec) const {
  if (ec || generation != state->generation || state->socket == nullptr) return;
  state->expired = true;
  boost::system::error_code ignored;
  state->socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  state->socket->close(ignored);
}

bool Connection::looks_alive() {
  if (reader.has_buffered_bytes() || !stream->socket().is_open()) return false;
  char byte;
  // Peeks without blocking or consuming: 0 means end of stream, EAGAIN an open, silent socket.
  const ssize_t n = ::recv(stream->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return false;  // closed by the peer, or bytes nobody asked for
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace platform::http::detail
