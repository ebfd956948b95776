/*
 * Exercises the HTTP client against a live server over loopback sockets. In the fixture's tests
 * the server and the client share one io_context on the test's thread, so the two sides advance
 * while a test runs a coroutine or polls that context. A test picks the answer through respond_,
 * sends requests, then compares the result with what the handler stored in seen_. Reuse, closing
 * and pool limits are observed from outside, through the server's running total of connections and
 * the client's idle count. The shard test instead gives the server a thread of its own, so that
 * several client contexts can take turns.
 */
#include "platform/http/client.h"

#include "platform/http/body.h"
#include "platform/http/body_buffer.h"
#include "platform/http/server.h"
#include "platform/http/testing_fetch.h"
#include "platform/http/testing_pki.h"
#include "platform/http/testing_run.h"
#include "platform/log/capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include <unistd.h>

namespace platform::http {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using bytes::Bytes;
using testing::fetch_all;
using testing::Fetched;
using testing::run_coro;

// Copied out of the ServerRequest so that a test can still look at it after the exchange is over.
// Names keep the spelling and order in which they arrived, which the exact header comparison
// depends on.
struct Recorded {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

// Returns once the response head is in and leaves the body unread, so a test can drop the body or
// read it later. Holding the client by value keeps it alive in the coroutine frame across
// suspensions.
asio::awaitable<std::expected<Response, Error>> head_only(std::shared_ptr<Client> client,
                                                          Request request) {
  co_return co_await client->execute(std::move(request));
}

// Owns the body it reads, so the stream lives as long as this coroutine. It is run in a separate
// run_coro call, after the task that obtained the response has finished.
asio::awaitable<std::expected<std::string, std::string>> read_later(
    std::unique_ptr<bytes::ByteStream> body) {
  co_return co_await read_to_end(*body, 1 << 30);
}

// The count belongs to the io_context this coroutine runs on, so it must be run on the context
// whose pool is being asked about.
asio::awaitable<std::size_t> idle_of(std::shared_ptr<Client> client) {
  co_return co_await client->idle_connections();
}

// Which side of a race finished first: 0 the exchange, 1 the timer.
asio::awaitable<std::size_t> race(std::shared_ptr<Client> client, Request request,
                                  std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator cancels the losing side and resumes only when both have ended, so a cancelled
  // exchange has wound down by the time the index is returned. An exchange that returns an Error
  // still counts as finishing, since the error is a value and not an exception.
  auto winner =
      co_await (client->execute(std::move(request)) || timer.async_wait(asio::use_awaitable));
  co_return winner.index();
}

// A body source that counts how often it is pulled.
class CountingBody final : public bytes::ByteStream {
 public:
  // The counter is borrowed: it must outlive the body, which the client may hold until the
  // exchange ends.
  CountingBody(std::string data, int* pulls) : data_(std::move(data)), pulls_(pulls) {}
  asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    // Counted before the end check, so the pull that merely finds the end counts too. A count of 0
    // therefore means the source was never touched.
    ++*pulls_;
    if (done_) co_return std::nullopt;
    done_ = true;
    co_return Bytes::from_string(data_);
  }

 private:
  std::string data_;
  int* pulls_;
  bool done_ = false;
};

class ClientServer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->stop();
    // Runs handlers left ready after the stop while respond_ and seen_, which handle() uses, still
    // exist. It ends at the first poll that ran nothing, and the bound of 100 keeps handlers that
    // go on posting work from hanging the test.
    for (int i = 0; i < 100 && context_.poll() != 0; ++i) {
    }
  }

  // The handler goes through the fixture and looks up respond_ at each request, so a test may
  // replace respond_ before or after the server starts.
  void start(ServerConfig config = {}) {
    auto server = Server::start(context_.get_executor(), std::move(config),
                                [this](ServerRequest& request) { return handle(request); });
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }

  asio::awaitable<ServerResponse> handle(ServerRequest& request) {
    Recorded record{request.method, request.target, request.headers, {}};
    // With reading switched off the body stays untouched and its record empty, which lets a test
    // answer before the client has sent any of it.
    if (read_request_body_) {
      auto body = co_await read_to_end(*request.body, 1 << 30);
      // A failed read is stored as text, so it surfaces as a mismatch when the test compares the
      // body.
      record.body = body ? *body : "ERROR: " + body.error();
    }
    // Recorded before the answer is built, so a request is in seen_ even when the answer is a
    // fault that the client reports as an error.
    seen_.push_back(std::move(record));
    co_return respond_(request);
  }

  // The port is the test server's whatever the host, so a made-up name such as my.bucket.test
  // still leads to this server once a resolver maps it to loopback.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, server_->port(), path);
  }

  // The extra headers follow Host in the given order. Tests also use the result as a base and then
  // change its method and body.
  Request get(std::string_view path, Headers extra = {}) const {
    Headers headers{{"Host", fmt::format("127.0.0.1:{}", server_->port())}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return Request{"GET", url(path), std::move(headers), nullptr};
  }

  // A PUT of "data" that asks for "100-continue"; `pulls` counts its body's pulls.
  Request continue_put(int* pulls) const {
    // The length of 4 matches the four bytes of "data", so the body is framed by length and not
    // chunked.
    auto request = get("/up", {{"Content-Length", "4"}, {"Expect", "100-continue"}});
    request.method = "PUT";
    request.body = std::make_unique<CountingBody>("data", pulls);
    return request;
  }

  // Each call makes a client with a pool of its own. A test about reuse must keep one client and
  // pass it to every fetch.
  std::shared_ptr<Client> client(ClientConfig config = {}) {
    auto made = Client::create(std::move(config));
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }

  // The result keeps head and body apart: the response can succeed while the body holds an error,
  // as with a connection reset halfway through. Consecutive fetches never overlap, because each
  // one runs to its end here.
  Fetched fetch(const std::shared_ptr<Client>& c, Request request) {
    return run_coro(context_, fetch_all(c, std::move(request)));
  }

  // Declared before server_ and so destroyed after it, because the server runs on this context's
  // executor.
  asio::io_context context_;
  std::unique_ptr<Server> server_;
  std::vector<Recorded> seen_;
  bool read_request_body_ = true;
  std::function<ServerResponse(const ServerRequest&)> respond_ = [](const ServerRequest&) {
    return ServerResponse{.status = 200, .body = "hello"};
  };
};

