/*
 * The tests drive the SDK's upload and download bodies, its content-type guess and its
 * write-condition headers. Most body tests build a ByteStream, pull it to the end through the
 * drain coroutines, and compare chunk sizes, bytes and error text gathered in a Drained. The
 * PelFileBodyTest fixture shares one runtime with a single worker and a single blocking thread.
 * Holding that blocking thread lets a test tell work done on the pool from work done on the
 * worker. Files under test are written to the test temp directory and removed when their TempFile
 * goes out of scope.
 */
#include "orv_pel_sdk/body.h"
#include "orv_pel_sdk/content_type.h"
#include "orv_pel_sdk/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "platform/async/runtime.h"
#include "platform/http/body.h"

namespace orv_pel_sdk {
namespace {

namespace asio = boost::asio;

TEST(PelContentTypeTest, ExtensionsFromTheTableThenTheDatabase) {
  // Only the part after the last dot of the last path component counts, in either case: "a.tar.gz"
  // goes by "gz". A leading dot as in ".profile" and an empty ending as in "a." give no type,
  // while a trailing slash is ignored, so "a/b.txt/" is still text.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"dir/a.JSON", "application/json"},
      {"a.tar.gz", "application/gzip"},
      {"README", std::nullopt},
      {".profile", std::nullopt},
      {"a.", std::nullopt},
      {"a/b.txt/", "text/plain"},
      {"notes.in", "text/plain"},
      {"photo.JPG", "image/jpeg"},
      {"data.tif", "image/tiff"},
      {"x.csv", "text/csv"},
      {"a/..", std::nullopt},
      {"x.unknownext", std::nullopt},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(guess_content_type(path), type) << path;
}

TEST(PelWriteConditionsTest, HeadersAndRefusals) {
  struct Case {
    bool forbid;
    std::optional<std::string> if_match;
    platform::http::Headers expected;
    std::string error;
  };
  // An if_match that is present but empty still clashes with forbid_overwrite, so presence decides
  // and not content. A tab and a byte above 0x7F pass as header text, while a newline is refused.
  // Both refusals must leave the headers empty.
  const std::vector<Case> cases = {
      {true, std::nullopt, {{"If-None-Match", "*"}}, ""},
      {false, "e\t1\xC8", {{"If-Match", "e\t1\xC8"}}, ""},
      {true, "", {}, "if_match cannot be used with forbid_overwrite"},
      {false, "a\nb", {}, "invalid if-match header: a\nb"},
  };
  for (const auto& c : cases) {
    platform::http::Headers headers;
    auto result = file::apply_write_conditions(headers, c.forbid, c.if_match);
    EXPECT_EQ(result ? "" : result.error(), c.error);
    EXPECT_EQ(headers, c.expected);
  }
}

// The path is built from the name and the process id, so two files alive in one test need
// different names or they would share one path.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content, const std::string& name = "body")
      : path(::testing::TempDir() + "pel_" + name + "_" + std::to_string(::getpid())) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// Bytes that differ from chunk to chunk, so that a misplaced chunk shows.
std::string patterned(std::size_t n) {
  std::string out(n, '\0');
  // i * 131 modulo 256 repeats every 256 bytes, and 65536 is a multiple of 256, so without the
  // second term all 64 KiB chunks would be equal. With it, byte 0 is 0 and byte 65536 is 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
  return out;
}

// Chunks received before a failure stay in sizes and bytes, so a test can check both what arrived
// and how the stream ended.
struct Drained {
  std::vector<std::size_t> sizes;
  std::string bytes;
  std::string error;  // the open's or the stream's
};

// Borrows the stream, which must outlive the coroutine. An unexpected result from next() ends the
// loop with its text, an empty optional ends it cleanly, and anything else is a chunk.
asio::awaitable<Drained> drain(ByteStream* stream) {
  Drained out;
  while (true) {
    auto chunk = co_await stream->next();
    if (!chunk) {
      out.error = chunk.error();
      break;
    }
    if (!*chunk) break;
    out.sizes.push_back((*chunk)->size());
    out.bytes.append((*chunk)->view());
  }
  co_return out;
}

// Holds the stream in its own coroutine frame, so a spawned drain does not depend on the caller's
// scope.
asio::awaitable<Drained> drain_owned(std::unique_ptr<ByteStream> stream) {
  co_return co_await drain(stream.get());
}

// An open failure and a read failure both come out in Drained::error, so callers compare a single
// field.
asio::awaitable<Drained> open_and_drain(platform::async::Runtime* pool, std::string path,
                                        std::optional<std::uint64_t> limit, bool async_io) {
  auto body = co_await open_file_body(pool, std::move(path), limit, async_io);
  if (!body) co_return Drained{{}, {}, body.error()};
  co_return co_await drain(body->get());
}

// Returns the whole Drained, not just the sizes, using a runtime that lives for this call only.
Drained chunk_sizes(std::unique_ptr<ByteStream> stream) {
  platform::async::Runtime runtime({.worker_threads = 1});
  return runtime.block_on(drain_owned(std::move(stream)));
}

asio::awaitable<void> mark_ran(std::promise<void>* ran) {
  ran->set_value();
  co_return;
}

class PelFileBodyTest : public ::testing::Test {
 protected:
  // Occupies the pool's one thread until the returned promise is kept.
  std::promise<void> hold_pool() {
    std::promise<void> release;
    auto busy = std::make_shared<std::promise<void>>();
    auto started = busy->get_future();
    // The job shares ownership of busy, because it may still be using that promise when this
    // function returns. A release promise that is dropped unkept also ends the wait, since its
    // destructor makes the shared state ready.
    held_ = runtime_.spawn_blocking([released = release.get_future().share(), busy] {
      busy->set_value();
      released.wait();
    });
    // Returns only once the job is running, so the pool's single thread is known to be taken
    // before the caller spawns anything else.
    started.wait();
    return release;
  }

