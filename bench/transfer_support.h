// Helpers of the end-to-end transfer benchmarks: wall and CPU time, peak
// memory, best rounds and request rates, shell commands for the command-line
// baselines (curl, wrk) and a work folder in memory.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "platform/async/runtime.h"
#include "platform/bytes/byte_stream.h"
#include "platform/http/testing_pki.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A "kB" field of /proc/self/status ("VmRSS", "VmHWM"); 0 when it is missing.
inline long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

inline long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Runs a shell command; its standard output, or nothing when it failed.
inline std::optional<std::string> shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  if (::pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

inline double timed_shell(const std::string& command) {
  const auto start = Clock::now();
  if (!shell(command)) fmt::print("command failed: {}\n", command);
  return seconds_since(start);
}

// Reads a body to its end; its size, or the body's error.
inline boost::asio::awaitable<std::expected<std::uint64_t, std::string>> drained_size(
    platform::bytes::ByteStream& body) {
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return total;
    total += (*chunk)->size();
  }
}

// The fastest of several rounds, with the CPU time it took.
struct Best {
  double seconds = 1e300;
  double cpu = 0;
  void take(double s, double c) {
    if (s < seconds) {
      seconds = s;
      cpu = c;
    }
  }
};

struct Rate {
  double per_second = 0;
  double cpu_us_per_request = 0;  // this process's CPU time
};

inline Rate faster(Rate a, Rate b) { return a.per_second >= b.per_second ? a : b; }

// Joins request loops started at `start` (each answers its count of requests,
// or its first error) into one rate; `cpu0` is cpu_seconds() at the start.
inline Rate joined_rate(
    std::vector<platform::async::JoinHandle<std::expected<std::uint64_t, std::string>>>& tasks,
    Clock::time_point start, double cpu0) {
  std::uint64_t total = 0;
  for (auto& task : tasks) {
    auto result = task.join_blocking();
    if (!result || !*result) {
      fmt::print("request task failed: {}\n", result ? result->error() : result.error().message);
      continue;
    }
    total += **result;
  }
  const double took = seconds_since(start);
  if (total == 0) return {};
  return {static_cast<double>(total) / took,
          (cpu_seconds() - cpu0) * 1e6 / static_cast<double>(total)};
}

// wrk's HEAD rate on `connections` connections for `seconds`; `host`, when not
// empty, is sent as the Host header.
inline double wrk_head_rate(const std::string& url, const std::string& host, const std::string& dir,
                            std::size_t threads, int connections, int seconds) {
  std::string script = "wrk.method = \"HEAD\"\n";
  if (!host.empty()) script += fmt::format("wrk.headers[\"Host\"] = \"{}\"\n", host);
  platform::http::testing::write_file(dir + "/head.lua", script);
  const auto out = shell(fmt::format("wrk -t {} -c {} -d {}s -s {}/head.lua {}", threads,
                                     connections, seconds, dir, url));
  if (!out) return 0;
  const auto at = out->find("Requests/sec:");
  return at == std::string::npos ? 0 : std::atof(out->c_str() + at + 13);
}

// A folder in memory, removed with the object.
struct WorkDir {
  std::filesystem::path path;
  explicit WorkDir(std::string_view name) {
    std::string pattern = fmt::format("/dev/shm/{}-XXXXXX", name);
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~WorkDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace bench