TEST_F(ClientServer, KeepAliveReusesOneConnection) {
  start();
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto got = fetch(c, get("/x"));
    ASSERT_TRUE(got.response) << got.response.error().to_string();
    EXPECT_EQ(got.response->status, 200u);
    EXPECT_EQ(got.body, "hello");
  }
  // Reading each body to its end is what lets the connection go back to the pool, so three
  // requests need one connection and leave it idle.
  EXPECT_EQ(server_->connections(), 1u);
  EXPECT_EQ(run_coro(context_, idle_of(c)), 1u);
}

TEST_F(ClientServer, SendsTargetAndHeadersExactly) {
  start();
  auto c = client({.user_agent = ""});
  // Normalising this URL would change it: /a/../b%2f/./c would shrink to /b%2f/c and %41 would
  // become A. Servers that sign or look up the raw target need the bytes as written.
  Request request{
      "DELETE",
      url("/a/../b%2f/./c?x=1&y=%41"),
      {{"Host", "bucket.example"}, {"X-Mixed-Case", "v 1"}, {"x-dup", "1"}, {"x-dup", "2"}},
      nullptr};
  auto got = fetch(c, std::move(request));
  ASSERT_TRUE(got.response) << got.response.error().to_string();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].method, "DELETE");
  EXPECT_EQ(seen_[0].target, "/a/../b%2f/./c?x=1&y=%41");
  // Comparing the whole list also shows that the client added no header of its own and did not
  // merge the two x-dup entries.
  const Headers expected{
      {"Host", "bucket.example"}, {"X-Mixed-Case", "v 1"}, {"x-dup", "1"}, {"x-dup", "2"}};
  EXPECT_EQ(seen_[0].headers, expected);
}

TEST_F(ClientServer, ResponseHeadersKeepOrderWithLowerCaseNames) {
  respond_ = [](const ServerRequest&) {
    return ServerResponse{
        .status = 404,
        .headers = {{"X-Kiv-Request-Id", "r1"}, {"Set-Thing", "a"}, {"set-thing", "b"}},
        .body = "{}"};
  };
  start();
  auto got = fetch(client(), get("/"));
  ASSERT_TRUE(got.response);
  EXPECT_EQ(got.response->status, 404u);
  EXPECT_EQ(got.response->reason, "Not Found");
  // The two spellings of set-thing become equal once lower-cased but stay separate entries in
  // arrival order. The content-length at the end comes from the server: 2 bytes for "{}".
  const Headers expected{
      {"x-kiv-request-id", "r1"}, {"set-thing", "a"}, {"set-thing", "b"}, {"content-length", "2"}};
  EXPECT_EQ(got.response->headers, expected);
  EXPECT_EQ(got.response->content_length, 2u);
}

