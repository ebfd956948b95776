// A pooled client connection and the timer that closes it when a time-out
// runs out. Internal to platform/http.
#pragma once

#include "platform/http/body_buffer.h"
#include "platform/http/http1_reader.h"
#include "platform/http/stream.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <compare>
#include <memory>
#include <optional>
#include <string>

namespace platform::http::detail {

using Clock = std::chrono::steady_clock;

// Where a connection leads. Pools are kept per io_context (see pool.h), so the
// key needs no context of its own.
struct PoolKey {
  bool https = false;
  std::string host;
  std::uint16_t port = 0;
  auto operator<=>(const PoolKey&) const = default;
};

// Closes a socket when the armed instant passes, which aborts whatever
// operation is pending on it. Re-arming or disarming voids an earlier expiry.
class Deadline {
 public:
  explicit Deadline(const boost::asio::any_io_executor& executor);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(std::optional<Clock::time_point> at, boost::asio::ip::tcp::socket* socket);
  void disarm();
  bool expired() const;

 private:
  struct State {
    boost::asio::ip::tcp::socket* socket = nullptr;
    std::uint64_t generation = 0;
    bool expired = false;
  };
  struct Fire {
    std::shared_ptr<State> state;
    std::uint64_t generation;
    void operator()(const boost::system::error_code& ec) const;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

struct Connection {
  // `body_buffers` is the client's free list of body buffers (a fresh one by default).
  Connection(PoolKey key, std::unique_ptr<AnyStream> stream, BodyBuffers body_buffers = {})
      : key(std::move(key)),
        stream(std::move(stream)),
        reader(Http1Reader::Side::Client),
        body_buffers(std::move(body_buffers)),
        deadline(this->stream->get_executor()) {}

  PoolKey key;
  std::unique_ptr<AnyStream> stream;
  Http1Reader reader;
  BodyBuffers body_buffers;
  Deadline deadline;
  Clock::time_point idle_since{};
  bool reused = false;
  bool forward_proxy = false;  // plain http through a proxy: absolute-form targets

  // False when the peer closed the idle connection or sent bytes unasked.
  bool looks_alive();
};

}  // namespace platform::http::detail
