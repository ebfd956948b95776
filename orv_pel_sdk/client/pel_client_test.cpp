// The SDK against kiv-pel-emulator: exact requests, signatures and tokens,
// retry rules, redirects, body caps and CRC-64 checks.
#include "orv_pel_sdk/client/pel_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "emulator/pel/pel_emulator.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "orv_pel_sdk/request_inputs.h"
#include "platform/async/runtime.h"
#include "platform/http/body.h"
#include "platform/log/capture.h"

namespace orv_pel_sdk {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using emulator::FaultAction;
using emulator::FaultRule;
using namespace std::chrono_literals;

constexpr std::string_view kInstance = "inst-1";
constexpr std::string_view kSpace = "space-1";

// Reads until the body yields an empty optional or an error. Bytes received before a failure are
// still returned, and error is written only on failure, so a caller who reuses the string must
// clear it first.
std::string drain_body(ByteStream& body, std::string* error) {
  std::string out;
  // The coroutine captures nothing and takes pointers as parameters: parameters are copied into
  // its frame, while captures would live in the closure object.
  auto run = [](ByteStream* b, std::string* o, std::string* e) -> asio::awaitable<void> {
    while (true) {
      auto chunk = co_await b->next();
      if (!chunk) {
        *e = chunk.error();
        co_return;
      }
      // An empty optional inside a successful result marks the end of the body, which is different
      // from the error case above.
      if (!*chunk) co_return;
      o->append((*chunk)->view());
    }
  };
  // A separate runtime drives the read, so the download continues on other threads than those that
  // ran the request. block_on returns after the coroutine ends, which keeps the pointers to out
  // and error valid throughout.
  platform::async::Runtime runtime({.worker_threads = 1});
  runtime.block_on(run(&body, &out, error));
  return out;
}

// Each test gets a new emulator and so a new journal, which is why request counts and journal
// indexes can start from zero. The helpers block the test thread, so a journal read after run()
// sees the finished call.
class PelClientTest : public ::testing::Test {
 protected:
  PelClientTest() {
    pel_emulator::EmulatorOptions options;
    // This is the token the worker test hands to oauth_client as its starting access token, so its
    // first put is accepted before a refresh has happened.
    options.service.access_token = "at-seed";
    emulator_ = std::move(*pel_emulator::PelEmulator::start(options));
  }

  PelConfig config() const {
    PelConfig c;
    // The trailing slash is deliberate: the journal targets and the logged URL are expected with a
    // single slash before v1, so the client has to join endpoint and path without doubling it.
    c.endpoint = emulator_->endpoint() + "/";
    // Millisecond delays keep the retry tests quick. The 1 ms base also shows up as delay_ms=1 in
    // the log line that the connect failure test expects.
    c.retry_base_delay = 1ms;
    c.retry_max_delay = 4ms;
    return c;
  }

  std::shared_ptr<PelClient> client(PelConfig c, credential::Credentials creds) {
    return *PelClient::build(std::move(c), std::move(creds));
  }
  // The default pair is one the emulator accepts with the options set above; passing another
  // secret keeps the access key but makes the signature wrong.
  std::shared_ptr<PelClient> signed_client(std::string secret = "pel-secret-key") {
    return client(config(),
                  credential::StaticCredentials{"pel-access-key", std::move(secret), std::nullopt});
  }

  // Blocks the calling thread until the coroutine finishes on the fixture's two-worker runtime,
  // and hands back its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Stores a small in-memory body with one metadata entry. The mixed-case key "Color" lets the
  // round-trip test see that it comes back as "color".
  PelResult<PutFileOutput> put(PelClient& c, std::string path, std::string data,
                               bool forbid = false) {
    PutFileInput in;
    in.instance_id = kInstance;
    in.space_id = kSpace;
    in.file_path = std::move(path);
    in.body = UploadBody{Bytes::from_string(std::move(data))};
    in.forbid_overwrite = forbid;
    in.meta = {{"Color", "blue"}};
    return run(c.put_file(std::move(in)));
  }

  // Returns a copy taken at the time of the call. Entries held by a test don't change when the
  // journal is cleared or further requests arrive, so it must be fetched again after them.
  std::vector<emulator::JournalEntry> journal() { return emulator_->service().journal().entries(); }
  // Queues a prepared misbehaviour for the named operation. The tests rely on a rule with the
  // default times being spent by one matching request, and on times = 0 keeping it in force.
  void fault(FaultRule rule) { emulator_->service().faults().add(std::move(rule)); }