TEST_F(ClientServer, RequestBodiesByLengthChunkedAndFile) {
  start();
  testing::TempDir dir;
  // The file range case starts at offset 4 of these 16 bytes and takes 6, which gives "456789".
  testing::write_file(dir / "f", "0123456789abcdef");
  std::string large(12 << 20, '\0');
  // The value steps about every four bytes and the pattern repeats after 131072 bytes, so a part
  // that is skipped or sent twice shifts the contents unless the shift is a multiple of that.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 9);
  auto c = client();
  struct Case {
    std::string name;
    Headers headers;
    // A factory and not a stream, because a stream is used up by one request. The lambdas refer to
    // dir and large, which outlive the loop below.
    std::function<std::unique_ptr<bytes::ByteStream>()> body;
    std::string expected;
    bool chunked;
  } cases[] = {
      {"length",
       {{"Content-Length", "11"}},
       [] {
         // The empty buffer in the middle must not be taken for the end of the body: 6 + 0 + 5
         // bytes make the announced 11.
         return buffers_body({Bytes::from_string("hello "), Bytes{}, Bytes::from_string("world")});
       },
       "hello world",
       false},
      {"chunked header",
       {{"Transfer-Encoding", "chunked"}},
       [] {
         return buffers_body({Bytes::from_string("ab"), Bytes::from_string("cd")});
       },
       "abcd",
       true},
      {"no framing header",
       {},
       [] { return buffers_body({Bytes::from_string("xyz")}); },
       "xyz",
       true},
      {"file range",
       {{"Content-Length", "6"}},
       [&] { return file_range_body((dir / "f").string(), 4, 6, 4); },
       "456789",
       false},
      // Buffers far larger than a socket takes in one call: every write that
      // sends only part of them must carry on where it stopped.
      {"large buffers",
       {{"Content-Length", std::to_string(large.size())}},
       [&] {
         // Splits the 12 MiB into buffers of 5 MiB and 7 MiB, so the boundary between two buffers
         // is crossed as well.
         const std::string_view all(large);
         return buffers_body({Bytes::from_string(std::string(all.substr(0, 5 << 20))),
                              Bytes::from_string(std::string(all.substr(5 << 20)))});
       },
       large,
       false},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Emptied for each case so that seen_[0] is the request just sent.
    seen_.clear();
    auto request = get("/put", cs.headers);
    request.method = "PUT";
    request.body = cs.body();
    auto got = fetch(c, std::move(request));
    ASSERT_TRUE(got.response) << got.response.error().to_string();
    ASSERT_EQ(seen_.size(), 1u);
    ASSERT_EQ(seen_[0].body.size(), cs.expected.size());
    // Sizes are compared first and contents as a plain bool, because EXPECT_EQ would print both
    // strings on a mismatch, 12 MiB each in the last case.
    EXPECT_TRUE(seen_[0].body == cs.expected);
    EXPECT_EQ(find_header(seen_[0].headers, "transfer-encoding").has_value(), cs.chunked);
  }
  // One connection for all five cases: each kind of framing must end exactly where the next
  // request begins, or a later case would fail or need a new connection.
  EXPECT_EQ(server_->connections(), 1u);
}

TEST_F(ClientServer, RequestBodyThatBreaksItsLength) {
  start();
  auto c = client();
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* length;
    std::function<std::unique_ptr<bytes::ByteStream>()> body;
    const char* message;
  } cases[] = {
      {"longer", "3", [] { return buffers_body({Bytes::from_string("abcd")}); },
       "longer than its Content-Length"},
      {"shorter", "9", [] { return buffers_body({Bytes::from_string("abcd")}); },
       "ended after 4 of 9 bytes"},
      {"missing file", "4", [&] { return file_range_body((dir / "none").string(), 0, 4); },
       "No such file or directory (os error 2)"},
  };
  // The source holds 4 bytes against an announced 3 and 9, and the missing file fails inside the
  // source itself. All three come back from execute() as a Body error, since the request could not
  // be completed as framed.
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto request = get("/put", {{"Content-Length", cs.length}});
    request.method = "PUT";
    request.body = cs.body();
    auto got = run_coro(context_, head_only(c, std::move(request)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Body);
    EXPECT_NE(got.error().message.find(cs.message), std::string::npos) << got.error().message;
  }
}

