/*
 * Runs real serving loops on loopback and calls them over blocking sockets, one connection at a
 * time. Each test starts a loop with its own handler, takes the port the loop reports, and judges
 * the raw answer text from request_on_new_connection; the first test also counts requests by
 * thread id.
 */
#include "emulator/serving.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace emulator {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One request on a connection of its own, answered and closed.
std::string request_on_new_connection(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // The read has no length to stop at, so it ends with an error, normally end of file once the
  // server closes; ec takes it in place of an exception. Without "Connection: close" in the
  // request it could keep waiting.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST(ServingLoop, ConnectionsAreDealtToTheThreadsInTurn) {
  // The kernel's spreading over several listeners can put most connections on
  // one thread; dealt in turn, each thread serves the same number.
  std::mutex mutex;
  // The handler holds references to both objects, so they are declared before the loop and outlive
  // it.
  std::map<std::thread::id, int> served;
  auto loop = ServingLoop::start(
      ServingOptions{.threads = 4},
      [&](platform::http::ServerRequest&) -> asio::awaitable<platform::http::ServerResponse> {
        {
          std::lock_guard lock(mutex);
          ++served[std::this_thread::get_id()];
        }
        co_return platform::http::ServerResponse{.status = 200, .body = "ok"};
      });
  ASSERT_TRUE(loop) << loop.error();
  for (int i = 0; i < 12; ++i)
    EXPECT_NE(request_on_new_connection((*loop)->port()).find("200 OK"), std::string::npos) << i;
  (*loop)->stop();
  // Twelve connections over four threads make three each; a thread left out would have no entry
  // and shrink the map.
  ASSERT_EQ(served.size(), 4u);
  for (const auto& [thread, count] : served) EXPECT_EQ(count, 3);
}

TEST(ServingLoop, OneThreadServesOnItsOwnListener) {
  auto loop = ServingLoop::start(
      ServingOptions{},
      [](platform::http::ServerRequest&) -> asio::awaitable<platform::http::ServerResponse> {
        co_return platform::http::ServerResponse{.status = 204};
      });
  ASSERT_TRUE(loop) << loop.error();
  EXPECT_NE(request_on_new_connection((*loop)->port()).find("204"), std::string::npos);
}

}  // namespace
}  // namespace emulator