  // Members are destroyed in reverse order, so the runtime goes first and the emulator is still
  // there while the runtime's threads wind down.
  std::unique_ptr<pel_emulator::PelEmulator> emulator_;
  platform::async::Runtime runtime_{{.worker_threads = 2}};
};

// An absent header gives nullopt and a header sent with an empty value gives "". The
// upload_part_copy check near the end depends on that difference.
std::optional<std::string> header_of(const emulator::JournalEntry& e, std::string_view name) {
  auto v = http::find_header(e.headers, name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// The file path holds a space, a question mark, a hash and a percent sign, each of which would
// change the meaning of a URL if it were sent unescaped.
TEST_F(PelClientTest, SignedCallsRoundTripWithTheirExactRequests) {
  auto c = signed_client();
  auto put_result = put(*c, "dir/a b?c#d%e.txt", "hello file space");
  // The text after << is evaluated only if the check fails, so error() is not called on a
  // successful result. The same pattern is used throughout.
  ASSERT_TRUE(put_result) << put_result.error().to_string();
  EXPECT_EQ(put_result->file_path, "dir/a b?c#d%e.txt");
  EXPECT_EQ(put_result->hash_crc64_ecma,
            platform::crc::crc64(std::string_view("hello file space")));

  auto head = run(c->head_file({std::string(kInstance), std::string(kSpace), "dir/a b?c#d%e.txt"}));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->file.size, 16);
  EXPECT_EQ(head->file.content_type, "text/plain");
  EXPECT_EQ(head->file.meta.at("color"), "blue");

  GetFileInput whole{std::string(kInstance), std::string(kSpace), "dir/a b?c#d%e.txt"};
  auto get = run(c->get_file(whole));
  ASSERT_TRUE(get) << get.error().to_string();
  std::string error;
  EXPECT_EQ(drain_body(*get->body, &error), "hello file space");
  EXPECT_EQ(error, "");

  GetFileInput ranged = whole;
  // Both ends are inclusive. In "hello file space" offset 6 is the f and offset 9 the e, so four
  // bytes come back.
  ranged.range_start = 6;
  ranged.range_end = 9;
  auto part = run(c->get_file(ranged));
  ASSERT_TRUE(part);
  EXPECT_EQ(drain_body(*part->body, &error), "file");
  EXPECT_EQ(part->content_range, "bytes 6-9/16");

  auto space = run(c->get_space({std::string(kInstance), std::string(kSpace)}));
  ASSERT_TRUE(space) << space.error().to_string();
  ASSERT_TRUE(space->space.usage);
  // The one stored file has 16 bytes, and the usage figure arrives as a string rather than a
  // number.
  EXPECT_EQ(space->space.usage->storage_size_used, "16");

  const auto entries = journal();
  ASSERT_EQ(entries.size(), 5u);
  // Escaping works within path segments: the slash after dir stays, while space becomes %20, ?
  // becomes %3F, # becomes %23 and the literal % becomes %25.
  const std::string file = "/v1/instances/inst-1/spaces/space-1/files/dir/a%20b%3Fc%23d%25e.txt";
  struct Expect {
    std::string method, target, operation;
  };
  // The order matches the calls above. A GetFile target ends in a bare question mark even with no
  // query parameters, and the ranged read has the same target because its range travels as a
  // header.
  const std::vector<Expect> expected = {
      {"POST", file, "PutFile"},
      {"HEAD", file, "HeadFile"},
      {"GET", file + "?", "GetFile"},
      {"GET", file + "?", "GetFile"},
      {"GET", "/v1/instances/inst-1/spaces/space-1", "GetSpace"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].method, expected[i].method);
    EXPECT_EQ(entries[i].target, expected[i].target);
    EXPECT_EQ(entries[i].operation, expected[i].operation);
    // The journal's key is the decoded file path, so it equals what the caller passed in. The
    // GetSpace call at index 4 addresses no file and has an empty key.
    EXPECT_EQ(entries[i].key, i < 4 ? "dir/a b?c#d%e.txt" : "");
    // Index 3 is the ranged read, which is answered with 206 Partial Content.
    EXPECT_EQ(entries[i].status, i == 3 ? 206u : 200u);
    EXPECT_TRUE(header_of(entries[i], "x-date"));
    EXPECT_EQ(header_of(entries[i], "host"), "127.0.0.1:" + std::to_string(emulator_->port()));
    // The journal masks the credential, so this shows that the header was sent but not what it
    // held. That the signature is right follows from the success statuses.
    EXPECT_EQ(header_of(entries[i], "authorization"), "****");
    // The marker header belongs to repeated attempts, so a first attempt must not carry it.
    EXPECT_FALSE(header_of(entries[i], "x-sdk-retry-count"));
  }
  EXPECT_EQ(header_of(entries[0], "x-pel-meta-color"), "blue");
  EXPECT_EQ(header_of(entries[3], "Range"), "bytes=6-9");
}

// Builds one file from an uploaded part and a copied part, then copies the result. Some steps go
// through read_json_answer with hand-built requests, and decode_answer turns the JSON into the
// typed output.
TEST_F(PelClientTest, MultipartAndJsonRequestsRoundTrip) {
  auto c = signed_client();
  // Source for the copied second part. Its bytes are all alike, so the expected content of the
  // assembled file is easy to write out.
  ASSERT_TRUE(put(*c, "src.bin", std::string(1000, 's')));
  auto path = file_path(kInstance, kSpace, "big.bin", ":initiateMultipart");
  PelRequest init;
  init.method = "POST";
  init.path = *path;
  init.body =
      UploadBody{UploadBody::Json{*InitiateMultipartUploadInput{"application/x-test"}.serialize()}};
  auto started = run(c->read_json_answer(std::move(init), false));
  ASSERT_TRUE(started) << started.error().to_string();
  const auto upload = decode_answer<InitiateMultipartUploadOutput>(*started);
  ASSERT_TRUE(upload);

  UploadPartInput p1;
  p1.instance_id = kInstance;
  p1.space_id = kSpace;
  p1.file_path = "big.bin";
  p1.upload_id = upload->upload_id;
  p1.part_number = 1;
  // Two separate buffers form one part body, sent as the four bytes "abcd".
  p1.body = UploadBody{std::vector<Bytes>{Bytes::copy_of("ab"), Bytes::copy_of("cd")}};
  auto part1 = run(c->upload_part(std::move(p1)));
  ASSERT_TRUE(part1) << part1.error().to_string();

  PelRequest copy_part;
  copy_part.method = "PUT";
  copy_part.path = *file_path(kInstance, kSpace, "big.bin", ":uploadPartCopy");
  copy_part.query = QueryPairs{{"uploadId", upload->upload_id}, {"partNumber", "2"}};
  // The range 0 to 9 is inclusive and takes 10 bytes of the source. With the 4 bytes of part 1 the
  // finished file has 14.
  copy_part.body = UploadBody{UploadBody::Json{*UploadPartCopyInput{"src.bin", 0, 9}.serialize()}};
  auto part2 = run(c->read_json_answer(std::move(copy_part), false));
  ASSERT_TRUE(part2) << part2.error().to_string();
  auto part2_record = decode_answer<UploadPartCopyOutput>(*part2);
  // Decoding alone does not prove that an ETag is there, so require_etag is asked before the value
  // goes into the completion request.
  ASSERT_TRUE(part2_record && require_etag(*part2_record));

  PelRequest complete;
  complete.method = "POST";
  complete.path = *file_path(kInstance, kSpace, "big.bin", ":completeMultipart");
  // The completion lists each part number with the ETag its own upload or copy returned, in
  // ascending order.
  complete.body = UploadBody{UploadBody::Json{*CompleteMultipartUploadInput{
      upload->upload_id,
      {{1, part1->etag}, {2, part2_record->etag}}}.serialize()}};
  auto done = run(c->read_json_answer(std::move(complete), false));
  ASSERT_TRUE(done) << done.error().to_string();
  auto record = decode_answer<CompleteMultipartUploadOutput>(*done);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size, 14);
  EXPECT_EQ(record->hash_crc64_ecma, platform::crc::crc64(std::string_view("abcdssssssssss")));