TEST_F(ClientServer, InvalidRequestsAreRefusedWithoutLeakingValues) {
  start();
  auto c = client();
  struct Case {
    const char* name;
    Request request;
  };
  std::vector<Case> cases;
  // The CR LF would end the header line and turn "X: y" into a header of its own. The value also
  // carries the word that the error message must not repeat.
  cases.push_back({"value", get("/", {{"Authorization", "secret\r\nX: y"}})});
  cases.push_back({"name", get("/", {{"Bad Name", "v"}})});
  cases.push_back({"method", Request{"GE T", url("/"), {}, nullptr}});
  // Sent as it stands, this would leave the server waiting for five bytes that never come.
  cases.push_back({"length without body", get("/", {{"Content-Length", "5"}})});
  cases.push_back({"url", Request{"GET", "http://", {}, nullptr}});
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto got = run_coro(context_, head_only(c, std::move(cs.request)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidRequest);
    EXPECT_EQ(got.error().message.find("secret"), std::string::npos);
  }
  // No connection was opened, so each of these requests was refused before dialling.
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(ClientServer, StreamedBodyReadByALaterTask) {
  respond_ = [](const ServerRequest&) {
    ServerResponse r;
    r.stream = buffers_body({Bytes::from_string("part1-"), Bytes::from_string("part2")});
    return r;
  };
  start();
  auto c = client();
  auto response = run_coro(context_, head_only(c, get("/")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("transfer-encoding"), "chunked");
  EXPECT_EQ(response->content_length, std::nullopt);
  // The body outlives the coroutine that received the head and is read by a second one on the same
  // io_context. Reaching its end there is what puts the connection back in the pool, as the idle
  // count then shows.
  auto body = run_coro(context_, read_later(std::move(response->body)));
  EXPECT_EQ(body, "part1-part2");
  EXPECT_EQ(run_coro(context_, idle_of(c)), 1u);
}

asio::awaitable<std::expected<std::vector<Bytes>, std::string>> read_chunks(
    std::shared_ptr<Client> client, Request request) {
  auto response = co_await client->execute(std::move(request));
  if (!response) co_return std::unexpected(response.error().to_string());
  std::vector<Bytes> chunks;
  while (true) {
    // Three outcomes: a failed result is a read error, an empty optional is the end of the body,
    // anything else is a chunk. Chunks are kept apart and not joined, so the caller can hold on to
    // the buffers themselves.
    auto chunk = co_await response->body->next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return chunks;
    chunks.push_back(std::move(**chunk));
  }
}

// Bodies are read into buffers a connection reuses: chunks a caller still
// holds must keep their bytes while later bodies arrive on the same connection.
TEST_F(ClientServer, HeldChunksKeepTheirBytesAcrossResponses) {
  struct Case {
    std::size_t size;
    bool chunked;
  };
  // Around the full-size piece and the size below which a piece is copied out.
  constexpr std::size_t kFull = detail::BodyBuffers::kChunk;
  constexpr std::size_t kSmall = detail::BodyBuffers::kSmall;
  const std::vector<Case> cases = {
      {100, false},       {kSmall - 1, false},    {kSmall, false},
      {kFull, false},     {kFull + 1, false},     {3 * kFull + 5, false},
      {150 * 1024, true}, {kFull + kSmall, true}, {1, false}};
  const auto body_of = [](std::size_t index, std::size_t size) {
    std::string body(size, '\0');
    // The index shifts the letters, so bodies of different requests differ at every position:
    // index 0 starts "aho" and index 1 starts "bip". A held chunk overwritten by a later response
    // therefore shows.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + index) % 26);
    return body;
  };
  respond_ = [&](const ServerRequest& request) {
    // The target carries the case number: "/3" selects cases[3].
    const std::size_t index = std::stoul(request.target.substr(1));
    std::string body = body_of(index, cases[index].size);
    ServerResponse r;
    if (cases[index].chunked) {
      r.stream = buffers_body({Bytes::from_string(std::move(body))});
    } else {
      r.body = std::move(body);
    }
    return r;
  };
  start();
  auto c = client();
  // Holds the chunks of all responses until the last one has arrived. Checking each body right
  // after its own fetch would miss a buffer that is reused too early.
  std::vector<std::vector<Bytes>> held;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto chunks = run_coro(context_, read_chunks(c, get(fmt::format("/{}", i))));
    ASSERT_TRUE(chunks) << chunks.error();
    held.push_back(std::move(*chunks));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string joined;
    for (const auto& chunk : held[i]) joined.append(chunk.view());
    EXPECT_EQ(joined, body_of(i, cases[i].size)) << i;
    // Past its first piece (whatever came first), a body of announced length
    // comes in full pieces, however the peer's segments arrived; only the last
    // one is short.
    if (!cases[i].chunked) {
      // Skips the first and the last piece. With 3 * kFull + 5 bytes and a first piece of 100, the
      // rest is kFull, kFull and kFull - 95, and the two full ones are checked. Writing k + 1 <
      // size avoids wrapping below zero when no piece arrived.
      for (std::size_t k = 1; k + 1 < held[i].size(); ++k)
        EXPECT_EQ(held[i][k].size(), kFull) << i << " piece " << k;
    }
  }
  EXPECT_EQ(server_->connections(), 1u);
}

TEST_F(ClientServer, UnreadBodyClosesItsConnection) {
  respond_ = [](const ServerRequest&) { return ServerResponse{.body = std::string(200000, 'z')}; };
  start();
  auto c = client();
  {
    // The inner scope destroys the response, and with it the unread body, before the pool is
    // looked at.
    auto response = run_coro(context_, head_only(c, get("/")));
    ASSERT_TRUE(response);
  }
  EXPECT_EQ(run_coro(context_, idle_of(c)), 0u);
  auto got = fetch(c, get("/"));
  ASSERT_TRUE(got.body);
  EXPECT_EQ(got.body->size(), 200000u);
  // The second request needed a new connection. Reusing the first would have meant reading the
  // rest of the 200000 old bytes as the start of a new response.
  EXPECT_EQ(server_->connections(), 2u);
}

TEST_F(ClientServer, ServerFaults) {
  struct Case {
    const char* name;
    ServerResponse response;
    ErrorKind head_error;  // Io: the head arrives
    const char* body_error;
  };
  std::vector<Case> cases;
  cases.push_back({"reset before status",
                   {.fault = {.kind = Fault::Kind::ResetBeforeStatus}},
                   ErrorKind::Reset,
                   nullptr});
  cases.push_back({"reset inside body",
                   {.body = std::string(1000, 'a'),
                    .fault = {.kind = Fault::Kind::ResetAfterBodyBytes, .after_bytes = 100}},
                   ErrorKind::Io,
                   "premature end, expected 1000, actual 100"});
  // The header announces 100 bytes while the body has 50, so the head is accepted and the
  // shortfall appears once the body is read.
  cases.push_back({"short body",
                   {.headers = {{"Content-Length", "100"}}, .body = std::string(50, 'a')},
                   ErrorKind::Io,
                   "premature end, expected 100, actual 50"});
  start();
  auto c = client();
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // std::function needs a callable that can be copied, so the lambda shares the prepared answer
    // and builds a new ServerResponse from its fields on each call, with no stream.
    auto prepared = std::make_shared<ServerResponse>(std::move(cs.response));
    respond_ = [prepared](const ServerRequest&) {
      return ServerResponse{prepared->status, "",      prepared->headers,
                            prepared->body,   nullptr, prepared->fault};
    };
    auto got = fetch(c, get("/"));
    if (cs.head_error != ErrorKind::Io) {
      ASSERT_FALSE(got.response);
      EXPECT_EQ(got.response.error().kind, cs.head_error) << got.response.error().to_string();
      continue;
    }
    ASSERT_TRUE(got.response) << got.response.error().to_string();
    ASSERT_FALSE(got.body);
    EXPECT_NE(got.body.error().find(cs.body_error), std::string::npos) << got.body.error();
  }
  // None of the three broken connections may be offered to a later request.
  EXPECT_EQ(run_coro(context_, idle_of(c)), 0u);
}