  // True when a task of shard 0 spawned after `work` runs while `work` still
  // waits: what `work` waits for is not done on that shard.
  template <class T>
  bool still_waiting_while_the_shard_runs(const platform::async::JoinHandle<T>& work) {
    std::promise<void> ran;
    auto ran_future = ran.get_future();
    // The task writes through a pointer to this local promise, so the function must not return
    // before the wait below.
    runtime_.spawn_on(0, mark_ran(&ran));
    ran_future.wait();
    return !work.is_finished();
  }

  // One worker and a blocking pool of one thread.
  platform::async::Runtime runtime_{{.worker_threads = 1}};
  // Declared after runtime_, so the handle is destroyed before the runtime it belongs to.
  std::optional<platform::async::JoinHandle<void>> held_;
};

TEST_F(PelFileBodyTest, ChunksWithinTheBudgetInPlaceAndOnThePool) {
  const std::string content = patterned(100000);
  const TempFile file(content);
  const TempFile empty("", "empty");
  struct Case {
    std::string path;
    std::optional<std::uint64_t> limit;
    bool async_io;
    std::vector<std::size_t> sizes;
  };
  // Sizes follow from the smaller of limit and file length: 70000 is 65536 + 4464, and 100000 is
  // 65536 + 34464. A limit of 200000 stops at the file's end, and a limit of 0 gives no chunk at
  // all rather than an empty one.
  const std::vector<Case> cases = {
      {file.path, 70000, false, {65536, 4464}},
      {file.path, 0, false, {}},
      {file.path, std::nullopt, false, {65536, 34464}},
      {file.path, 200000, true, {65536, 34464}},
      {file.path, 10, true, {10}},
      {empty.path, std::nullopt, true, {}},
      {empty.path, 100, false, {}},
  };
  // Each case runs twice, first with a null runtime, which does the file work inline, then on the
  // blocking pool. The results must not differ.
  for (platform::async::Runtime* pool :
       {static_cast<platform::async::Runtime*>(nullptr), &runtime_}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.path << " limit " << c.limit.value_or(0) << " async "
                                        << c.async_io << (pool ? " pool" : " in place"));
      const auto got = runtime_.block_on(open_and_drain(pool, c.path, c.limit, c.async_io));
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.sizes, c.sizes);
      const auto expected = c.path == file.path ? content : "";
      // substr stops at the end of the string, so a limit past the file's length expects the whole
      // content.
      EXPECT_EQ(got.bytes, expected.substr(0, c.limit.value_or(expected.size())));
    }
  }
  EXPECT_EQ(body_content_length(UploadBody{UploadBody::File{file.path}}), 100000u);
  // A file whose metadata cannot be read has an unknown length, which is not reported as an error
  // here.
  EXPECT_EQ(body_content_length(UploadBody{UploadBody::File{file.path + ".missing"}}),
            std::nullopt);
}

