
/*
 * Exercises file-backed request bodies from opening to sending. Tests write small files into a
 * temporary directory, open them at an offset, and drain the resulting stream, comparing the
 * collected bytes or the error text. Several change the file between opening and draining, because
 * the length is settled at opening while the bytes are read later. The pool test parks a blocking
 * job to show that reading does not occupy the worker, and the last test drives a whole request
 * through a client against a scripted server that fails once.
 */
#include "orv_kiv_sdk/asynchronous/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/kiv/do_request.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/crc/crc64.h"
#include "platform/http/testing_pki.h"

namespace orv_kiv_sdk::asynchronous::file {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using testing_server::ScriptedServer;

TEST(OpenAtOffsetTest, OffsetRules) {
  http::testing::TempDir dir;
  const std::string path = (dir / "data").string();
  http::testing::write_file(path, "0123456789");
  const std::string empty = (dir / "empty").string();
  http::testing::write_file(empty, "");

  // Of 10 bytes, offset 4 leaves 10 - 4 = 6. Offset 10 equals the size and is still accepted with
  // 0 left; 11 is the first one refused.
  auto middle = open_at_offset_blocking(path, 4);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->size, 10u);
  EXPECT_EQ(middle->remaining, 6u);
  auto end = open_at_offset_blocking(path, 10);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->remaining, 0u);

  auto beyond = open_at_offset_blocking(path, 11);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().client()->message, "offset exceeds file size");
  // Taken as an unsigned number, -1 would look like an offset past the size. The message checked
  // here shows that the sign is judged on its own, even for a file of size 0.
  auto negative = open_at_offset_blocking(empty, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().client()->message, "invalid offset for file stream");
  auto missing = open_at_offset_blocking((dir / "missing").string(), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().client()->cause->kind, KivErrorCauseKind::IoError);
}

// A file whose size query failed is still sent: only a negative offset is
// refused, and the body carries no length.
TEST(OpenAtOffsetTest, AnUnknownSizeIsNoError) {
  http::testing::TempDir dir;
  const std::string path = (dir / "data").string();
  http::testing::write_file(path, "0123456789");
  auto opened = open_at_offset_blocking(path, 0);
  ASSERT_TRUE(opened);

  // Passing no size stands in for a failed size query. Offset 100 lies far past the 10 bytes but
  // is accepted, as there is nothing to compare it with.
  auto beyond = checked_at_offset(opened->file, std::nullopt, 100);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->size, std::nullopt);
  EXPECT_EQ(beyond->remaining, std::nullopt);
  auto negative = checked_at_offset(opened->file, std::nullopt, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().client()->message, "invalid offset for file stream");
}

// Every chunk of a body, or the error that ended it.
asio::awaitable<std::expected<std::string, std::string>> drain(platform::bytes::ByteStream& body) {
  // Grows with each chunk. On an error it is discarded, so a caller sees either the complete body
  // or the message, never a partial body.
  std::string out;
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    // Two layers are told apart here: the outer expected carries a failure, while an empty inner
    // optional is the normal end of the stream.
    if (!*chunk) co_return out;
    out.append((*chunk)->view());
  }
}

class FileBodyTest : public ::testing::Test {
 protected:
  // Opens the range, optionally overwrites the file, and only then drains the body. That order
  // matters: the rewrite has to fall after the length was fixed and before the bytes are read.
  std::expected<std::string, std::string> read(const std::string& path, std::int64_t offset,
                                               std::int64_t length,
                                               std::optional<std::string> rewrite = std::nullopt) {
    auto opened = runtime_.block_on(open_file_range(runtime_, path, offset, length));
    // An open failure is flattened to text so that it shares the string error type of the stream,
    // and one comparison covers both.
    if (!opened) return std::unexpected(opened.error().format_message());
    // What happens to the file after the body was made.
    if (rewrite) http::testing::write_file(path, *rewrite);
    auto body = body_stream(std::move(*opened));
    return runtime_.block_on(drain(*body));
  }

  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
  http::testing::TempDir dir_;
};