TEST_F(ClientServer, IdleConnectionClosedByServerIsNotReused) {
  respond_ = [](const ServerRequest&) {
    return ServerResponse{.body = "x", .fault = {.kind = Fault::Kind::CloseAfterResponse}};
  };
  start();
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto got = fetch(c, get("/"));
    ASSERT_TRUE(got.response) << got.response.error().to_string();
    EXPECT_EQ(got.body, "x");
    // Let the close reach the client before the next checkout.
    for (int j = 0; j < 10; ++j) context_.poll();
    ::usleep(20000);
  }
  EXPECT_EQ(server_->connections(), 3u);
}

TEST_F(ClientServer, RequestTimeoutAndTheBody) {
  start();
  respond_ = [](const ServerRequest&) {
    return ServerResponse{.fault = {.kind = Fault::Kind::StallBeforeStatus, .stall = 5s}};
  };
  auto stalled = fetch(client({.request_timeout = 100ms}), get("/"));
  ASSERT_FALSE(stalled.response);
  EXPECT_EQ(stalled.response.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(stalled.response.error().message, "the request timed out after 100 ms");

  respond_ = [](const ServerRequest&) {
    return ServerResponse{
        .body = "0123456789abcdefghij",
        .fault = {.kind = Fault::Kind::StallAfterBodyBytes, .after_bytes = 10, .stall = 300ms}};
  };
  // The head and 10 bytes arrive at once and the other 10 after 300 ms. The 100 ms limit ends with
  // the head by default, so the body may take longer than that.
  auto slow_ok = fetch(client({.request_timeout = 100ms}), get("/"));
  ASSERT_TRUE(slow_ok.response);
  EXPECT_EQ(slow_ok.body, "0123456789abcdefghij");

  // Same answer, but now the limit runs on into the body and cuts the read during the stall, with
  // 10 bytes received.
  auto cut = fetch(client({.request_timeout = 100ms, .timeout_covers_body = true}), get("/"));
  ASSERT_TRUE(cut.response);
  ASSERT_FALSE(cut.body);
  EXPECT_NE(cut.body.error().find("timed out reading the response body after 10 bytes"),
            std::string::npos)
      << cut.body.error();
}

TEST_F(ClientServer, CancellingClosesTheExchangeAtOnce) {
  respond_ = [](const ServerRequest&) {
    return ServerResponse{.fault = {.kind = Fault::Kind::StallBeforeStatus, .stall = 60s}};
  };
  start();
  auto c = client();
  // The timer wins after 100 ms against a stall of 60 s, which cancels the exchange. Its
  // connection still owes an answer, so it must not appear among the idle ones.
  EXPECT_EQ(run_coro(context_, race(c, get("/"), 100ms)), 1u);
  EXPECT_EQ(run_coro(context_, idle_of(c)), 0u);
}

TEST_F(ClientServer, ConnectFailures) {
  start();
  // Port 0 lets the system pick a free port. It is read while the socket is open, because the same
  // number is needed again after the close.
  asio::ip::tcp::acceptor silent(context_, {asio::ip::make_address("127.0.0.1"), 0});
  const auto silent_port = silent.local_endpoint().port();
  // TCP completes in the kernel's backlog, but no TLS answer ever comes.
  auto hung = fetch(client({.connect_timeout = 150ms}),
                    Request{"GET", fmt::format("https://127.0.0.1:{}/", silent_port), {}, nullptr});
  ASSERT_FALSE(hung.response);
  EXPECT_EQ(hung.response.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(hung.response.error().message, "connecting timed out after 150 ms");
  // With the listener gone, the same port now refuses connections, which turns the time-out case
  // into the connect failure case.
  silent.close();

  auto refused = fetch(
      client(), Request{"GET", fmt::format("http://127.0.0.1:{}/", silent_port), {}, nullptr});
  ASSERT_FALSE(refused.response);
  EXPECT_EQ(refused.response.error().kind, ErrorKind::Connect);
  EXPECT_NE(refused.response.error().message.find("Connection refused (os error 111)"),
            std::string::npos)
      << refused.response.error().message;
}

// Gives the same answer for every host and keeps the names it was asked for, so a test can see
// what the client passed in.
class FixedResolver final : public Resolver {
 public:
  explicit FixedResolver(std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> answer)
      : answer_(std::move(answer)) {}
  asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve(
      std::string host) override {
    asked.push_back(host);
    co_return answer_;
  }
  std::vector<std::string> asked;

 private:
  std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> answer_;
};

TEST_F(ClientServer, ResolverHookChoosesTheAddresses) {
  start();
  // The endpoints carry port 1, where the test server does not listen. Reaching it shows that the
  // client takes just the address from the resolver and the port from the URL.
  const auto v4 = [](const char* a) {
    return asio::ip::tcp::endpoint(asio::ip::make_address(a), 1);
  };
  // Nothing listens on 127.0.0.2, so the second address must be tried.
  auto hook = std::make_shared<FixedResolver>(std::vector{v4("127.0.0.2"), v4("127.0.0.1")});
  auto got =
      fetch(client({.resolver = hook}), Request{"GET", url("/", "my.bucket.test"), {}, nullptr});
  ASSERT_TRUE(got.response) << got.response.error().to_string();
  // One entry: the name is resolved once although two addresses are dialled, and it is passed
  // without its port.
  EXPECT_EQ(hook->asked, std::vector<std::string>{"my.bucket.test"});
  ASSERT_EQ(seen_.size(), 1u);
  // The Host header names the URL's authority and not the address that was finally connected to.
  EXPECT_EQ(find_header(seen_[0].headers, "host"),
            fmt::format("my.bucket.test:{}", server_->port()));

  auto failing =
      std::make_shared<FixedResolver>(std::unexpected("resolve from my.bucket.test is empty"));
  auto failed =
      fetch(client({.resolver = failing}), Request{"GET", url("/", "my.bucket.test"), {}, nullptr});
  ASSERT_FALSE(failed.response);
  EXPECT_EQ(failed.response.error().kind, ErrorKind::Resolve);
  EXPECT_EQ(failed.response.error().message, "resolve from my.bucket.test is empty");

  // Without a hook the default resolver handles the name, and the request succeeds only if that
  // leads to loopback.
  auto local = fetch(client(), Request{"GET", url("/", "bucket.localhost"), {}, nullptr});
  EXPECT_TRUE(local.response) << local.response.error().to_string();
}

TEST_F(ClientServer, RedirectsAndHeadAreAnswersAsTheyCome) {
  respond_ = [](const ServerRequest& request) {
    if (request.target == "/moved") {
      return ServerResponse{.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = "see"};
    }
    return ServerResponse{.body = std::string(5000, 'h')};
  };
  start();
  auto c = client();
  auto moved = fetch(c, get("/moved"));
  ASSERT_TRUE(moved.response);
  EXPECT_EQ(moved.response->status, 302u);
  EXPECT_EQ(moved.body, "see");
  auto head = get("/h");
  head.method = "HEAD";
  auto headed = fetch(c, std::move(head));
  ASSERT_TRUE(headed.response);
  // A HEAD answer announces the length of a body that is not sent. The client must report 5000 yet
  // end the body at once, without waiting for those bytes.
  EXPECT_EQ(headed.response->content_length, 5000u);
  EXPECT_EQ(headed.body, "");
  EXPECT_EQ(fetch(c, get("/h")).body->size(), 5000u);
  // The GET after the HEAD used the same connection, so the HEAD was ended at the right byte. The
  // three recorded requests also show that /elsewhere was never fetched.
  EXPECT_EQ(server_->connections(), 1u);
  EXPECT_EQ(seen_.size(), 3u);
}

TEST_F(ClientServer, ExpectContinue) {
  start();
  // Long enough that the 403 below arrives well before the client would give up waiting and send
  // its body anyway.
  auto c = client({.continue_timeout = 5s});
  int pulls = 0;
  auto sent = fetch(c, continue_put(&pulls));
  ASSERT_TRUE(sent.response) << sent.response.error().to_string();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].body, "data");

  // The handler now answers without touching the body, so the final status comes while the client
  // is still holding the body back. Zero pulls proves that the source was never asked for data.
  read_request_body_ = false;
  respond_ = [](const ServerRequest&) { return ServerResponse{.status = 403, .body = "no"}; };
  pulls = 0;
  auto early = fetch(c, continue_put(&pulls));
  ASSERT_TRUE(early.response) << early.response.error().to_string();
  EXPECT_EQ(early.response->status, 403u);
  EXPECT_EQ(pulls, 0);
}