  PelRequest copy;
  copy.method = "POST";
  copy.path = *file_path(kInstance, kSpace, "big.bin", ":copy");
  copy.body = UploadBody{
      UploadBody::Json{*CopyFileInput{std::string(kSpace), "copied.bin", false}.serialize()}};
  auto copied = run(c->read_json_answer(std::move(copy), false));
  ASSERT_TRUE(copied);
  auto copy_record = decode_answer<CopyFileOutput>(*copied);
  ASSERT_TRUE(copy_record);
  EXPECT_TRUE(check_status(*copy_record));

  const auto entries = journal();
  // Index 0 is the put of src.bin and index 1 the initiate call, so index 2 is the part upload.
  // The exact string also fixes the order of the query parameters.
  EXPECT_EQ(entries[2].target,
            "/v1/instances/inst-1/spaces/space-1/files/big.bin:uploadPart?uploadId=" +
                upload->upload_id + "&partNumber=1");
  // The part input names no content type, so this is the value the client fills in.
  EXPECT_EQ(header_of(entries[2], "Content-Type"), "application/octet-stream");
}

// A copy can be answered with HTTP 200 and still have failed. Reading and decoding both succeed
// here, and check_status is the step that turns the body's Status into an error.
TEST_F(PelClientTest, CopyAnsweredWithAFailedStatusIsRefused) {
  auto c = signed_client();
  ASSERT_TRUE(put(*c, "a", "x"));
  fault({.operation = "CopyFile", .status = 200, .body = R"({"Status":"failed"})"});
  PelRequest copy;
  copy.method = "POST";
  copy.path = *file_path(kInstance, kSpace, "a", ":copy");
  copy.body =
      UploadBody{UploadBody::Json{*CopyFileInput{std::string(kSpace), "b", false}.serialize()}};
  auto answer = run(c->read_json_answer(std::move(copy), false));
  ASSERT_TRUE(answer);
  auto record = decode_answer<CopyFileOutput>(*answer);
  ASSERT_TRUE(record);
  EXPECT_EQ(check_status(*record).error().to_string(),
            "invalid response: copy_file response status is not Success: failed");
}

