// The file-space emulator's request handling: the file, folder, multipart and
// space requests, the token endpoint, fault scripts, the journal and the
// control API (loopback peers only).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "emulator/faults.h"
#include "emulator/journal.h"
#include "emulator/pel/store.h"
#include "emulator/pel/verify.h"
#include "platform/http/server.h"

namespace pel_emulator {

struct ServiceConfig {
  std::string access_key = "pel-access-key";
  std::string secret_key = "pel-secret-key";
  std::string region = "cn-beijing";
  bool require_auth = true;
  std::chrono::seconds allowed_skew{900};
  std::string access_token;  // a token the service starts with
  std::string refresh_token = "rt-initial";
  std::uint64_t token_lifetime = 3600;
};

class Service {
 public:
  explicit Service(ServiceConfig config);

  boost::asio::awaitable<platform::http::ServerResponse> handle(platform::http::ServerRequest& request);

  emulator::FaultScript& faults() { return faults_; }
  emulator::Journal& journal() { return journal_; }
  TokenBook& tokens() { return tokens_; }
  void set_clock_offset(std::chrono::seconds offset) { clock_offset_ = offset.count(); }

 private:
  struct Call;
  boost::asio::awaitable<platform::http::ServerResponse> control(platform::http::ServerRequest& request,
                                                                 std::string body);
  platform::http::ServerResponse token(std::string_view body);
  platform::http::ServerResponse dispatch(Call& call, std::string& body);
  std::string authenticate(const platform::http::ServerRequest& request);

  ServiceConfig config_;
  Store store_;
  TokenBook tokens_;
  emulator::FaultScript faults_;
  emulator::Journal journal_;
  std::atomic<std::int64_t> clock_offset_{0};
};

}  // namespace pel_emulator
