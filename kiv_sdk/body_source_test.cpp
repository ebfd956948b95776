#include "kiv_sdk/body_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "kiv_sdk/multipart.h"
#include "kiv_sdk/object.h"
#include "platform/http/body.h"
#include "platform/http/testing_pki.h"
#include "platform/http/testing_run.h"

namespace kiv_sdk {
namespace {

namespace asio = boost::asio;
using platform::http::testing::run_coro;

// Bytes that tell their place, so that a chunk out of order or skipped shows.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

struct Drained {
  std::string bytes;
  std::vector<std::size_t> chunks;
  std::string error;
};

asio::awaitable<Drained> drain(platform::bytes::ByteStream& source) {
  Drained out;
  for (;;) {
    auto chunk = co_await source.next();
    if (!chunk) {
      out.error = std::move(chunk.error());
      co_return out;
    }
    if (!*chunk) co_return out;
    out.chunks.push_back((*chunk)->size());
    out.bytes.append((*chunk)->view());
  }
}

// How a client reads its upload files: blocking reads or the asynchronous
// reader, on a runtime's blocking pool or (without one) in place.
struct Mode {
  const char* name;
  bool blocking;
  bool on_pool;
};
constexpr Mode kModes[] = {
    {"blocking reads on the pool", true, true},
    {"asynchronous reader on the pool", false, true},
    {"blocking reads in place", true, false},
    {"asynchronous reader in place", false, false},
};

class FileSourceTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    platform::http::testing::write_file(path, content);
    return path;
  }
  platform::async::Runtime* runtime_of(const Mode& mode) {
    return mode.on_pool ? &runtime_ : nullptr;
  }
  // Runs `task` as a Java thread does: on the runtime through block_on, or on
  // the test's io_context for a client without a runtime.
  template <class T>
  T run(const Mode& mode, asio::awaitable<T> task) {
    return mode.on_pool ? runtime_.block_on(std::move(task)) : run_coro(io_, std::move(task));
  }
  KivResult<OpenedSource> open(const Mode& mode, const std::string& path,
                               std::optional<std::int64_t> offset) {
    if (!offset) return run(mode, FileSource::open_whole(runtime_of(mode), path, mode.blocking));
    return run(mode, FileSource::open(runtime_of(mode), path, *offset, mode.blocking));
  }

  platform::http::testing::TempDir dir_;
  asio::io_context io_;
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
};