// Dot segments can be resolved away by URL handling: "a/../b" would become "b" and address a
// different file. They are refused by the client, as the empty journal at the end shows.
TEST_F(PelClientTest, PathsThatCouldChangeTheTargetAreRefused) {
  auto c = signed_client();
  for (std::string bad : {"a/../b", ".", "a/./b", ".."}) {
    auto r = put(*c, bad, "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("segments are not allowed"), std::string::npos) << bad;
  }
  // A raw hash would start the URL fragment and cut off the rest of the path, so identifiers are
  // checked as well as file paths.
  auto r = run(c->get_space({"i", "s#t"}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("is not allowed"), std::string::npos);
  EXPECT_TRUE(journal().empty());
}

// The single journal entry shows that a 401 is final: the request is not signed again and resent.
TEST_F(PelClientTest, AWrongSecretIsRefusedOnce) {
  auto c = signed_client("not-the-secret");
  auto r = put(*c, "a", "x");
  ASSERT_FALSE(r);
  const auto* server = r.error().get<PelSdkError::Server>();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->error.status, 401);
  EXPECT_EQ(server->error.message, "signature mismatch");
  EXPECT_EQ(journal().size(), 1u);
}

// Even 429 and 503, which other clients often repeat, come back to the caller after one request.
// The retries in the tests below follow time-outs, connect failures and failed body preparation,
// where no answer arrived.
TEST_F(PelClientTest, StatusesAreNeverRetried) {
  auto c = signed_client();
  for (unsigned status : {429u, 503u}) {
    // Cleared on each pass so that the count below belongs to one status.
    emulator_->service().journal().clear();
    fault({.operation = "GetSpace", .status = status});
    auto r = run(c->get_space({std::string(kInstance), std::string(kSpace)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get<PelSdkError::Server>()->error.status, status);
    EXPECT_EQ(journal().size(), 1u) << status;
  }
}

TEST_F(PelClientTest, TimeoutsAreRetriedWithTheMarkerHeaderButNotForStreamBodies) {
  PelConfig cfg = config();
  // Far shorter than the emulator's 2000 ms stall, so each attempt ends by time-out before an
  // answer can come.
  cfg.request_timeout = 300ms;
  auto c =
      client(cfg, credential::StaticCredentials{"pel-access-key", "pel-secret-key", std::nullopt});
  fault({.operation = "PutFile",
         .times = 0,
         .action = FaultAction::Stall,
         .stall = std::chrono::milliseconds(2000)});

  auto plain = put(*c, "t1", "x");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().get<PelSdkError::Http>()->failure.timeout);
  auto entries = journal();
  // One first attempt plus three retries. This configuration leaves max_retries at its default,
  // which is the max=3 seen in the marker header.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].attempt, "");
  // The marker counts retries, not attempts: the second request on the wire says attempt=1 and the
  // fourth attempt=3.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(entries[i].attempt, fmt::format("attempt={}; max=3", i));

  // A create-only put is retried like any other request.
  emulator_->service().journal().clear();
  EXPECT_FALSE(put(*c, "t2", "x", /*forbid=*/true));
  EXPECT_EQ(journal().size(), 4u);

  // A stream can be read once only.
  emulator_->service().journal().clear();
  PutFileInput in;
  in.instance_id = kInstance;
  in.space_id = kSpace;
  in.file_path = "t3";
  // Unlike the in-memory bodies above, which can be sent again from the start, this one is used up
  // by the first attempt, so the time-out goes straight to the caller.
  in.body = UploadBody::stream(http::buffers_body({Bytes::copy_of("streamed")}));
  EXPECT_FALSE(run(c->put_file(std::move(in))));
  EXPECT_EQ(journal().size(), 1u);
}

TEST_F(PelClientTest, ConnectFailuresAreRetriedWithBackOff) {
  auto capture = std::make_shared<platform::log::CaptureSink>();
  auto previous = platform::log::set_sink(capture);
  PelConfig cfg = config();
  // The test counts on nothing listening on this loopback port, so connecting fails at once and
  // the emulator is not involved.
  cfg.endpoint = "http://127.0.0.1:1";
  cfg.max_retries = 2;
  auto c = client(cfg, credential::Credentials{});
  auto r = run(c->get_space({"i", "s"}));
  // The sink is process-wide, so it is put back before the first ASSERT, which would leave the
  // test early and let the capture sink stay installed for later tests.
  platform::log::set_sink(previous);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get<PelSdkError::Http>()->failure.connect);
  int retries = 0;
  // The comparison yields a bool, which adds 1 for each matching record. With max_retries = 2
  // there are two such lines for three attempts.
  for (const auto& rec : capture->records())
    retries += rec.message.starts_with("retrying PEL request");
  EXPECT_EQ(retries, 2);
  EXPECT_TRUE(
      capture->contains("retrying PEL request attempt=1 delay_ms=1 path=/v1/instances/i/spaces/s"));
}

TEST_F(PelClientTest, AuthenticationFollowsTheSettings) {
  // A security token travels signed; with authentication off nothing is signed.
  auto with_token = client(
      config(), credential::StaticCredentials{"pel-access-key", "pel-secret-key", "sts-token"});
  ASSERT_TRUE(put(*with_token, "a", "x"));
  PelConfig off = config();
  // Credentials are still handed over, so the missing headers checked below come from this switch
  // and not from a lack of keys.
  off.enable_auth = false;
  auto unsigned_client =
      client(off, credential::StaticCredentials{"pel-access-key", "pel-secret-key", "sts-token"});
  auto refused = put(*unsigned_client, "b", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get<PelSdkError::Server>()->error.status, 401);
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(header_of(entries[0], "x-security-token"), "****");
  EXPECT_FALSE(header_of(entries[1], "authorization"));
  EXPECT_FALSE(header_of(entries[1], "x-security-token"));
  // The date and host headers are set whether or not the request is signed.
  EXPECT_TRUE(header_of(entries[1], "x-date") && header_of(entries[1], "host"));
}

TEST_F(PelClientTest, VerificationOffIsLoggedOnceAtBuildWithoutSecrets) {
  // Installed before the client is built, because the warning is written during the build. The put
  // that follows would raise the count if requests warned too.
  auto capture = std::make_shared<platform::log::CaptureSink>();
  auto previous = platform::log::set_sink(capture);
  PelConfig off = config();
  off.verify_tls = false;
  auto c =
      client(off, credential::StaticCredentials{"pel-access-key", "pel-secret-key", "sts-token"});
  ASSERT_TRUE(put(*c, "a", "x"));
  platform::log::set_sink(previous);
  int warnings = 0;
  for (const auto& rec : capture->records()) {
    warnings += rec.level == platform::log::Level::Warn &&
                rec.message.starts_with("TLS certificate verification is disabled");
    // Checked on each captured record, not just the warning, so a secret in any line logged during
    // the build or the put fails the test.
    EXPECT_EQ(rec.message.find("pel-secret-key"), std::string::npos) << rec.message;
    EXPECT_EQ(rec.message.find("sts-token"), std::string::npos) << rec.message;
  }
  EXPECT_EQ(warnings, 1);
}

// Preparing the body is part of an attempt, so a file that can't be opened goes through the same
// retries as a failed send. Three retry lines and an empty journal show that no attempt reached
// the network.
TEST_F(PelClientTest, AMissingLocalFileFailsEveryAttemptBeforeSending) {
  auto capture = std::make_shared<platform::log::CaptureSink>();
  auto previous = platform::log::set_sink(capture);
  auto c = signed_client();
  PutFileInput in;
  in.instance_id = kInstance;
  in.space_id = kSpace;
  in.file_path = "f";
  in.body = UploadBody{UploadBody::File{"/nonexistent/pel-upload"}};
  auto r = run(c->put_file(std::move(in)));
  platform::log::set_sink(previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "client error: failed to prepare body: No such file or directory (os error 2)");
  EXPECT_TRUE(journal().empty());
  int retries = 0;
  for (const auto& rec : capture->records())
    retries += rec.message.starts_with("body preparation failed, will retry");
  EXPECT_EQ(retries, 3);
}

// Time-outs as long as the configuration holds (past what the clock's
// nanoseconds can add to now) mean no limit; a local file goes through the
// runtime's blocking pool and arrives byte for byte.
TEST_F(PelClientTest, HugeTimeOutsAndAPooledFileUpload) {
  // The product i * 7 repeats its low byte every 256 bytes, so i / 65536 is added to shift each 64
  // KiB block. Offset 0 holds 0 and offset 65536 holds 1, so swapped or repeated blocks change the
  // data. At 150,000 bytes the file spans three such blocks.
  std::string data(150'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
  // The process id keeps test processes that run at the same time from writing to the same file.
  const std::string local = ::testing::TempDir() + "pel_upload_" + std::to_string(::getpid());
  // The stream is a temporary that is destroyed at the end of this statement, so the data is
  // flushed and the file closed before an upload opens it.
  std::ofstream(local, std::ios::binary) << data;
  for (const bool async_io : {true, false}) {
    SCOPED_TRACE(async_io);
    PelConfig c = config();
    c.request_timeout = std::chrono::nanoseconds::max();
    c.connect_timeout = std::chrono::nanoseconds::max();
    c.pool_idle_timeout = std::chrono::nanoseconds::max();
    c.async_file_io = async_io;
    // Built directly because the fixture's client() helper passes no runtime. This one is given
    // runtime_, the same runtime that run() drives.
    auto client = PelClient::build(
        std::move(c),
        credential::StaticCredentials{"pel-access-key", "pel-secret-key", std::nullopt}, &runtime_);
    ASSERT_TRUE(client);
    PutFileInput in;
    in.instance_id = kInstance;
    in.space_id = kSpace;
    in.file_path = "big.bin";
    in.body = UploadBody{UploadBody::File{local}};
    auto stored = run((*client)->put_file(std::move(in)));
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(stored->hash_crc64_ecma, platform::crc::crc64(data));
    auto got = run((*client)->get_file({std::string(kInstance), std::string(kSpace), "big.bin"}));
    ASSERT_TRUE(got) << got.error().to_string();
    std::string error;
    // Compared inside EXPECT_TRUE so that a failure does not print 150,000 binary bytes.
    EXPECT_TRUE(drain_body(*got->body, &error) == data);
    EXPECT_EQ(error, "");
  }
  std::remove(local.c_str());
}

TEST_F(PelClientTest, RedirectsPassUnreadAndEmptyAnswersAreErrors) {
  auto c = signed_client();
  ASSERT_TRUE(put(*c, "f", "real bytes"));
  // The Location host uses the reserved .invalid domain and can't be resolved, so following the
  // redirect would give an error. Instead the result is a success whose info carries the 302 or
  // 304 for the caller to judge.
  for (unsigned status : {302u, 304u}) {
    fault({.operation = "GetFile",
           .status = status,
           .headers = {{"Location", "http://elsewhere.invalid/"}}});
    auto r = run(c->get_file({std::string(kInstance), std::string(kSpace), "f"}));
    ASSERT_TRUE(r) << status << ": " << r.error().to_string();
    EXPECT_EQ(r->info.status_code, status);
  }

  // A put reads its result from the response body, so a 200 without one is an error and not an
  // empty success.
  fault({.operation = "PutFile", .status = 200, .body = ""});
  auto empty = put(*c, "g", "x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "invalid response: empty response body");
}

TEST_F(PelClientTest, CrcChecksOfWholeReadsAndWrites) {
  auto c = signed_client();
  ASSERT_TRUE(put(*c, "f", "checked bytes"));
  const auto crc = platform::crc::crc64(std::string_view("checked bytes"));

  fault({.operation = "GetFile", .action = FaultAction::WrongChecksum});
  auto wrong = run(c->get_file({std::string(kInstance), std::string(kSpace), "f"}));
  // The call itself succeeds because the digest is known only after the last byte. The mismatch
  // therefore comes from the body stream, after the data has been delivered in full.
  ASSERT_TRUE(wrong);
  std::string error;
  EXPECT_EQ(drain_body(*wrong->body, &error), "checked bytes");
  // On a read, the expected value is the one the server announced, here altered by XOR with
  // 0x5a5a, and the other is computed from the bytes received.
  EXPECT_EQ(error, fmt::format("CRC64 checksum mismatch: expected {}, got {}", crc ^ 0x5a5a, crc));

  // Without an announced checksum there is nothing to compare with, so the read ends without an
  // error.
  fault({.operation = "GetFile", .action = FaultAction::MissingChecksum});
  auto missing = run(c->get_file({std::string(kInstance), std::string(kSpace), "f"}));
  ASSERT_TRUE(missing);
  // drain_body leaves the string alone on success, so the mismatch text from the previous read
  // would otherwise still be there.
  error.clear();
  drain_body(*missing->body, &error);
  EXPECT_EQ(error, "");

  fault({.operation = "PutFile", .action = FaultAction::WrongChecksum});
  auto put_wrong = put(*c, "g", "checked bytes");
  ASSERT_FALSE(put_wrong);
  // On a write the roles are reversed: the client's own digest is the expected value and the
  // altered one from the answer is what it got. The put fails as a whole, since the answer arrives
  // after the body was sent.
  EXPECT_EQ(
      put_wrong.error().to_string(),
      fmt::format("client error: CRC64 checksum mismatch: expected {}, got {}", crc, crc ^ 0x5a5a));
}

// A CRC-64 the caller hands with an in-memory body is what the answer is
// checked against: a wrong one fails although the bytes arrived intact, the
// right one passes. A body cut to a shorter declared length is digested as
// sent instead.
TEST_F(PelClientTest, AHandedCrc64StandsForTheDigestOfAWholeBody) {
  auto c = signed_client();
  const auto crc = platform::crc::crc64(std::string_view("handed over"));
  const auto put_handed = [&](std::uint64_t handed, std::optional<std::uint64_t> length) {
    PutFileInput in;
    in.instance_id = kInstance;
    in.space_id = kSpace;
    in.file_path = "h";
    // Split over two buffers with 11 bytes in total, so the digest must cover their concatenation.
    in.body = UploadBody{std::vector<Bytes>{Bytes::copy_of("handed"), Bytes::copy_of(" over")}};
    in.content_length = length;
    in.content_crc64 = handed;
    return run(c->put_file(std::move(in)));
  };
  auto right = put_handed(crc, std::nullopt);
  EXPECT_TRUE(right) << right.error().to_string();
  // A declared length of 11 equals the whole body, so nothing is cut and the handed value is still
  // the one compared.
  auto wrong = put_handed(crc + 1, 11);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      wrong.error().to_string(),
      fmt::format("client error: CRC64 checksum mismatch: expected {}, got {}", crc + 1, crc));
  // Six bytes cut the body to "handed". The handed digest describes all 11 bytes and would not
  // match, so success shows that it was set aside.
  auto cut = put_handed(crc, 6);
  EXPECT_TRUE(cut) << cut.error().to_string();
  EXPECT_EQ(cut->hash_crc64_ecma, platform::crc::crc64(std::string_view("handed")));

  auto path = file_path(kInstance, kSpace, "parts.bin", ":initiateMultipart");
  PelRequest init;
  init.method = "POST";
  init.path = *path;
  init.body =
      UploadBody{UploadBody::Json{*InitiateMultipartUploadInput{"application/x-test"}.serialize()}};
  auto started = run(c->read_json_answer(std::move(init), false));
  ASSERT_TRUE(started) << started.error().to_string();
  const auto upload = decode_answer<InitiateMultipartUploadOutput>(*started);
  ASSERT_TRUE(upload);
  // The second value differs from the right one in its lowest bit. Both passes upload the same
  // bytes as part 1, and the error text names that part number.
  for (const std::uint64_t handed : {crc, crc ^ 1}) {
    UploadPartInput part;
    part.instance_id = kInstance;
    part.space_id = kSpace;
    part.file_path = "parts.bin";
    part.upload_id = upload->upload_id;
    part.part_number = 1;
    part.body = UploadBody{std::vector<Bytes>{Bytes::copy_of("handed over")}};
    part.content_crc64 = handed;
    auto uploaded = run(c->upload_part(std::move(part)));
    if (handed == crc) {
      EXPECT_TRUE(uploaded) << uploaded.error().to_string();
    } else {
      ASSERT_FALSE(uploaded);
      EXPECT_EQ(uploaded.error().to_string(),
                fmt::format("client error: CRC64 checksum mismatch for part 1: expected {}, got {}",
                            handed, crc));
    }
  }
}

TEST_F(PelClientTest, AResetInsideADownloadReachesTheReaderOnce) {
  auto c = signed_client();
  // At 1 MiB the body is far larger than the 1000 bytes let through, so the connection breaks well
  // inside the download.
  ASSERT_TRUE(put(*c, "f", std::string(1 << 20, 'r')));
  emulator_->service().journal().clear();
  fault({.operation = "GetFile", .action = FaultAction::ResetAfterBytes, .after_bytes = 1000});
  auto got = run(c->get_file({std::string(kInstance), std::string(kSpace), "f"}));
  ASSERT_TRUE(got);
  std::string error;
  const std::string body = drain_body(*got->body, &error);
  // Only an upper bound is checked, since how many bytes reach the reader before the reset is not
  // fixed.
  EXPECT_LT(body.size(), 1u << 20);
  EXPECT_FALSE(error.empty());
  // The journal was cleared after the put, so one entry means that the client did not restart the
  // download once its body was handed out.
  EXPECT_EQ(journal().size(), 1u);
}

TEST_F(PelClientTest, RangesTheRequestCannotSayAreRefused) {
  auto c = signed_client();
  ASSERT_TRUE(put(*c, "f", "0123456789"));
  struct Case {
    GetFileInput input;
    // Holds the error text if get_file fails and the body if it succeeds. A bad input that was
    // accepted by mistake still fails the test, because its body would be compared with the error
    // text.
    std::string body_or_error;
  };
  auto base = [] { return GetFileInput{std::string(kInstance), std::string(kSpace), "f"}; };
  std::vector<Case> cases;
  cases.push_back({base(), "0123456789"});
  auto end_only = base();
  end_only.range_end = 3;  // bytes 0 to 3, not the last 3
  cases.push_back({end_only, "0123"});
  auto backwards = base();
  backwards.range_start = 5;
  backwards.range_end = 2;
  cases.push_back({backwards, "client error: invalid range: start 5 is after end 2"});
  auto bad_text = base();
  // A newline can't be part of a header value, so this is refused while the request is prepared.
  // The control byte in if_match below is refused in the same way.
  bad_text.range = "bytes=0-1\n";
  cases.push_back({bad_text, "client error: invalid range header: failed to parse header value"});
  auto bad_match = base();
  bad_match.if_match = "e\x01";
  cases.push_back(
      {bad_match, "client error: invalid if-match header: failed to parse header value"});
  for (auto& c_ : cases) {
    auto r = run(c->get_file(c_.input));
    if (!r) {
      EXPECT_EQ(r.error().to_string(), c_.body_or_error);
      continue;
    }
    std::string error;
    EXPECT_EQ(drain_body(*r->body, &error), c_.body_or_error);
  }
}

// Uses a scripted server instead of the emulator so that the framing of each answer can be chosen.
// The cap is 100 bytes and inclusive: 100 passes and 101 fails.
TEST(PelBodyLimitTest, AnnouncedAndChunkedBodiesOverTheCap) {
  orv_kiv_sdk::asynchronous::testing_server::ScriptedServer server;
  platform::async::Runtime runtime({.worker_threads = 1});
  auto http_client = *http::Client::create({});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // Client and URL are taken by value, so they live in the coroutine's frame for as long as the
  // request runs.
  auto fetch = [](std::shared_ptr<http::Client> c,
                  std::string u) -> asio::awaitable<PelResult<std::string>> {
    http::Request req;
    req.method = "GET";
    req.url = std::move(u);
    auto response = co_await c->execute(std::move(req));
    if (!response) co_return std::unexpected(PelSdkError::http(response.error()));
    co_return co_await PelClient::read_body_limited(*response, 100);
  };
  struct Case {
    std::string body;
    bool chunked;
    std::string error;
  };
  // A length announced up front can be refused with its size in the message. A chunked body
  // announces none, so it is refused once the count passes the cap, and the message can name only
  // the limit.
  const std::vector<Case> cases = {
      {std::string(100, 'a'), false, ""},
      {std::string(100, 'a'), true, ""},
      {std::string(101, 'a'), false,
       "invalid response: response body too large: 101 bytes, max allowed: 100 bytes"},
      {std::string(101, 'a'), true,
       "invalid response: response body exceeds max allowed size: 100 bytes"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    http::ServerResponse answer;
    if (c.chunked) {
      // Two chunks, of 50 and 50 or 50 and 51 bytes, so the limit has to apply to the running
      // total and not to a single chunk.
      answer.stream = http::buffers_body(
          {Bytes::copy_of(c.body.substr(0, 50)), Bytes::copy_of(c.body.substr(50))});
    } else {
      answer.body = c.body;
    }
    // The answer must be queued before the request that is to receive it.
    server.push(std::move(answer));
    auto r = runtime.block_on(fetch(http_client, url));
    EXPECT_EQ(r ? "" : r.error().to_string(), c.error);
    if (r) {
      EXPECT_EQ(*r, c.body);
    }
  }
}

class PelOAuthTest : public PelClientTest {
 protected:
  std::uint64_t token_calls() { return emulator_->service().tokens().token_calls(); }
  // An empty access token means that there is none to start with, so the first request has to
  // fetch one. "rt-initial" is the refresh token used for that.
  std::shared_ptr<PelClient> oauth_client(std::string access,
                                          credential::OAuthTimings timings = {}) {
    return client(config(),
                  *credential::new_oauth_provider(std::move(access), "rt-initial", timings));
  }
};

TEST_F(PelOAuthTest, TokenFetchedOnDemandAndA401NeverRefreshes) {
  auto c = oauth_client("");
  ASSERT_TRUE(put(*c, "a", "x"));
  ASSERT_TRUE(put(*c, "b", "y"));
  // Two puts cost one token call, so the fetched token is kept and reused. The journal therefore
  // holds three entries: the token call and the two puts.
  EXPECT_EQ(token_calls(), 1u);
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].operation, "Token");
  EXPECT_FALSE(header_of(entries[0], "authorization"));

  // "at-1" is the token the client now holds, as the 401 on the next put shows. The unchanged call
  // count afterwards means that a refusal does not trigger a refresh.
  emulator_->service().tokens().revoke("at-1");
  auto refused = put(*c, "c", "z");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get<PelSdkError::Server>()->error.status, 401);
  EXPECT_EQ(token_calls(), 1u);
}