TEST_F(ClientServer, TlsWithClientCertificates) {
  testing::Pki pki;
  if (!pki.ok) GTEST_SKIP() << "the openssl command could not make test certificates";
  start({.tls = ServerTls{pki.pem("server.pem"), pki.pem("server.key"), pki.pem("ca.pem"), true}});
  auto ca = TrustedCertificate::from_pem(pki.pem("ca.pem"));
  // The certificate and its key are joined into one PEM text, from which the identity takes both.
  auto identity = TlsIdentity::from_pem(pki.pem("client.pem") + pki.pem("client.key"));
  ASSERT_TRUE(ca && identity);
  const auto https = [&](const char* host) {
    return Request{"GET", fmt::format("https://{}:{}/", host, server_->port()), {}, nullptr};
  };
  auto ok =
      fetch(client({.tls = {.extra_roots = {*ca}, .identity = *identity}}), https("localhost"));
  ASSERT_TRUE(ok.response) << ok.response.error().to_string();
  EXPECT_EQ(ok.body, "hello");

  // Only the failure is checked and not its kind: under TLS 1.3 a client can finish its handshake
  // before the server rejects the missing certificate, so the error may surface at a later step.
  auto no_identity = fetch(client({.tls = {.extra_roots = {*ca}}}), https("localhost"));
  ASSERT_FALSE(no_identity.response);

  auto untrusted = fetch(client({.tls = {.identity = *identity}}), https("localhost"));
  ASSERT_FALSE(untrusted.response);
  EXPECT_EQ(untrusted.response.error().kind, ErrorKind::Tls);
  EXPECT_NE(untrusted.response.error().message.find("certificate verification failed"),
            std::string::npos)
      << untrusted.response.error().message;

  // Switching off the check of the server's certificate does not spare the client from showing its
  // own, so the identity is still set here.
  auto unchecked = fetch(client({.tls = {.verify_certificates = false, .identity = *identity}}),
                         https("localhost"));
  EXPECT_TRUE(unchecked.response) << unchecked.response.error().to_string();

  // Without TLS settings of its own a client makes its context on its first
  // https exchange, from the system's roots alone, and keeps it.
  const auto plain = client();
  // The second round goes through the context kept from the first, which must refuse the test CA
  // just the same.
  for (int i = 0; i < 2; ++i) {
    auto refused = fetch(plain, https("localhost"));
    ASSERT_FALSE(refused.response);
    EXPECT_NE(refused.response.error().message.find("certificate verification failed"),
              std::string::npos)
        << refused.response.error().message;
  }
}