TEST_F(FileBodyTest, ReadsTheRangeOfTheFileAsOpened) {
  const std::string path = (dir_ / "data").string();
  // Over several reads and chunks, each byte telling its place, so that a read
  // or slice out of order shows.
  std::string big(kFileReadsAhead * kFileReadSize + kFileChunkSize + 17, '\0');
  // 251 does not divide the chunk or read size, so neighbouring blocks begin with different
  // values: 262144 % 251 is 100, so the second chunk starts at 100 where the first starts at 0.
  // With a period of 256 the chunks would all look alike and a swap would go unseen.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  // 1048576 + 5 bytes: the first read is still filled completely, and the shortfall appears only
  // in the second.
  const std::string past_first_read = big.substr(0, kFileReadSize + 5);
  // A negative `length` asks for everything up to the end of the file. `rewrite`, when set,
  // replaces the content after opening.
  struct Case {
    std::string name;
    std::string content;
    std::int64_t offset;
    std::int64_t length;
    std::optional<std::string> rewrite;
    std::expected<std::string, std::string> expected;
  };
  // The length comes from the size at opening, or from the caller when declared. A file grown from
  // 4 to 10 bytes therefore still yields 4, and one cut from 10 to 3 fails with expected 10,
  // actual 3. Offset 1 with length 5 in a 4-byte file finds only 4 - 1 = 3 bytes.
  const Case cases[] = {
      {"whole file", "0123456789", 0, -1, std::nullopt, "0123456789"},
      {"from an offset", "0123456789", 4, -1, std::nullopt, "456789"},
      {"a declared length", "0123456789", 2, 3, std::nullopt, "234"},
      {"empty file", "", 0, -1, std::nullopt, ""},
      {"several reads", big, 0, -1, std::nullopt, big},
      {"several reads from an odd offset", big, 7, -1, std::nullopt, big.substr(7)},
      {"truncated after opening, past the first read", big, 0, -1, past_first_read,
       std::unexpected(fmt::format("premature end, expected {}, actual {}", big.size(),
                                   past_first_read.size()))},
      {"grown after opening", "0123", 0, -1, "0123456789", "0123"},
      {"truncated after opening", "0123456789", 0, -1, "012",
       std::unexpected("premature end, expected 10, actual 3")},
      {"declared beyond the end", "0123", 1, 5, std::nullopt,
       std::unexpected("premature end, expected 5, actual 3")},
  };
  for (const auto& c : cases) {
    // Restores the content for each case, since an earlier case may have left its rewrite under
    // the same path.
    http::testing::write_file(path, c.content);
    EXPECT_EQ(read(path, c.offset, c.length, c.rewrite), c.expected) << c.name;
  }
}

// Without a length (the size was unknown) the body is the file from the
// offset to its end, however many reads that takes, and never "premature".
TEST_F(FileBodyTest, ABodyWithoutLengthEndsWithTheFile) {
  const std::string path = (dir_ / "data").string();
  // Three bytes more than the read-ahead window holds (2 * 1048576 + 3), so a further read has to
  // be issued after the first two.
  std::string big(kFileReadsAhead * kFileReadSize + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  for (const std::string& content : {std::string(), std::string("0123456789"), big}) {
    http::testing::write_file(path, content);
    auto opened = open_at_offset_blocking(path, 0);
    ASSERT_TRUE(opened);
    // Both offsets use the same descriptor in turn, so a read that depended on where the previous
    // body stopped would return the wrong bytes. For the empty file, offset 3 is past the end and
    // must give an empty body, not an error. The expected value clamps the offset because substr
    // throws when the position exceeds the size.
    for (const std::uint64_t offset : {0u, 3u}) {
      auto body = body_stream(FileBody{
          .file = opened->file, .runtime = &runtime_, .offset = offset, .length = std::nullopt});
      EXPECT_EQ(runtime_.block_on(drain(*body)),
                (std::expected<std::string, std::string>(
                    content.substr(std::min<std::size_t>(offset, content.size())))))
          << content.size() << " bytes from " << offset;
    }
  }
}

TEST_F(FileBodyTest, TheOpenedFileIsSentEvenWhenItsNameIsReplaced) {
  const std::string path = (dir_ / "data").string();
  http::testing::write_file(path, "original");
  auto opened = runtime_.block_on(open_file_range(runtime_, path, 0, -1));
  ASSERT_TRUE(opened);
  http::testing::write_file((dir_ / "other").string(), "replaced");
  // The rename puts another file under the name, while the open descriptor keeps referring to the
  // first one. Writing to `path` directly would have changed the opened file itself and proved
  // nothing.
  std::filesystem::rename(dir_ / "other", path);
  auto body = body_stream(std::move(*opened));
  EXPECT_EQ(runtime_.block_on(drain(*body)), "original");
}

// The promise stays with the caller, which has to keep it alive until the task has run.
asio::awaitable<void> mark_ran(std::promise<void>* ran) {
  ran->set_value();
  co_return;
}

// drain only borrows the stream. A spawned task outlives the expression that created it, so this
// wrapper keeps the stream in its own coroutine frame until draining ends.
asio::awaitable<std::expected<std::string, std::string>> drain_owned(
    std::unique_ptr<platform::bytes::ByteStream> body) {
  co_return co_await drain(*body);
}

// A body waiting for the disk must not hold its shard. The pool is kept busy
// here, so a body that reads on the pool waits while later tasks of the shard
// still run; a body that read on the worker would be done before them.
TEST_F(FileBodyTest, ChunksAreReadOnTheBlockingPool) {
  const std::string path = (dir_ / "data").string();
  http::testing::write_file(path, "pooled");
  auto opened = runtime_.block_on(open_file_range(runtime_, path, 0, -1));
  ASSERT_TRUE(opened);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> pool_busy;
  auto busy = pool_busy.get_future();
  // Occupies the pool until `release` is fulfilled, and signals through `pool_busy` once it is
  // really running.
  auto hold = runtime_.spawn_blocking([released, &pool_busy] {
    pool_busy.set_value();
    released.wait();
  });
  // Without this wait the body's read could reach the pool before the holding job does, and finish
  // early.
  busy.wait();
  auto reading = runtime_.spawn_on(0, drain_owned(body_stream(std::move(*opened))));
  std::promise<void> ran;
  auto ran_future = ran.get_future();
  // Queued on the same shard after the body, so with a single worker it gets its turn only once
  // the body has suspended or finished. The check that `reading` is unfinished then rules out the
  // second.
  runtime_.spawn_on(0, mark_ran(&ran));
  ran_future.wait();
  EXPECT_FALSE(reading.is_finished());
  // Has to come before the join: the read needs the pool, and joining first would wait for a job
  // that is itself waiting for this release.
  release.set_value();
  auto result = reading.join_blocking();
  // The outer result tells whether the task was joined; the inner one is what drain returned.
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (std::expected<std::string, std::string>("pooled")));
  EXPECT_TRUE(hold.join_blocking());
}