TEST_F(FileSourceTest, ReadsTheFileFromItsOffsetInChunksOf8KiB) {
  const std::string big = patterned(20'000);
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::int64_t> offset;  // none: opened whole
    // Done to the file after it was opened: a new content, or none.
    std::optional<std::string> rewrite;
    std::string bytes;
    std::vector<std::size_t> chunks;
    std::string error;
    // What the asynchronous reader gives when it differs: it reads to the
    // file's new end, where blocking reads stop at the size the file had when
    // it was opened.
    std::optional<std::string> async_bytes;
  };
  const Case cases[] = {
      {"whole file", big, std::nullopt, std::nullopt, big, {8192, 8192, 3616}, "", std::nullopt},
      {"from an offset", big, 11'808, std::nullopt, big.substr(11'808), {8192}, "", std::nullopt},
      {"offset inside the last chunk",
       big,
       19'000,
       std::nullopt,
       big.substr(19'000),
       {1000},
       "",
       std::nullopt},
      {"offset at the end", big, 20'000, std::nullopt, "", {}, "", std::nullopt},
      {"empty file", "", std::nullopt, std::nullopt, "", {}, "", std::nullopt},
      {"shrunk after opening",
       patterned(10'000),
       std::nullopt,
       patterned(9'000),
       patterned(9'000),
       {8192, 808},
       "premature end, expected 10000, actual 9000",
       std::nullopt},
      {"grown after opening",
       patterned(100),
       std::int64_t{40},
       patterned(9'000),
       patterned(9'000).substr(40, 60),
       {60},
       "",
       patterned(9'000).substr(40)},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      const std::string path = file("data", c.content);
      auto opened = open(mode, path, c.offset);
      ASSERT_TRUE(opened) << opened.error().format_message();
      EXPECT_EQ(opened->file_size, c.content.size());
      if (c.rewrite) file("data", *c.rewrite);
      Drained got = run(mode, drain(*opened->source));
      const bool reads_on = !mode.blocking && c.async_bytes;
      EXPECT_EQ(got.bytes, reads_on ? *c.async_bytes : c.bytes);
      EXPECT_EQ(got.error, c.error);
      if (mode.blocking) {
        EXPECT_EQ(got.chunks, c.chunks);
      }
      for (std::size_t size : got.chunks) EXPECT_LE(size, FileSource::kChunkSize);
      // Once ended, a source stays ended.
      EXPECT_EQ(run(mode, drain(*opened->source)).bytes, "");
    }
  }
}

// The refusals of the open, in their order: a negative offset is refused even
// for an empty file, before the size is looked at.
TEST_F(FileSourceTest, OpenRefusals) {
  const std::string ten = file("ten", "0123456789");
  const std::string empty = file("empty", "");
  struct Case {
    std::string path;
    std::int64_t offset;
    std::string message;
    std::string cause;
  };
  const Case cases[] = {
      {ten, 11, "offset exceeds file size", ""},
      {empty, -1, "invalid offset for file stream", ""},
      {ten, -1, "invalid offset for file stream", ""},
      {(dir_ / "missing").string(), 0, "open file error", "No such file or directory (os error 2)"},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message + ", " + mode.name);
      auto opened = open(mode, c.path, c.offset);
      ASSERT_FALSE(opened);
      const auto* client = opened.error().client();
      ASSERT_NE(client, nullptr);
      EXPECT_EQ(client->message, c.message);
      EXPECT_EQ(client->cause ? client->cause->text : "", c.cause);
    }
  }
}

// No regular file fails its positioning once the size check passed, so the
// step is shown on a pipe, which cannot be positioned.
TEST_F(FileSourceTest, PositioningFailureIsASeekFileError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  const auto pipe = std::make_shared<const reader::OpenFile>(fds[0]);
  auto blocking = reader::seek_to_offset(*pipe, 10, 5);
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().client()->message, "seek file error");
  EXPECT_EQ(blocking.error().client()->cause->kind, orv_kiv_sdk::KivErrorCauseKind::IoError);
  EXPECT_EQ(blocking.error().client()->cause->text, "Illegal seek (os error 29)");
  reader::AsyncFile async(pipe, 10, &runtime_);
  auto positioned = runtime_.block_on(async.seek(5));
  ASSERT_FALSE(positioned);
  EXPECT_EQ(positioned.error().format_message(), blocking.error().format_message());
}

// Without a size the source is the file to its end, with no premature-end
// check; the offset rules then refuse only a negative offset.
TEST_F(FileSourceTest, AnUnknownSizeLeavesTheLengthAbsent) {
  EXPECT_TRUE(reader::check_offset(std::nullopt, 1'000'000));
  EXPECT_EQ(reader::check_offset(std::nullopt, -1).error().client()->message,
            "invalid offset for file stream");
  const std::string content = patterned(9'000);
  auto opened = reader::open_std_file(file("data", content));
  ASSERT_TRUE(opened);
  FileSource blocking(opened->file, std::nullopt, &runtime_);
  Drained got = runtime_.block_on(drain(blocking));
  EXPECT_EQ(got.bytes, content);
  EXPECT_EQ(got.error, "");
}

// Every open and read is a job of the blocking pool: with the pool gone they
// fail with the pool's failure instead of running on the caller.
TEST_F(FileSourceTest, OpensAndReadsAreBlockingPoolJobs) {
  const std::string path = file("data", patterned(100));
  std::vector<std::unique_ptr<platform::bytes::ByteStream>> opened_before;
  for (const bool blocking : {true, false}) {
    auto opened = runtime_.block_on(FileSource::open_whole(&runtime_, path, blocking));
    ASSERT_TRUE(opened);
    opened_before.push_back(std::move(opened->source));
  }
  runtime_.shutdown();

  auto blocking_open = run_coro(io_, FileSource::open(&runtime_, path, 0, true));
  ASSERT_FALSE(blocking_open);
  EXPECT_EQ(blocking_open.error().client()->message, "open file task join error");
  EXPECT_EQ(blocking_open.error().client()->cause->kind,
            orv_kiv_sdk::KivErrorCauseKind::DefaultError);
  auto async_open = run_coro(io_, FileSource::open(&runtime_, path, 0, false));
  ASSERT_FALSE(async_open);
  EXPECT_EQ(async_open.error().format_message(),
            "message: open file error, cause: background task failed");

  Drained blocking_read = run_coro(io_, drain(*opened_before[0]));
  EXPECT_EQ(blocking_read.bytes, "");
  EXPECT_EQ(blocking_read.error, "the runtime is shut down");
  Drained async_read = run_coro(io_, drain(*opened_before[1]));
  EXPECT_EQ(async_read.bytes, "");
  EXPECT_EQ(async_read.error, "background task failed");
}

TEST_F(FileSourceTest, StreamSourceReportsAShortStream) {
  std::vector<platform::bytes::Bytes> parts = {
      platform::bytes::Bytes::copy_of(std::string_view("12345"))};
  StreamSource short_stream(platform::http::buffers_body(parts), 10);
  Drained got = run_coro(io_, drain(short_stream));
  EXPECT_EQ(got.bytes, "12345");
  EXPECT_EQ(got.error, "premature end, expected 10, actual 5");
  StreamSource open_ended(platform::http::buffers_body(parts), std::nullopt);
  got = run_coro(io_, drain(open_ended));
  EXPECT_EQ(got.bytes, "12345");
  EXPECT_EQ(got.error, "");
  DownloadStream empty(nullptr);
  EXPECT_EQ(run_coro(io_, drain(empty)).bytes, "");
}

// Owns the input for as long as its translation runs.
template <class Input>
asio::awaitable<KivResult<TranslatedRequest>> translate(Input input, FileOpening opening) {
  co_return co_await input.trans_async(opening);
}

// The from-file translations open their file with the client's switch: the
// open's failures are theirs, the file's size their Content-Length. The file
// grows after the translation, so the body shows which reader the switch
// chose: blocking reads stop at the size it had when opened, the asynchronous
// reader goes on to its new end.
TEST_F(FileSourceTest, TranslationsOpenTheirFileWithTheClientsSwitch) {
  const std::string content = patterned(700);
  const std::string grown = patterned(9'000);
  const std::string path = (dir_ / "data").string();
  const std::string missing = (dir_ / "missing").string();
  using Translate = std::function<asio::awaitable<KivResult<TranslatedRequest>>(FileOpening)>;
  const auto put = [](std::string file_path) -> Translate {
    return [file_path](FileOpening opening) {
      PutObjectFromFileInput input;
      input.key = "k";
      input.file_path = file_path;
      return translate(std::move(input), opening);
    };
  };
  const auto append = [](std::string file_path) -> Translate {
    return [file_path](FileOpening opening) {
      AppendObjectFromFileInput input;
      input.key = "k";
      input.file_path = file_path;
      return translate(std::move(input), opening);
    };
  };
  const auto part = [](std::string file_path, std::int64_t offset,
                       std::int64_t part_size) -> Translate {
    return [=](FileOpening opening) {
      UploadPartFromFileInput input{.key = "k",
                                    .upload_id = "u",
                                    .file_path = file_path,
                                    .offset = offset,
                                    .part_size = part_size};
      return translate(std::move(input), opening);
    };
  };
  struct Case {
    const char* name;
    Translate translate;
    std::string content_length;  // or the error's text
    std::size_t offset = 0;      // where the body starts in the file
  };
  const Case cases[] = {
      {"put", put(path), "700"},
      {"append", append(path), "700"},
      {"part to the end", part(path, 100, -1), "600", 100},
      // The send step's body reader stops the source at the part's length.
      {"part of a length", part(path, 100, 50), "50", 100},
      {"put, missing file", put(missing),
       "message: open file error, cause: No such file or "
       "directory (os error 2)"},
      {"append, missing file", append(missing),
       "message: open file error, cause: No such file "
       "or directory (os error 2)"},
      {"part beyond the file", part(path, 701, -1), "message: offset exceeds file size"},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      file("data", content);
      auto request = run(mode, c.translate(FileOpening{runtime_of(mode), mode.blocking}));
      if (!request) {
        EXPECT_EQ(request.error().format_message(), c.content_length);
        continue;
      }
      EXPECT_EQ(request->headers.at("Content-Length"), c.content_length);
      ASSERT_TRUE(request->body);
      file("data", grown);
      const std::string body = run(mode, drain(*request->body)).bytes;
      const std::string expected = (mode.blocking ? content : grown).substr(c.offset);
      // The lengths tell the readers apart; the bytes must match too.
      EXPECT_EQ(body.size(), expected.size());
      EXPECT_TRUE(body == expected);
    }
  }
}

}  // namespace
}  // namespace kiv_sdk
