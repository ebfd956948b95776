// GET throughput of the HTTP client against curl, from one local nginx.
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/http/testing_pki.h"
#include "platform/http/testing_process.h"
#include "platform/http/testing_run.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <memory>
#include <thread>

namespace asio = boost::asio;
using namespace platform::http;
using Clock = std::chrono::steady_clock;

// Fetches the URL `times` times in sequence and returns the body bytes received. The client and
// the URL are taken by value because the coroutine may run after the caller's expression has
// ended. On an error it prints the reason and returns what it had so far.
asio::awaitable<std::uint64_t> drain(std::shared_ptr<Client> client, std::string url, int times) {
  std::uint64_t total = 0;
  for (int i = 0; i < times; ++i) {
    Request request{"GET", url, {{"Host", "localhost"}}, nullptr};
    auto response = co_await client->execute(std::move(request));
    if (!response) {
      fmt::print("error {}\n", response.error().to_string());
      co_return total;
    }
    // next() has three outcomes: an error, an empty optional at the end of the body, or a chunk.
    // The outer test is for the error, the inner one for the end.
    for (;;) {
      auto chunk = co_await response->body->next();
      if (!chunk) {
        fmt::print("body error {}\n", chunk.error());
        co_return total;
      }
      if (!*chunk) break;
      total += (*chunk)->size();
    }
  }
  co_return total;
}

// Completion handler for one drain coroutine. It points at locals of run_parallel, which stay
// alive because ctx.run() returns only after the handlers have run. The plain += needs no lock, as
// a single thread runs the context.
struct Done {
  int* left;
  std::uint64_t* total;
  void operator()(std::exception_ptr, std::uint64_t n) const {
    *total += n;
    --*left;
  }
};

// Runs `conns` drains concurrently on one io_context in the calling thread, each making `each`
// requests one after another. Returns the elapsed seconds and sets `bytes` to the sum over all of
// them.
double run_parallel(std::shared_ptr<Client> client, const std::string& url, int conns, int each,
                    std::uint64_t& bytes) {
  asio::io_context ctx;
  int left = conns;
  bytes = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i)
    asio::co_spawn(ctx, drain(client, url, each), Done{&left, &bytes});
  // The coroutines make progress only inside this call, which returns when the context has no work
  // left.
  ctx.run();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One io_context per thread, as the runtime's shards are; the client is shared.
double run_sharded(std::shared_ptr<Client> client, const std::string& url, int shards,
                   std::uint64_t& bytes) {
  // One slot per thread, so the threads share no counter; the slots are summed only after every
  // join.
  std::vector<std::uint64_t> got(shards);
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int i = 0; i < shards; ++i) {
    // The index is captured by value because the loop changes it while threads start. The other
    // captures are references, valid since the threads are joined before the function returns.
    threads.emplace_back([&, i] {
      asio::io_context ctx;
      got[i] = testing::run_coro(ctx, drain(client, url, 1));
    });
  }
  for (auto& t : threads) t.join();
  bytes = 0;
  for (auto g : got) bytes += g;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Waits for the command to end, so the time includes starting the shell and the program. A
// non-zero status is printed and the elapsed time is still returned.
double timed_shell(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) fmt::print("command failed: {}\n", cmd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The "Requests/sec" figure of a wrk run, 0 when wrk failed or is absent.
double wrk_rate(const std::string& args) {
  // The deleter is pclose, which also waits for the child. Error output is merged into the text
  // that is searched below.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("wrk " + args + " 2>&1").c_str(), "r"),
                                             &::pclose);
  if (!pipe) return 0;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  const auto at = out.find("Requests/sec:");
  // 13 is the length of "Requests/sec:", and atof skips the blanks after it.
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 13);
}

