// kiv-pel-emulator on its own: plain HTTP requests without the SDK, so the
// emulator's rules are checked independently of the client's.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "emulator/pel/pel_emulator.h"
#include "platform/async/runtime.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/sha256.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/http/testing_run.h"
#include "platform/time/clock.h"
#include "platform/time/format.h"

namespace pel_emulator {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;

// A status of 0 means no response arrived at all, so a comparison with any real status code fails
// without a separate error field.
struct Answer {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
};

// Both parameters are taken by value so that the coroutine owns them across its suspensions;
// callers pass temporaries. A failed exchange returns the default Answer instead of an error.
asio::awaitable<Answer> exchange(std::shared_ptr<http::Client> client, http::Request request) {
  auto response = co_await client->execute(std::move(request));
  Answer a;
  if (!response) co_return a;
  a.status = response->status;
  a.headers = response->headers;
  // The body is read with a limit of 1 << 20 (1,048,576) bytes. A failed read becomes an empty
  // body while the status and headers stay, so only a check on the text notices it.
  auto text = co_await http::read_to_end(*response->body, 1 << 20);
  a.body = text ? *text : "";
  co_return a;
}

// The target is appended to the endpoint unchanged, so callers must already have percent-encoded
// the path and query.
http::Request request_to(const PelEmulator& emulator, std::string method, std::string target,
                         http::Headers headers, std::string body) {
  http::Request r;
  r.method = std::move(method);
  r.url = emulator.endpoint() + target;
  r.headers = std::move(headers);
  // POST and PUT announce a length even for an empty body, as "content-length: 0"; a GET, HEAD or
  // DELETE without a body gets neither the header nor a body.
  if (!body.empty() || r.method == "POST" || r.method == "PUT") {
    // The size has to be taken before the next line moves the string away.
    r.headers.emplace_back("content-length", std::to_string(body.size()));
    r.body = http::buffers_body({platform::bytes::Bytes::from_string(std::move(body))});
  }
  return r;
}

class PelEmulatorTest : public ::testing::Test {
 protected:
  PelEmulatorTest() {
    EmulatorOptions options;
    options.service.token_lifetime = 60;
    emulator_ = std::move(*PelEmulator::start(options));
    http_ = *http::Client::create({});
  }

  // Blocks until the whole answer is in. The endpoint is taken from emulator_ on each call, so a
  // test that replaces emulator_ reaches the new instance without further setup.
  Answer call(std::string method, std::string target, http::Headers headers = {}, std::string body = {}) {
    return runtime_.block_on(
        exchange(http_, request_to(*emulator_, std::move(method), std::move(target), std::move(headers), std::move(body))));
  }

  // A signature written out from the wire description, step by step.
  http::Headers signed_headers(const std::string& method, const std::string& path, std::string x_date,
                               const std::string& secret = "pel-secret-key") {
    // The host is part of the signed text and is also sent as a header, so both must be the same
    // string, port included.
    const std::string host = "127.0.0.1:" + std::to_string(emulator_->port());
    // The empty line after the path is the query, so this signs only targets without one. The last
    // line hashes the literal UNSIGNED-PAYLOAD, which leaves the request body outside the
    // signature.
    const std::string canonical = method + "\n" + path + "\n\nhost:" + host + "\nx-date:" + x_date +
                                  "\n\nhost;x-date\n" + platform::crypto::sha256_hex(std::string_view("UNSIGNED-PAYLOAD"));
    // The day must come from the same x_date that is sent: it goes into the scope, the first key
    // step and the credential.
    const std::string date = x_date.substr(0, 8);
    const std::string to_sign = "HMAC-SHA256\n" + x_date + "\n" + date + "/cn-beijing/kiv/request\n" +
                                platform::crypto::sha256_hex(canonical);
    // The signing key is a chain: the secret keys the HMAC of the day, and each result keys the
    // next step. Changing the order of the steps gives a different key.
    auto key = platform::crypto::hmac_sha256(secret, date);
    for (std::string_view step : {"cn-beijing", "kiv", "request"}) {
      key = platform::crypto::hmac_sha256(key, std::span(reinterpret_cast<const std::uint8_t*>(step.data()), step.size()));
    }
    const auto mac = platform::crypto::hmac_sha256(
        key, std::span(reinterpret_cast<const std::uint8_t*>(to_sign.data()), to_sign.size()));
    // The access key and region are the ServiceConfig defaults and only the secret varies, so a
    // wrong secret yields a header that is well formed but has a bad signature.
    return {{"host", host},
            {"x-date", x_date},
            {"authorization", "HMAC-SHA256 Credential=pel-access-key/" + date +
                                  "/cn-beijing/kiv/request, SignedHeaders=host;x-date, Signature=" +
                                  platform::crypto::hex_lower(mac)}};
  }

