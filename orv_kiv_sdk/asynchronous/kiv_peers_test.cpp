// The public-cloud client against real peers: nginx ending TLS in front of the
// emulator (extra CA, client certificates, verification on and off), tinyproxy
// tunnelling and forwarding, and virtual hosts under localhost found through
// the client's DNS cache.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/asynchronous/kiv/bucket_operations.h"
#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"
#include "orv_kiv_sdk/asynchronous/testing_peers.h"
#include "platform/bytes/bytes.h"
#include "platform/crc/crc64.h"
#include "platform/http/headers.h"

namespace orv_kiv_sdk::asynchronous::kiv {
namespace {

namespace asio = boost::asio;
using testing_peers::ClientSettings;
using testing_peers::kBucket;
using testing_peers::Peers;
using Client = std::shared_ptr<PublicKivClient>;

constexpr const char* kNoNginx = "nginx is not installed (scripts/setup installs it)";
constexpr const char* kNoTinyproxy = "tinyproxy is not installed (scripts/setup installs it)";

std::string object_data(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919 + seed) >> 3);
  return data;
}

// Where one request goes: the bucket and key, and the Host sent instead of
// the URL's own when the client dials a name other than the virtual host.
struct Target {
  std::string bucket = std::string(kBucket);
  std::string key;
  std::string host;
};

template <class Input>
Input input_for(const Target& target) {
  auto input = Input::make(target.bucket, target.key);
  input.request_host = target.host;
  return input;
}

asio::awaitable<KivResult<PutObjectOutput>> put_text(Client client, Target target,
                                                     std::string data) {
  auto input = input_for<PutObjectFromBufferInput>(target);
  input.set_content({platform::bytes::Bytes::from_string(std::move(data))});
  auto operation = put_object_from_buffer(std::move(client), input);
  co_return co_await std::move(operation);
}

asio::awaitable<KivResult<HeadObjectOutput>> head(Client client, Target target) {
  auto input = input_for<HeadObjectInput>(target);
  auto operation = head_object(std::move(client), input);
  co_return co_await std::move(operation);
}

// The whole body; a failure while reading it (length, CRC-64) is a client error.
asio::awaitable<KivResult<std::string>> get_text(Client client, Target target) {
  auto input = input_for<GetObjectInput>(target);
  auto operation = get_object(std::move(client), input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  std::string data;
  for (;;) {
    auto chunk = co_await output->content->next();
    if (!chunk) co_return std::unexpected(KivError::client_error_from_string(chunk.error()));
    if (!*chunk) break;
    data.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
  co_return data;
}

asio::awaitable<KivResult<ListBucketsOutput>> list_all_buckets(Client client) {
  ListBucketsInput input;
  auto operation = list_buckets(std::move(client), input);
  co_return co_await std::move(operation);
}

// The values of one header on every journal entry of a key.
std::vector<std::string> header_of(const std::vector<emulator::JournalEntry>& journal,
                                   std::string_view key, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& entry : journal) {
    if (entry.key != key) continue;
    out.emplace_back(platform::http::find_header(entry.headers, name).value_or("(none)"));
  }
  return out;
}

class KivPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = std::make_unique<Peers>(); }
  static void TearDownTestSuite() { peers_.reset(); }
  void SetUp() override { ASSERT_EQ(peers_->failure, ""); }

  Client client(const ClientSettings& settings) {
    auto made = peers_->client(settings, runtime_);
    EXPECT_TRUE(made) << made.error().format_message();
    return made ? *made : nullptr;
  }

  // Writes, heads and reads back one object; the CRC-64 is checked on both
  // ways (the client's switch is on by default).
  void round_trip(const Client& c, const Target& target, std::size_t size) {
    const std::string data = object_data(size, static_cast<unsigned>(target.key.size()));
    auto put = runtime_.block_on(put_text(c, target, data));
    ASSERT_TRUE(put) << put.error().format_message();
    EXPECT_EQ(put->hash_crc64ecma, platform::crc::crc64(data));
    auto meta = runtime_.block_on(head(c, target));
    ASSERT_TRUE(meta) << meta.error().format_message();
    EXPECT_EQ(meta->content_length, static_cast<std::int64_t>(size));
    EXPECT_EQ(meta->hash_crc64ecma, put->hash_crc64ecma);
    auto got = runtime_.block_on(get_text(c, target));
    ASSERT_TRUE(got) << got.error().format_message();
    EXPECT_TRUE(*got == data) << "read back " << got->size() << " bytes of " << size;
  }

  static std::string tls_host() {
    return fmt::format("{}.localhost:{}", kBucket, peers_->tls_port);
  }

  static inline std::unique_ptr<Peers> peers_;
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
};

TEST_F(KivPeersTest, TlsFrontWithExtraCa) {
  if (!peers_->has_nginx()) GTEST_SKIP() << kNoNginx;
  auto c = client({.endpoint = peers_->tls_endpoint()});
  ASSERT_TRUE(c);
  // Large enough to cross many TLS records and the 100-continue threshold.
  round_trip(c, {.key = "tls/large.bin"}, 3 * 1024 * 1024 + 17);
  round_trip(c, {.key = "tls/small.txt"}, 10);
  const auto fronts = header_of(peers_->journal(), "tls/large.bin", "x-test-front");
  ASSERT_EQ(fronts.size(), 3u);  // put, head, get
  for (const auto& front : fronts) EXPECT_TRUE(front.starts_with("TLSv1.")) << front;
}

