// The request path against the internal-store emulator: discovery and name
// service lookups, signatures of every signed request shape, and answers read
// back through the response readers.
#include <gtest/gtest.h>

#include "emulator/internal/internal_emulator.h"
#include "jor_inner/testing/jwt_builder.h"
#include "kiv_sdk/body_reader.h"
#include "kiv_sdk/internal.h"
#include "kiv_sdk/reader.h"
#include "kiv_sdk/records/multipart.h"
#include "kiv_sdk/signer.h"
#include "kiv_sdk/transport.h"
#include "platform/http/body.h"
#include "platform/http/testing_run.h"

namespace kiv_sdk {
namespace {

namespace http = platform::http;
using platform::http::testing::run_coro;

constexpr const char* kBucket = "e2e-bucket";

// Each test gets its own emulator with one bucket and one key pair, AK/SK. Transports find it
// through the discovery address, which is overridden for the whole process, so TearDown has to put
// it back.
class InternalEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::internal::InternalEmulatorOptions options;
    options.buckets.push_back({.name = kBucket});
    options.keys.push_back({"AK", {.secret_key = "SK"}});
    // The same name is used as the service identifier in discovered_transport and as the name
    // service entry in the last test; the three must agree for a lookup to end at this store.
    options.store_services = {"kiv.api"};
    auto started = emulator::internal::InternalEmulator::start(std::move(options));
    // The streamed error text is evaluated only when the assertion fails, so error() is not called
    // on a successful start.
    ASSERT_TRUE(started) << started.error();
    emu_ = std::move(*started);
    dravik_sd::consul::set_agent_address_override("127.0.0.1:" +
                                                  std::to_string(emu_->discovery_port()));
  }
  void TearDown() override {
    // The override is cleared before the emulator stops, and also when SetUp failed and emu_ is
    // still null.
    dravik_sd::consul::set_agent_address_override(std::nullopt);
    if (emu_) emu_->stop();
  }

  // Creates a transport that has to look up its endpoint. With use_qel false the service
  // identifier is forced; with true the lookup may go through the name service, which then needs
  // an answer for kBucket. Null is returned on failure, so tests assert the pointer before using
  // it.
  std::shared_ptr<transport::Transport> discovered_transport(bool use_qel) {
    config::ClientConfig config;
    config.service_identifier = "kiv.api";
    config.cluster = "";
    config.region = "cn-local-1";
    config.use_qel = use_qel;
    config.force_service_identifier = !use_qel;
    auto shared = std::make_shared<const config::ClientConfig>(config);
    auto t = run_coro(io_, transport::Transport::create(shared, kBucket, [](std::string_view) {
                        return std::optional<std::string>();
                      }));
    EXPECT_TRUE(t) << t.error().format_message();
    return t ? *t : nullptr;
  }

  // Signs and sends one request; the answer's status and body.
  std::pair<unsigned, std::string> exchange(transport::Transport& t, TranslatedRequest request,
                                            const std::string& secret = "SK",
                                            std::optional<std::string> copy_source = std::nullopt) {
    // The bucket is set before signing so that the signer sees the same bucket that send is given
    // below.
    request.bucket = kBucket;
    config::ClientConfig config;
    config.region = "cn-local-1";
    SigningCredentials credentials = SigningKeyPair{"AK", secret, ""};
    // The copy source is signed first and its header is already in the map when sign_request runs
    // over the whole request.
    if (copy_source) {
      request.headers.insert_or_assign("x-kiv-copy-source", *copy_source);
      EXPECT_TRUE(signer::sign_copy_source(credentials, request, config, *copy_source));
    }
    EXPECT_TRUE(signer::sign_request(credentials, request, config));
    auto response = run_coro(io_, t.send(request.method, request.headers, std::move(request.body),
                                         request.bucket, request.key, request.query));
    EXPECT_TRUE(response) << response.error().format_message();
    // Status 0 would pass a check such as "below 300", but the EXPECT_TRUE above has already
    // failed the test by then.
    if (!response) return {0, ""};
    const unsigned status = response->status;
    auto body = run_coro(io_, internal::read_response_body(std::move(*response)));
    return {status, body ? *body : "<unreadable>"};
  }