TEST_F(PelOAuthTest, TokenEndpointFailuresEndTheAttemptBeforeTheRequest) {
  fault({.operation = "Token", .status = 500, .body = "token service down"});
  auto c = oauth_client("");
  auto r = put(*c, "a", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "client error: oauth: refresh failed (status=500): token service down");
  // The one entry is the token call: it was not repeated, and the put was not sent without a
  // token.
  EXPECT_EQ(journal().size(), 1u);

  // One byte over the limit. It is sent chunked so that no length is announced, and the cap has to
  // take effect while the body is being read.
  fault({.operation = "Token",
         .status = 200,
         .headers = {{"Transfer-Encoding", "chunked"}},
         .body = std::string(credential::kTokenBodyLimit + 1, ' ')});
  auto big = put(*c, "a", "x");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(),
            "invalid response: oauth response body exceeds max allowed size: 1048576 bytes");
}

TEST_F(PelOAuthTest, WorkerRefreshesBeforeExpiryAndStopsWithItsLastHolder) {
  credential::OAuthTimings timings;
  timings.refresh_margin = 3599s;  // an hour's token is refreshed a second after it arrives
  // The seeded token comes without an expiry, so it is due for refresh after unknown_expiry_delay,
  // 10 ms. The token that follows lasts 3600 s, and less the margin of 3599 s leaves about one
  // second until the second call.
  timings.min_delay = 10ms;
  timings.unknown_expiry_delay = 10ms;
  auto c = oauth_client("at-seed", timings);
  ASSERT_TRUE(put(*c, "a", "x"));  // starts the worker with the seeded token
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls up to a generous deadline instead of sleeping for a fixed time. Waiting for two calls
  // shows that the worker carries on after its first refresh.
  while (token_calls() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(token_calls(), 2u);
  ASSERT_TRUE(put(*c, "b", "y"));  // the rotated token works

  // Drops the test's only reference to the client, which is expected to release the provider and
  // stop its worker.
  c.reset();
  const auto after = token_calls();
  std::this_thread::sleep_for(100ms);  // a live worker would call again within 10 ms
  // One more call is tolerated, since a refresh may already have been under way when the client
  // was released.
  EXPECT_LE(token_calls(), after + 1);
}

TEST_F(PelClientTest, AnswersOfTheChangeRequestsAreJudgedAsEachRequestReadsThem) {
  auto c = signed_client();
  const std::string i(kInstance), s(kSpace);
  // A file delete reads its headers only: a body after 204 is left unread.
  fault({.operation = "DeleteFile",
         .status = 204,
         .headers = {{"x-pel-delete-marker", "true"}},
         .body = "ignored"});
  // The byte 0x80 lies outside ASCII but is allowed in a header value and must arrive unchanged,
  // unlike the control byte refused in the range test.
  auto file = run(c->delete_file(i, s, "f", "\x80tag"));
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->info.status_code, 204);
  EXPECT_TRUE(file->delete_marker);
  EXPECT_EQ(header_of(journal().back(), "if-match"), "\x80tag");

  // The JSON answers need a body, even an empty object.
  fault({.operation = "DeleteFolder", .status = 200, .body = ""});
  auto empty = run(c->delete_folder(i, s, "d/"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "invalid response: empty response body");
  fault({.operation = "DeleteFolder", .status = 200, .body = "{}"});
  EXPECT_TRUE(run(c->delete_folder(i, s, "d/")));
  fault({.operation = "RenameFile", .status = 204, .body = ""});
  // The same 204 that satisfies a file delete is an error here, because a rename expects a JSON
  // body.
  auto renamed = run(c->rename_file(i, s, "a", RenameFileInput{"b", false}));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().to_string(), "invalid response: empty response body");

  fault({.operation = "AbortMultipart", .status = 200, .body = "{}"});
  // An empty upload id is not dropped or refused by the client: the parameter is still sent, with
  // nothing after the equals sign.
  ASSERT_TRUE(run(c->abort_multipart_upload(i, s, "a", "")));
  EXPECT_EQ(journal().back().target,
            "/v1/instances/inst-1/spaces/space-1/files/a:abortMultipart?uploadId=");

  ASSERT_TRUE(put(*c, "src", "x"));
  fault({.operation = "CopyFile", .status = 200, .body = R"({"Status":"failed"})"});
  // Here copy_file applies the status check itself, so the caller gets an error directly instead
  // of a record to pass to check_status.
  auto copied = run(c->copy_file(i, s, "src", CopyFileInput{s, "dst", false}, std::nullopt));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().to_string(),
            "invalid response: copy_file response status is not Success: failed");

  fault({.operation = "UploadPartCopy",
         .status = 200,
         .body = R"({"FilePath":"a","PartNumber":1,"ETag":"  "})"});
  // The canned ETag consists of two spaces and counts as missing. The last argument is an empty
  // condition, which is still sent as a header with an empty value.
  auto part = run(c->upload_part_copy(i, s, "a", "u", 1, UploadPartCopyInput{"src"}, ""));
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().to_string(), "invalid response: upload_part_copy response missing ETag");
  EXPECT_EQ(header_of(journal().back(), "x-pel-copy-source-if-match"), "");
}