// Waits on the io_context and does not block the thread, so server and client handlers go on
// running in the meantime.
asio::awaitable<int> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 0;
}

// A body source that never yields (until cancelled).
class StallingBody final : public bytes::ByteStream {
 public:
  asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
    // as_tuple turns cancellation into a returned error code, so next() ends with an ordinary
    // error and no exception.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::unexpected("stalled");
  }
};

// && runs both exchanges interleaved on one io_context, so the second starts while the first still
// occupies its connection. The result is the number of bodies that arrived whole.
asio::awaitable<std::size_t> two_at_once(std::shared_ptr<Client> client, Request a, Request b) {
  auto [x, y] = co_await (fetch_all(client, std::move(a)) && fetch_all(client, std::move(b)));
  co_return static_cast<std::size_t>(x.body.has_value()) +
      static_cast<std::size_t>(y.body.has_value());
}

TEST_F(ClientServer, PoolLimitsAndIdleTime) {
  start();
  auto small = client({.max_idle_per_host = 1});
  EXPECT_EQ(run_coro(context_, two_at_once(small, get("/"), get("/"))), 2u);
  EXPECT_EQ(server_->connections(), 2u);
  // The limit applies to idle connections, not open ones: both requests ran at once on two
  // connections, and one was kept afterwards.
  EXPECT_EQ(run_coro(context_, idle_of(small)), 1u);

  auto brief = client({.idle_timeout = 30ms});
  ASSERT_TRUE(fetch(brief, get("/")).body);
  run_coro(context_, pause(60ms));
  ASSERT_TRUE(fetch(brief, get("/")).body);
  // Two connections from the first client and two from this one: the pause of 60 ms outlasts the
  // idle time of 30 ms, so the second fetch had to connect again.
  EXPECT_EQ(server_->connections(), 4u);
}