TEST_F(PelFileBodyTest, OpenFailuresGiveTheirTexts) {
  const TempFile file("abc");
  // Only the pool handed to the open is shut down. The coroutine itself still runs on runtime_, so
  // the failure comes from the blocking job alone.
  platform::async::Runtime gone({.worker_threads = 1});
  gone.shutdown();
  struct Case {
    std::string path;
    platform::async::Runtime* pool;
    bool async_io;
    std::string error;
  };
  // The operating system's error reads the same whichever way async_io is set. The flag changes
  // the text only when the job cannot be joined.
  const std::vector<Case> cases = {
      {file.path + ".missing", nullptr, true, "No such file or directory (os error 2)"},
      {file.path + ".missing", &runtime_, true, "No such file or directory (os error 2)"},
      {file.path + ".missing", &runtime_, false, "No such file or directory (os error 2)"},
      // The blocking job of the open cannot be joined: the pool is shut down.
      {file.path, &gone, true, "background task failed"},
      {file.path, &gone, false, "blocking open upload file task failed: the runtime is shut down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto opened = runtime_.block_on(open_file_body(c.pool, c.path, std::nullopt, c.async_io));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
}

// The open and every read wait for the blocking pool: with the pool held, the
// body's task waits while later tasks of its shard run, and once the pool is
// free the exact bytes arrive. A read on the worker would be done first.
TEST_F(PelFileBodyTest, OpensAndReadsRunOnTheBlockingPool) {
  const std::string content = patterned(150000);
  const TempFile file(content);
  for (const bool async_io : {true, false}) {
    SCOPED_TRACE(async_io);
    // The pool has to be held before the open is spawned, or the open could finish before it is
    // checked.
    auto release = hold_pool();
    auto opening =
        runtime_.spawn_on(0, open_file_body(&runtime_, file.path, std::nullopt, async_io));
    EXPECT_TRUE(still_waiting_while_the_shard_runs(opening));
    // Must come before join_blocking: the open waits for the held thread, so joining first would
    // never return.
    release.set_value();
    auto opened = opening.join_blocking();
    // The outer result says whether the task could be joined, the inner one whether the file was
    // opened.
    ASSERT_TRUE(opened);
    ASSERT_TRUE(*opened);

    // The first hold has ended, so the reads need a hold of their own.
    release = hold_pool();
    auto reading = runtime_.spawn_on(0, drain_owned(std::move(**opened)));
    EXPECT_TRUE(still_waiting_while_the_shard_runs(reading));
    release.set_value();
    auto read = reading.join_blocking();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->error, "");
    // 150000 bytes are two full chunks of 65536 and a rest of 18928.
    EXPECT_EQ(read->sizes, (std::vector<std::size_t>{65536, 65536, 18928}));
    EXPECT_TRUE(read->bytes == content);
  }
}

// The file is opened once, by the open: a file put in its place afterwards is
// not what the body sends.
TEST_F(PelFileBodyTest, TheBodyReadsTheFileItOpened) {
  const TempFile file("original bytes");
  const TempFile other("replacement", "other");
  for (const bool async_io : {true, false}) {
    // Both files are written anew in each round, because the rename of the previous round used up
    // other and replaced file.
    std::ofstream(file.path, std::ios::binary) << "original bytes";
    auto opened = runtime_.block_on(open_file_body(&runtime_, file.path, std::nullopt, async_io));
    ASSERT_TRUE(opened);
    std::ofstream(other.path, std::ios::binary) << "replacement";
    // rename changes which file the path names, while the descriptor opened above still refers to
    // the original one.
    ASSERT_EQ(std::rename(other.path.c_str(), file.path.c_str()), 0);
    EXPECT_EQ(runtime_.block_on(drain_owned(std::move(*opened))).bytes, "original bytes")
        << async_io;
  }
}

TEST(PelFileChunkTest, ChunkReadStopsAtTheEndOfTheFile) {
  const TempFile file("abcd");
  // The budget is 10 but the file holds 4 bytes, so 10 - 4 = 6 remain after the read.
  auto read = read_file_chunk(FileHandle(::open(file.path.c_str(), O_RDONLY)), 10, 65536);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->remaining, 6u);
  EXPECT_EQ(read->chunk->to_string(), "abcd");
  // The handle travels back through the result, and the second read goes on from the same file
  // position. With 6 bytes of budget left, the missing chunk comes from the end of the file and
  // not from the budget.
  auto end = read_file_chunk(std::move(read->file), 6, 65536);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->chunk);
}