TEST_F(PelClientTest, TheDebugLineOfARequestCarriesItsWholeUrlAndNoSecret) {
  auto c = client(config(),
                  credential::StaticCredentials{"pel-access-key", "pel-secret-key", "sts-token"});
  std::vector<std::string> lines;
  {
    // The inner block ends the capture before the checks run, so the matching lines are copied out
    // first.
    platform::log::ScopedCapture capture;
    ListFilesInput in;
    in.instance_id = kInstance;
    in.space = kSpace;
    // In a query a space becomes + and a slash becomes %2F, whereas file paths use %20 and keep
    // their slashes. Inputs left unset do not appear in the URL.
    in.prefix = "a b/";
    in.limit = 5;
    ASSERT_TRUE(run(c->list_files(std::move(in))));
    for (const auto& rec : capture.sink().records())
      if (rec.message.starts_with("executing PEL request")) lines.push_back(rec.message);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      fmt::format("executing PEL request method=GET url={}/v1/instances/inst-1/spaces/space-1/files"
                  "?prefix=a+b%2F&limit=5",
                  emulator_->endpoint()));
  // "Signature" stands for the signing data as a whole: its absence shows that the line holds no
  // authorization value next to the URL.
  for (const char* secret : {"pel-secret-key", "sts-token", "Signature"})
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace orv_pel_sdk