// Time-outs too long for the clock's nanoseconds mean no limit: every exchange
// goes through, and the idle connection stays pooled.
TEST_F(ClientServer, HugeTimeOutsMeanNoLimit) {
  start();
  // The smallest whole number of milliseconds that no longer fits in 64-bit nanoseconds:
  // 9,223,372,036,854 still fits, 9,223,372,036,855 does not.
  constexpr std::int64_t kNanosOverflowMs = std::chrono::nanoseconds::max().count() / 1'000'000 + 1;
  // Multiplied by 1,000,000 in 64 bits, the second value wraps to 0 and the third to -1,000,000
  // ns, so a plain conversion would give deadlines that have already passed.
  const std::int64_t values[] = {kNanosOverflowMs, std::int64_t{1} << 62,
                                 std::numeric_limits<std::int64_t>::max()};
  std::size_t clients = 0;
  for (const std::int64_t ms : values) {
    SCOPED_TRACE(ms);
    const std::chrono::milliseconds huge(ms);
    auto c = client({.connect_timeout = huge,
                     .request_timeout = huge,
                     .timeout_covers_body = true,
                     .idle_timeout = huge,
                     .continue_timeout = huge});
    ++clients;
    int pulls = 0;
    auto sent = fetch(c, continue_put(&pulls));
    ASSERT_TRUE(sent.response) << sent.response.error().to_string();
    EXPECT_EQ(seen_.back().body, "data");
    for (int i = 0; i < 2; ++i) {
      auto got = fetch(c, get("/x"));
      ASSERT_TRUE(got.response) << got.response.error().to_string();
      EXPECT_EQ(got.body, "hello");
    }
    // Each client adds one connection for its three exchanges, so a pooled connection wrongly
    // treated as expired would raise the total.
    EXPECT_EQ(server_->connections(), clients);
  }
}

TEST_F(ClientServer, StalledBodySourceHitsTheRequestTimeout) {
  start();
  auto request = get("/put", {{"Content-Length", "10"}});
  request.method = "PUT";
  request.body = std::make_unique<StallingBody>();
  auto got = run_coro(context_, head_only(client({.request_timeout = 100ms}), std::move(request)));
  ASSERT_FALSE(got);
  // The limit covers sending the request as well. The source ends with an error of its own when
  // cancelled, yet the caller must see Timeout and not Body.
  EXPECT_EQ(got.error().kind, ErrorKind::Timeout);
}

TEST(ClientCreate, SettingsAreCheckedAndAnUncheckedTlsIsLogged) {
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(Client::create({}));
  // The default settings log nothing, so the single record found below comes from the client
  // created without certificate checks.
  EXPECT_TRUE(capture.sink().records().empty());
  ASSERT_TRUE(Client::create({.tls = {.verify_certificates = false}}));
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].target, "platform::http::client");
  // A proxy port of 0 cannot be dialled, and create() reports this before any request is made.
  auto no_port = Client::create({.proxy = ProxyConfig{"proxy.example", 0}});
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().kind, ErrorKind::InvalidRequest);
}

// Each io_context keeps its own connections, so a connection never serves two threads.
TEST(ClientShards, PoolsAreKeptPerIoContext) {
  asio::io_context server_context;
  // Keeps run() from returning while the server has nothing to do between requests.
  auto guard = asio::make_work_guard(server_context);
  auto server = Server::start(server_context.get_executor(), {},
                              [](ServerRequest&) -> asio::awaitable<ServerResponse> {
                                co_return ServerResponse{.body = "ok"};
                              });
  ASSERT_TRUE(server);
  std::thread server_thread([&] { server_context.run(); });
  auto c = *Client::create({});
  const auto url = fmt::format("http://127.0.0.1:{}/", (*server)->port());
  asio::io_context shard_a, shard_b;
  // Visits each context twice. The second visits must find the connections left by the first,
  // which keeps the total at two.
  for (auto* shard : {&shard_a, &shard_b, &shard_a, &shard_b}) {
    auto got = run_coro(*shard, fetch_all(c, Request{"GET", url, {}, nullptr}));
    EXPECT_EQ(got.body, "ok");
  }
  EXPECT_EQ((*server)->connections(), 2u);
  EXPECT_EQ(run_coro(shard_a, idle_of(c)), 1u);
  EXPECT_EQ(run_coro(shard_b, idle_of(c)), 1u);
  // A context that goes away takes its idle connections with it; a later
  // context, even at the same address, starts afresh.
  for (int i = 0; i < 2; ++i) {
    // Destroyed at the end of each round, so each round opens one connection: 2 + 1 + 1 gives the
    // 4 expected below.
    asio::io_context shard;
    auto got = run_coro(shard, fetch_all(c, Request{"GET", url, {}, nullptr}));
    EXPECT_EQ(got.body, "ok");
    EXPECT_EQ(run_coro(shard, idle_of(c)), 1u);
  }
  EXPECT_EQ((*server)->connections(), 4u);
  (*server)->stop();
  // Released after the stop, so run() returns once the remaining work is done. With the guard
  // still held, the join would wait forever.
  guard.reset();
  server_thread.join();
}

}  // namespace
}  // namespace platform::http