  static TranslatedRequest put_object(std::string key, std::string content) {
    TranslatedRequest r{.operation = "PutObject", .method = Method::Put, .key = std::move(key)};
    // The length is taken here, before the next statement moves the content into the body.
    r.headers = {{"Content-Length", std::to_string(content.size())}};
    r.body = http::buffers_body({platform::bytes::Bytes::from_string(std::move(content))});
    return r;
  }

  // Declared before emu_, so it is destroyed after the emulator.
  boost::asio::io_context io_;
  std::unique_ptr<emulator::internal::InternalEmulator> emu_;
};

// The steps build on each other: the first upload is the object that the read, head, listing and
// both copies use, and the multipart steps share one upload id. Reordering them breaks the later
// ones.
TEST_F(InternalEmulatorTest, EverySignedShapeIsAccepted) {
  auto t = discovered_transport(false);
  ASSERT_TRUE(t);
  EXPECT_EQ(exchange(*t, put_object("dir/a b.txt", "hello world")).first, 200u);

  TranslatedRequest get{.operation = "GetObject", .method = Method::Get, .key = "dir/a b.txt"};
  // The range is inclusive at both ends: bytes 0 to 4 of "hello world" are the five letters of
  // "hello", answered with 206 rather than 200.
  get.headers = {{"Range", "bytes=0-4"}};
  auto got = exchange(*t, std::move(get));
  EXPECT_EQ(got.first, 206u);
  EXPECT_EQ(got.second, "hello");

  TranslatedRequest head{.operation = "HeadObject", .method = Method::Head, .key = "dir/a b.txt"};
  EXPECT_EQ(exchange(*t, std::move(head)).first, 200u);

  TranslatedRequest list{.operation = "ListObjectsType2", .method = Method::Get};
  list.query = {{"list-type", "2"}, {"prefix", "dir/"}, {"timeout", "5s"}};
  auto listed = exchange(*t, std::move(list));
  EXPECT_EQ(listed.first, 200u);
  EXPECT_NE(listed.second.find("a b.txt"), std::string::npos);

  // Encoded twice, as copy_source_header does it: "/e2e-bucket/dir/a%20b.txt" becomes
  // "%2Fe2e-bucket%2Fdir%2Fa%2520b.txt".
  const std::string source = internal::uri_encode(
      std::string("/") + kBucket + "/" + internal::uri_encode("dir/a b.txt", "/"), "");
  TranslatedRequest copy{.operation = "CopyObject", .method = Method::Post, .key = "copy.txt"};
  copy.query = {{"copyobject", ""}};
  EXPECT_EQ(exchange(*t, std::move(copy), "SK", source).first, 200u);

  TranslatedRequest create{.operation = "CreateMultipartUpload", .method = Method::Post, .key = "mp"};
  create.query = {{"uploads", ""}};
  auto created = exchange(*t, std::move(create));
  // An assertion that stops the test, because the steps below cannot run without the upload id
  // read from this answer.
  ASSERT_EQ(created.first, 200u) << created.second;
  auto record = CreateMultipartUploadOutputSigV1::from_json(created.second);
  ASSERT_TRUE(record) << created.second;
  EXPECT_EQ(record->success, 1);
  const std::string upload_id = record->payload.upload_id;
  ASSERT_FALSE(upload_id.empty()) << created.second;

  TranslatedRequest part = put_object("mp", "part-data");
  part.operation = "UploadPart";
  // This part sends the id as "uploadId" and the part copy below as "uploadID", so both spellings
  // are exercised against the same upload.
  ASSERT_TRUE(internal::set_part_params(part.query, upload_id, 1, true));
  EXPECT_EQ(exchange(*t, std::move(part)).first, 200u);

  TranslatedRequest part_copy{.operation = "UploadPartCopy", .method = Method::Put, .key = "mp"};
  ASSERT_TRUE(internal::set_part_params(part_copy.query, upload_id, 2, false));
  EXPECT_EQ(exchange(*t, std::move(part_copy), "SK", source).first, 200u);

  TranslatedRequest abort{.operation = "AbortMultipartUpload", .method = Method::Delete, .key = "mp"};
  ASSERT_TRUE(internal::set_upload_id(abort.query, upload_id, true));
  // Accepts whichever success status the store picks for a deletion, not just 200.
  EXPECT_LT(exchange(*t, std::move(abort)).first, 300u);

  TranslatedRequest del{.operation = "DeleteObject", .method = Method::Delete, .key = "copy.txt"};
  EXPECT_LT(exchange(*t, std::move(del)).first, 300u);
}