TEST(PelBodyTest, AttemptBodiesAreBoundedAndRecordTheirCrc) {
  const std::string data = "hello world";
  const std::uint64_t crc_hello = platform::crc::crc64(std::string_view("hello"));
  const TempFile file(data);
  platform::async::Runtime runtime({.worker_threads = 1});
  struct Case {
    UploadBody body;
    std::optional<std::uint64_t> length;
    std::uint64_t crc;
  };
  // A length of 5 cuts "hello world" to "hello" for each body kind. In the two-buffer case the cut
  // falls inside the second buffer: "hel", then "lo" out of "lo wo".
  std::vector<Case> cases;
  cases.push_back({UploadBody{Bytes::copy_of(data)}, 5, crc_hello});
  cases.push_back({UploadBody{std::vector<Bytes>{Bytes::copy_of("hel"), Bytes::copy_of("lo wo")}},
                   5, crc_hello});
  cases.push_back(
      {UploadBody::stream(platform::http::buffers_body({Bytes::copy_of(data)})), 5, crc_hello});
  cases.push_back({UploadBody{UploadBody::File{file.path}}, 5, crc_hello});
  cases.push_back({UploadBody{Bytes()}, std::nullopt, 0});
  for (auto& c : cases) {
    // Starts at a value that no case expects, so a cell that was never written shows. The empty
    // body must overwrite it with 0.
    auto crc = std::make_shared<std::atomic<std::uint64_t>>(77);
    auto body = runtime.block_on(attempt_body(c.body, c.length, crc, nullptr, true, &runtime));
    ASSERT_TRUE(body);
    const auto got = runtime.block_on(drain_owned(std::move(*body)));
    // Only the empty body has no length, so taking 0 for a missing length fits it.
    EXPECT_EQ(got.bytes, data.substr(0, c.length.value_or(0)));
    EXPECT_EQ(crc->load(), c.crc);
  }
  // A JSON document records no CRC-64.
  auto crc = std::make_shared<std::atomic<std::uint64_t>>(77);
  // The document "{}" arrives as one chunk of 2 bytes, and the cell must keep its 77.
  auto json = runtime.block_on(
      attempt_body(UploadBody{UploadBody::Json{"{}"}}, std::nullopt, crc, nullptr, true, nullptr));
  ASSERT_TRUE(json);
  EXPECT_EQ(runtime.block_on(drain_owned(std::move(*json))).sizes, std::vector<std::size_t>{2});
  EXPECT_EQ(crc->load(), 77u);
}

TEST(PelBodyTest, DownloadCheckComparesAtTheEnd) {
  const std::uint64_t crc = platform::crc::crc64(std::string_view("abcdef"));
  struct Case {
    std::uint64_t expected;
    std::string error;
  };
  // An expected value of 0 turns the comparison off, so it ends without an error although the
  // digest of "abcdef" differs.
  const std::vector<Case> cases = {
      {crc, ""},
      {0, ""},
      {crc + 1, "CRC64 checksum mismatch: expected " + std::to_string(crc + 1) + ", got " +
                    std::to_string(crc)},
  };
  for (const auto& c : cases) {
    auto body = crc_checked_body(
        platform::http::buffers_body({Bytes::copy_of("abc"), Bytes::copy_of("def")}), c.expected);
    const auto got = chunk_sizes(std::move(body));
    // Both chunks are delivered even on a mismatch, as the error takes the place of the end and
    // not of the data.
    EXPECT_EQ(got.sizes, (std::vector<std::size_t>{3, 3}));
    EXPECT_EQ(got.error, c.error);
  }
}

}  // namespace
}  // namespace orv_pel_sdk