TEST_F(KivPeersTest, CertificateVerification) {
  if (!peers_->has_nginx()) GTEST_SKIP() << kNoNginx;
  auto writer = client({.endpoint = peers_->tls_endpoint()});
  ASSERT_TRUE(runtime_.block_on(put_text(writer, {.key = "verify"}, "checked")));
  const struct {
    const char* name;
    ClientSettings settings;
    std::string bucket;
    const char* cause;  // empty: the request succeeds
  } cases[] = {
      {"untrusted issuer",
       {.endpoint = peers_->tls_endpoint(), .extra_ca = false},
       "bkt",
       "unable to get local issuer certificate"},
      // "other.localhost" resolves to loopback, but the certificate does not name it.
      {"name not in the certificate",
       {.endpoint = peers_->tls_endpoint()},
       "other",
       "hostname mismatch"},
      {"verification off",
       {.endpoint = peers_->tls_endpoint(), .extra_ca = false, .verify = false},
       "bkt",
       ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto c = client(cs.settings);
    ASSERT_TRUE(c);
    auto got = runtime_.block_on(get_text(c, {.bucket = cs.bucket, .key = "verify"}));
    if (*cs.cause == '\0') {
      ASSERT_TRUE(got) << got.error().format_message();
      EXPECT_EQ(*got, "checked");
      continue;
    }
    ASSERT_FALSE(got);
    const KivClientError* error = got.error().client();
    ASSERT_NE(error, nullptr) << got.error().format_message();
    EXPECT_EQ(error->message, "do request error");
    ASSERT_TRUE(error->cause);
    EXPECT_EQ(error->cause->kind, KivErrorCauseKind::HttpRequestError);
    EXPECT_NE(error->cause->text.find(cs.cause), std::string::npos) << error->cause->text;
  }
}

TEST_F(KivPeersTest, ClientIdentityRequiredByTheFront) {
  if (!peers_->has_nginx()) GTEST_SKIP() << kNoNginx;
  auto with_identity = client({.endpoint = peers_->mtls_endpoint(), .identity = true});
  ASSERT_TRUE(with_identity);
  round_trip(with_identity, {.key = "mtls/object"}, 100 * 1024 + 3);
  for (const auto& front : header_of(peers_->journal(), "mtls/object", "x-test-front"))
    EXPECT_TRUE(front.ends_with(" SUCCESS")) << front;

  // nginx answers a handshake without a certificate with 400.
  auto without = client({.endpoint = peers_->mtls_endpoint()});
  ASSERT_TRUE(without);
  auto refused = runtime_.block_on(head(without, {.key = "mtls/object"}));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is_server()) << refused.error().format_message();
  EXPECT_EQ(refused.error().server()->status_code, 400);
}

TEST_F(KivPeersTest, ProxyTunnelToTheTlsFront) {
  if (!peers_->has_nginx()) GTEST_SKIP() << kNoNginx;
  if (!peers_->has_tinyproxy()) GTEST_SKIP() << kNoTinyproxy;
  // The proxy resolves the tunnel's host itself, and the system resolver
  // knows localhost but not its subdomains: the client dials localhost and
  // names the virtual host in Host.
  auto c = client({.endpoint = peers_->tls_endpoint(),
                   .custom_domain = true,
                   .proxy_port = peers_->proxy_port});
  ASSERT_TRUE(c);
  round_trip(c, {.key = "proxy/tunnelled", .host = tls_host()}, 1024 * 1024 + 5);
  EXPECT_NE(peers_->proxy_log().find(fmt::format("CONNECT localhost:{} ", peers_->tls_port)),
            std::string::npos)
      << peers_->proxy_log();
  EXPECT_EQ(header_of(peers_->journal(), "proxy/tunnelled", "x-test-front").size(), 3u);
}

TEST_F(KivPeersTest, ProxyForwardsPlainRequests) {
  if (!peers_->has_tinyproxy()) GTEST_SKIP() << kNoTinyproxy;
  // A forwarding proxy resolves the URL's host and rewrites Host from it, so
  // only a request to the service's own name (localhost) gets through: the
  // account's bucket listing.
  auto c = client({.endpoint = peers_->plain_endpoint(), .proxy_port = peers_->proxy_port});
  ASSERT_TRUE(c);
  auto listed = runtime_.block_on(list_all_buckets(c));
  ASSERT_TRUE(listed) << listed.error().format_message();
  ASSERT_EQ(listed->buckets.size(), 1u);
  EXPECT_EQ(listed->buckets.front().name, kBucket);
  const auto journal = peers_->journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().operation, "ListBuckets");
  EXPECT_NE(
      platform::http::find_header(journal.back().headers, "via").value_or("").find("tinyproxy"),
      std::string::npos);
}

TEST_F(KivPeersTest, VirtualHostsUnderLocalhostResolveThroughTheDnsCache) {
  auto c = client({.endpoint = peers_->plain_endpoint(), .extra_ca = false});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->dns_cache);
  round_trip(c, {.key = "dns/object"}, 1000);
  const auto entry = runtime_.block_on(c->dns_cache->entry(fmt::format("{}.localhost", kBucket)));
  ASSERT_TRUE(entry);
  const bool loopback = std::all_of(entry->addrs.begin(), entry->addrs.end(),
                                    [](const auto& e) { return e.address().is_loopback(); });
  EXPECT_FALSE(entry->addrs.empty());
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::kiv