  // A negative shift gives a time in the past. The base is this machine's clock, unaffected by the
  // emulator's clock offset.
  static std::string now_date(std::chrono::seconds shift = {}) {
    return platform::time::format_compact(platform::time::now_utc() + shift);
  }

  // Members are destroyed in reverse order, so the client reference and the runtime go before the
  // emulator they talk to.
  std::unique_ptr<PelEmulator> emulator_;
  platform::async::Runtime runtime_{{.worker_threads = 1}};
  std::shared_ptr<http::Client> http_;
};

// allowed_skew keeps its default of 900 seconds, so a signature 3600 seconds old is refused
// although its secret is right.
TEST_F(PelEmulatorTest, SignaturesWithinTheAllowedSkewOnly) {
  const std::string path = "/v1/instances/i/spaces/s";
  struct Case {
    std::chrono::seconds shift;
    std::string secret;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {std::chrono::seconds(0), "pel-secret-key", 200},
      {std::chrono::seconds(0), "wrong", 401},
      {std::chrono::seconds(-3600), "pel-secret-key", 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("GET", path, signed_headers("GET", path, now_date(c.shift), c.secret)).status, c.status);
  }
  // A clock set an hour back accepts what an hour-old client signs.
  ASSERT_EQ(call("POST", "/_emulator/clock", {}, R"({"offset_seconds":0})").status, 200u);
  emulator_->service().set_clock_offset(std::chrono::seconds(-3600));
  EXPECT_EQ(call("GET", path, signed_headers("GET", path, now_date(std::chrono::seconds(-3600)))).status, 200u);
  EXPECT_EQ(call("GET", path).status, 401u);
}

TEST_F(PelEmulatorTest, TokensRotateExpireAndAreCounted) {
  auto first = call("POST", "/v2/oauth/token", {}, R"({"grant_type":"refresh_token","refresh_token":"rt-initial"})");
  ASSERT_EQ(first.status, 200u);
  EXPECT_NE(first.body.find(R"("refresh_token":"rt-1")"), std::string::npos);
  EXPECT_NE(first.body.find(R"("expires_in":60)"), std::string::npos);
  // The used refresh token is gone.
  EXPECT_EQ(call("POST", "/v2/oauth/token", {}, R"({"grant_type":"refresh_token","refresh_token":"rt-initial"})").status, 400u);
  // The refused refresh counts too: one success and one 400 make 2.
  EXPECT_EQ(emulator_->service().tokens().token_calls(), 2u);

  const std::string path = "/v1/instances/i/spaces/s";
  EXPECT_EQ(call("GET", path, {{"authorization", "Bearer at-1"}}).status, 200u);
  emulator_->service().tokens().revoke("at-1");
  EXPECT_EQ(call("GET", path, {{"authorization", "Bearer at-1"}}).status, 401u);

  // A lifetime of 0 registers a token that has already run out, which gives the ExpiredToken
  // answer without waiting.
  ASSERT_EQ(call("POST", "/_emulator/tokens", {}, R"({"access_token":"old","refresh_token":"r","expires_in":0})").status, 200u);
  auto expired = call("GET", path, {{"authorization", "Bearer old"}});
  EXPECT_EQ(expired.status, 401u);
  EXPECT_NE(expired.body.find("ExpiredToken"), std::string::npos);
}

TEST_F(PelEmulatorTest, FilesFoldersAndListings) {
  EmulatorOptions open;
  open.service.require_auth = false;
  // The replacement starts before the assignment destroys the fixture's instance, and the test
  // begins with an empty store.
  emulator_ = std::move(*PelEmulator::start(open));
  const std::string files = "/v1/instances/i/spaces/s/files/";
  // The colon is escaped because a plain one introduces an action, as in ":uploadPart"; the
  // listing below shows the decoded name.
  ASSERT_EQ(call("POST", files + "d/a%3Ab.txt", {}, "0123456789").status, 200u);
  ASSERT_EQ(call("PUT", files + "d/e/f", {}, "x").status, 200u);
  EXPECT_EQ(call("POST", files + "d/a%3Ab.txt", {{"If-None-Match", "*"}}, "again").status, 409u);

  // Both ends of the range are inclusive, so 2-4 of "0123456789" is three bytes, "234". A start of
  // 20 lies past the ten bytes and gets 416.
  auto ranged = call("GET", files + "d/a%3Ab.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(ranged.status, 206u);
  EXPECT_EQ(ranged.body, "234");
  EXPECT_EQ(call("GET", files + "d/a%3Ab.txt", {{"Range", "bytes=20-"}}).status, 416u);

  // With prefix "d/" and delimiter "/", d/a:b.txt is listed as a file, while d/e/f is folded into
  // the folder "d/e/".
  auto listing = call("GET", "/v1/instances/i/spaces/s/files?prefix=d%2F&delimiter=%2F");
  EXPECT_NE(listing.body.find(R"("FilePath":"d/a:b.txt")"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find(R"("Folder":"d/e/")"), std::string::npos) << listing.body;
  EXPECT_EQ(call("GET", "/v1/instances/i/spaces/s/files?limit=0").status, 400u);

  // Renaming the folder carries everything below it along: d/e/f is then found as n/e/f.
  EXPECT_EQ(call("POST", "/v1/instances/i/spaces/s/folders/d", {}, R"({"NewFolderPath":"n","ForbidOverwrite":false})").status, 200u);
  EXPECT_EQ(call("HEAD", files + "n/e/f").status, 200u);
  EXPECT_EQ(call("HEAD", files + "n").status, 200u);  // a folder
  EXPECT_EQ(call("DELETE", "/v1/instances/i/spaces/s/folders/n").status, 200u);
  EXPECT_EQ(call("HEAD", files + "n/e/f").status, 404u);

  auto space = call("GET", "/v1/instances/i/spaces/s");
  // Deleting the folder removed both files, so the used size is back to 0, yet the space itself is
  // still listed.
  EXPECT_NE(space.body.find(R"("StorageSizeUsed":"0")"), std::string::npos) << space.body;
  EXPECT_NE(call("GET", "/v1/instances/i/spaces").body.find(R"("SpaceID":"s")"), std::string::npos);
}

TEST_F(PelEmulatorTest, MultipartRefusesPartNumbersOutOfRange) {
  EmulatorOptions open;
  open.service.require_auth = false;
  emulator_ = std::move(*PelEmulator::start(open));
  const std::string file = "/v1/instances/i/spaces/s/files/big";
  auto init = call("POST", file + ":initiateMultipart", {}, "{}");
  ASSERT_EQ(init.status, 200u);
  const auto at = init.body.find("upload-");
  // The id runs from "upload-" up to the closing quote and keeps that prefix.
  const std::string id = init.body.substr(at, init.body.find('"', at) - at);
  // 4294967297 is 2^32 + 1, which would pass as part 1 if the number were cut to 32 bits.
  for (std::string n : {"0", "10001", "4294967297", "-1", "x"}) {
    EXPECT_EQ(call("PUT", file + ":uploadPart?uploadId=" + id + "&partNumber=" + n, {}, "p").status, 400u) << n;
  }
  // A valid part accepted under the same id shows that the refusals above were due to the numbers
  // and not the upload.
  ASSERT_EQ(call("PUT", file + ":uploadPart?uploadId=" + id + "&partNumber=1", {}, "p").status, 200u);
  EXPECT_EQ(call("DELETE", file + ":abortMultipart?uploadId=" + id).status, 200u);
  EXPECT_EQ(call("PUT", file + ":uploadPart?uploadId=" + id + "&partNumber=1", {}, "p").status, 404u);
}

TEST_F(PelEmulatorTest, JournalAndFaultsThroughTheControlApi) {
  ASSERT_EQ(call("POST", "/_emulator/faults", {}, R"({"operation":"GetSpace","status":503})").status, 200u);
  // The request carries no authorization although this emulator requires it; getting 503 and not
  // 401 shows that the scripted fault is answered first.
  EXPECT_EQ(call("GET", "/v1/instances/i/spaces/s").status, 503u);
  auto journal = call("GET", "/_emulator/journal");
  EXPECT_NE(journal.body.find(R"("Operation":"GetSpace")"), std::string::npos);
  EXPECT_NE(journal.body.find(R"("Status":503)"), std::string::npos);
  EXPECT_NE(call("GET", "/_emulator/stats").body.find(R"("token_calls":0)"), std::string::npos);
}

// Several clients at once, each on its own connection, against a service
// served on several threads: every write lands and every request gets an id
// of its own.
TEST_F(PelEmulatorTest, ServesConcurrentClientsOnSeveralThreads) {
  EmulatorOptions options;
  options.service.require_auth = false;
  options.threads = 4;
  emulator_ = std::move(*PelEmulator::start(options));
  constexpr int kClients = 4;
  constexpr int kFiles = 20;
  struct Outcome {
    int failures = 0;
    std::vector<std::string> request_ids;
  };
  // Sized before the threads start, so the elements never move; each thread writes only its own
  // element and needs no lock.
  std::vector<Outcome> outcomes(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop goes on changing it; the rest is by reference, which
    // holds because the threads are joined before those locals end.
    clients.emplace_back([&, c] {
      Outcome& out = outcomes[c];
      asio::io_context context;
      auto client = http::Client::create({});
      if (!client) {
        ++out.failures;
        return;
      }
      auto run = [&](std::string method, std::string target, std::string body) {
        auto a = http::testing::run_coro(
            context, exchange(*client, request_to(*emulator_, std::move(method), std::move(target), {}, std::move(body))));
        if (auto id = http::find_header(a.headers, "x-pel-request-id")) out.request_ids.emplace_back(*id);
        return a;
      };
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "c" + std::to_string(c) + "-" + std::to_string(i);
        const std::string file = "/v1/instances/i/spaces/s/files/" + name;
        // Each file contains its own name, so a mixed-up write shows in the read. A failed PUT
        // skips the GET.
        if (run("PUT", file, name).status != 200 || run("GET", file, "").body != name) ++out.failures;
      }
    });
  }
  // The outcomes may be read only after every thread has been joined.
  for (auto& t : clients) t.join();
  std::set<std::string> ids;
  for (const auto& out : outcomes) {
    EXPECT_EQ(out.failures, 0);
    ids.insert(out.request_ids.begin(), out.request_ids.end());
  }
  // 4 clients * 20 files * 2 requests make 160 ids; the set drops duplicates, so a repeated or
  // missing id lowers the count.
  EXPECT_EQ(ids.size(), std::size_t{kClients * kFiles * 2});
  auto listing = call("GET", "/v1/instances/i/spaces/s/files");
  for (int c = 0; c < kClients; ++c) {
    const std::string last = "c" + std::to_string(c) + "-" + std::to_string(kFiles - 1);
    EXPECT_NE(listing.body.find("\"FilePath\":\"" + last + "\""), std::string::npos) << last;
  }
}

}  // namespace
}  // namespace pel_emulator