TEST_F(InternalEmulatorTest, WrongSecretIsRefusedAsAServerError) {
  auto t = discovered_transport(false);
  ASSERT_TRUE(t);
  TranslatedRequest request = put_object("k", "x");
  // Signing and sending are spelled out here instead of using exchange, because the test needs the
  // response itself to pass through read_response.
  request.bucket = kBucket;
  config::ClientConfig config;
  config.region = "cn-local-1";
  ASSERT_TRUE(signer::sign_request(SigningKeyPair{"AK", "wrong", ""}, request, config));
  auto response = run_coro(io_, t->send(request.method, request.headers, std::move(request.body),
                                        request.bucket, request.key, request.query));
  ASSERT_TRUE(response);
  // The parser would answer 0 for whatever it is given, so the failure asserted below must come
  // from read_response judging the status, before a parsed result is accepted.
  auto read = run_coro(io_, internal::read_response<int>(
                                TranslatedRequest{}, std::move(*response), 0,
                                [](TranslatedRequest, http::Response, RequestInfo, StringMap,
                                   std::uint8_t) -> boost::asio::awaitable<KivResult<int>> {
                                  co_return 0;
                                }));
  ASSERT_FALSE(read);
  const auto* e = read.error().server();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status_code, 403);
  // With a 403 status the code is expected to be the status number as text.
  EXPECT_EQ(e->code, "403");
  EXPECT_FALSE(e->request_id.empty());
}

TEST_F(InternalEmulatorTest, IdentityTokensAuthenticateUnsignedRequests) {
  auto t = discovered_transport(false);
  ASSERT_TRUE(t);
  struct Case {
    std::string token;
    bool accepted;
  };
  const Case cases[] = {{jor_inner::testing::jwt_expiring_in(std::chrono::seconds(3600)), true},
                        {jor_inner::testing::jwt_expiring_in(std::chrono::seconds(-60)), false}};
  // No signer is called in this loop, so the token is the only thing that can authenticate the
  // upload. One token expires an hour ahead and must be accepted; the other expired a minute ago
  // and must be refused.
  for (const auto& c : cases) {
    auto headers = internal::identity_headers(c.token, "svc");
    ASSERT_TRUE(headers);
    TranslatedRequest request = put_object("by-token", "x");
    request.headers.insert_or_assign("x-kiv-jortoken-with-acp", headers->token);
    request.headers.insert_or_assign("x-kiv-service-name", headers->service_name);
    auto response = run_coro(io_, t->send(request.method, request.headers, std::move(request.body),
                                          std::string(kBucket), request.key, request.query));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status < 300, c.accepted) << response->status;
  }
}

TEST_F(InternalEmulatorTest, NameServiceLeadsToTheStore) {
  emulator::internal::QsnAnswer answer;
  answer.entries.push_back({.qsn = "kiv.api", .weight = 1});
  // The answer is registered before the transport is created, so the lookup finds it whether it
  // happens at creation or at the first send.
  emu_->name_service().set_bucket(kBucket, answer);
  auto t = discovered_transport(true);
  ASSERT_TRUE(t);
  EXPECT_EQ(exchange(*t, put_object("via-qel", "x")).first, 200u);
}

}  // namespace
}  // namespace kiv_sdk