// The output type of the test request. It carries the checksum out of the request object, which
// the test cannot reach after do_request returns.
struct Sent {
  RequestInfo request_info;
  std::optional<std::uint64_t> client_crc;
};

// Builds the request from the path on each call, opening the file again, so an attempt never
// inherits a partly consumed body. Offset 2 skips the two leading dots.
struct FileTranslate {
  platform::async::Runtime* runtime;
  std::string path;
  asio::awaitable<KivResult<FileRequest>> operator()(const config::PublicKivConfig&) const {
    auto body = co_await open_file_range(*runtime, path, 2, -1);
    if (!body) co_return std::unexpected(std::move(body.error()));
    FileRequest request;
    request.operation = "UploadPartFromFile";
    request.method = HttpMethod::Put;
    request.bucket = "bkt";
    request.key = "obj";
    // Read before the body is moved into the request below. For the 11-byte test file the length
    // is 11 - 2 = 9.
    request.header["Content-Length"] = std::to_string(body->length.value_or(0));
    request.query = RequestStringMap{{"partNumber", "1"}, {"uploadId", "u"}};
    request.body = std::move(*body);
    co_return request;
  }
};

// Turns a status of 300 or more into a server error, which is how the scripted 500 reaches the
// retry logic. Otherwise it copies out the client's CRC, or none when the request has no transfer
// state.
asio::awaitable<KivResult<Sent>> record_sent(FileRequest& request, http::Response response) {
  if (response.status >= 300)
    co_return std::unexpected(KivError::server_error(
        ServerErrorParts{.status_code = static_cast<std::int64_t>(response.status)}));
  co_return Sent{RequestInfo{.status_code = static_cast<std::int64_t>(response.status)},
                 request.transfer ? request.transfer->client_crc64 : std::nullopt};
}

struct RecordSent {
  asio::awaitable<KivResult<Sent>> operator()(FileRequest& request, http::Response response) const {
    return record_sent(request, std::move(response));
  }
};

TEST(FileUploadTest, EveryAttemptSendsTheFileRangeAgainWithItsCrc) {
  ScriptedServer server;
  platform::async::Runtime runtime{platform::async::RuntimeOptions{.worker_threads = 1}};
  http::testing::TempDir dir;
  const std::string path = (dir / "part").string();
  http::testing::write_file(path, "..file body");

  auto config = config::default_client_config();
  ASSERT_TRUE(config::resolve_endpoint(config, fmt::format("http://localhost:{}", server.port()),
                                       "cn-beijing"));
  config.dns_cache_async_refresh = false;
  auto client = kiv::create_client(std::move(config), Credentials{"ak", "sk", ""}, runtime);
  ASSERT_TRUE(client);
  // Just one failure is scripted, so the first attempt gets 500 and the second has to succeed.
  server.push(http::ServerResponse{.status = 500});
  auto sent = runtime.block_on(kiv::do_request<Sent, FileRequest>(
      *client, InputDescription{"UploadPartFromFile", "bkt", "obj"}, GenericOptions{},
      FileTranslate{&runtime, path}, RecordSent{}));
  ASSERT_TRUE(sent) << sent.error().format_message();
  // The checksum covers the 9 bytes of one sending. Had the failed attempt's bytes been counted as
  // well, the value would differ.
  EXPECT_EQ(sent->client_crc, platform::crc::crc64(std::string_view("file body")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "file body");
  EXPECT_EQ(requests[1].body, "file body");
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::file