// User plus system time of this process with all its threads. Child processes such as nginx and
// curl are not in RUSAGE_SELF.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Page faults served without disk input, counted since the process started; callers take a
// difference.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// usage: http_bench [--small]   (--small: only the small GETs, no 1 GiB file)
int main(int argc, char** argv) {
  const bool small_only = argc > 1 && std::string_view(argv[1]) == "--small";
  const std::string dir = "/dev/shm/kiv-http-bench";
  std::filesystem::create_directories(dir + "/www");
  if (!small_only) {
    testing::run_quiet("sh -c 'head -c 1073741824 /dev/urandom > " + dir + "/www/big.bin'");
  }
  testing::write_file(dir + "/www/small.txt", std::string(100, 's'));
  const auto port = testing::free_port();
  // In this format string doubled braces give literal ones, {0} is the directory and {1} the port.
  // With "daemon off" nginx stays the direct child that stop() ends, and the high
  // keepalive_requests keeps it from closing connections during the small GETs.
  testing::write_file(dir + "/nginx.conf",
                      fmt::format(R"(daemon off; master_process off; worker_processes 1;
error_log {0}/err.log warn; pid {0}/nginx.pid; events {{ worker_connections 256; }}
http {{ access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;
client_body_temp_path {0}/b; proxy_temp_path {0}/p; fastcgi_temp_path {0}/f; uwsgi_temp_path {0}/u; scgi_temp_path {0}/s;
server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}
)",
                                  dir, port));
  testing::Child nginx({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"},
                       dir + "/nginx.out");
  // Requests may start only once the port accepts connections.
  if (!testing::wait_for_port(port, nginx)) {
    fmt::print("nginx did not start\n");
    return 1;
  }
  const auto big = fmt::format("http://127.0.0.1:{}/big.bin", port);
  const auto small = fmt::format("http://127.0.0.1:{}/small.txt", port);
  auto client = *Client::create({});
  std::uint64_t bytes = 0;
  if (!small_only) {
    run_parallel(client, big, 1, 1, bytes);  // warm the page cache
    const double cpu0 = cpu_seconds();
    const double ours1 = run_parallel(client, big, 1, 1, bytes);
    const double cpu1 = cpu_seconds() - cpu0;
    const double curl1 = timed_shell("curl -s -o /dev/null " + big);
    // The ratio divides curl's time by ours, so above 1 means ours is faster: 0.60 s against 0.50
    // s gives 1.20. CPU time is scaled to 1 GiB by the bytes actually received.
    fmt::print(
        "1 GiB, 1 connection: ours {:.3f} s ({:.2f} GB/s), curl {:.3f} s; ratio curl/ours {:.2f}; "
        "CPU {:.2f} s/GiB\n",
        ours1, bytes / ours1 / 1e9, curl1, curl1 / ours1, cpu1 / (bytes / 1073741824.0));
    const double ours8 = run_sharded(client, big, 8, bytes);
    // Builds "(curl ... & curl ... & wait)". Without the wait the shell would return at once and
    // the time would not cover the transfers.
    std::string cmd = "(";
    for (int i = 0; i < 8; ++i) cmd += "curl -s -o /dev/null " + big + " & ";
    cmd += "wait)";
    const double curl8 = timed_shell(cmd);
    fmt::print(
        "8 x 1 GiB, 8 connections, 8 shards: ours {:.3f} s ({:.2f} GB/s), 8 curl processes {:.3f} "
        "s; "
        "ratio {:.2f}\n",
        ours8, bytes / ours8 / 1e9, curl8, curl8 / ours8);
  }
  run_parallel(client, small, 16, 100, bytes);  // open the 16 connections
  // Sampled after the warm-up, so the faults of opening connections and first use are left out.
  const long faults0 = minor_faults();
  // 16 times 1250 is the 20000 that the divisions below and the curl list also use; the numbers
  // must change together.
  const double ours_small = run_parallel(client, small, 16, 1250, bytes);
  const double faults_per_request = static_cast<double>(minor_faults() - faults0) / 20000;
  {
    // A curl config with one url and output pair per request. It goes into a file because 20000
    // URLs would make a very long command line.
    std::string list;
    for (int i = 0; i < 20000; ++i)
      list += fmt::format("url = \"{}\"\noutput = \"/dev/null\"\n", small);
    testing::write_file(dir + "/urls.txt", list);
  }
  const double curl_small = timed_shell(
      "curl -s -S --no-progress-meter --parallel --parallel-max 16 -K " + dir + "/urls.txt");
  fmt::print(
      "20000 small GETs on 16 connections: ours {:.0f} req/s, curl --parallel {:.0f} req/s; ratio "
      "{:.2f}\n",
      20000 / ours_small, 20000 / curl_small, curl_small / ours_small);
  // The same small GETs on 16 keep-alive connections from one wrk thread, as
  // ours run on one io_context.
  const double wrk_small = wrk_rate("-t 1 -c 16 -d 5s " + small);
  fmt::print(
      "small GETs on 16 connections: ours {:.0f} req/s, wrk (1 thread) {:.0f} req/s; ratio "
      "ours/wrk {:.2f}\n",
      20000 / ours_small, wrk_small, wrk_small > 0 ? 20000 / ours_small / wrk_small : 0.0);
  fmt::print("page faults per small GET: {:.2f}\n", faults_per_request);
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in KiB, hence the division by 1024; it is the peak over the whole run.
  fmt::print("peak RSS {} MiB\n", u.ru_maxrss / 1024);
  // Stop the server first, as it still has its log and temporary paths in the directory removed
  // next.
  nginx.stop();
  std::filesystem::remove_all(dir);
}
