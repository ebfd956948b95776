#include "orv_pel_sdk/body.h"
#include "orv_pel_sdk/content_type.h"
#include "orv_pel_sdk/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>

#include "platform/async/runtime.h"
#include "platform/http/body.h"

namespace orv_pel_sdk {
namespace {

TEST(PelContentTypeTest, ExtensionsFromTheTableThenTheDatabase) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"dir/a.JSON", "application/json"}, {"a.tar.gz", "application/gzip"},
      {"README", std::nullopt},           {".profile", std::nullopt},
      {"a.", std::nullopt},               {"a/b.txt/", "text/plain"},
      {"notes.in", "text/plain"},         {"photo.JPG", "image/jpeg"},
      {"data.tif", "image/tiff"},         {"x.csv", "text/csv"},
      {"a/..", std::nullopt},             {"x.unknownext", std::nullopt},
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

struct TempFile {
  std::string path = ::testing::TempDir() + "pel_body_" + std::to_string(::getpid());
  explicit TempFile(const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
  ~TempFile() { std::remove(path.c_str()); }
};

std::vector<std::size_t> chunk_sizes(std::unique_ptr<ByteStream> stream, std::string* error) {
  platform::async::Runtime runtime({.worker_threads = 1});
  auto run = [](ByteStream* s, std::string* e) -> boost::asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> sizes;
    while (true) {
      auto chunk = co_await s->next();
      if (!chunk) {
        *e = chunk.error();
        break;
      }
      if (!*chunk) break;
      sizes.push_back((*chunk)->size());
    }
    co_return sizes;
  };
  return runtime.block_on(run(stream.get(), error));
}

TEST(PelFileBodyTest, ChunksWithinTheBudget) {
  const TempFile file(std::string(100000, 'z'));
  struct Case {
    std::optional<std::uint64_t> limit;
    bool async_io;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {70000, false, {65536, 4464}}, {0, false, {}},        {std::nullopt, false, {65536, 34464}},
      {200000, true, {65536, 34464}}, {10, true, {10}},
  };
  for (const auto& c : cases) {
    auto stream = open_file_body(file.path, c.limit, c.async_io, std::nullopt);
    ASSERT_TRUE(stream);
    std::string error;
    EXPECT_EQ(chunk_sizes(std::move(*stream), &error), c.sizes);
    EXPECT_EQ(error, "");
  }
  EXPECT_FALSE(open_file_body(file.path + ".missing", std::nullopt, true, std::nullopt));
  EXPECT_EQ(body_content_length(UploadBody{UploadBody::File{file.path}}), 100000u);
  EXPECT_EQ(body_content_length(UploadBody{UploadBody::File{file.path + ".missing"}}), std::nullopt);
}

TEST(PelFileBodyTest, ChunkReadStopsAtTheEndOfTheFile) {
  const TempFile file("abcd");
  auto read = read_file_chunk(FileHandle(::open(file.path.c_str(), O_RDONLY)), 10, 65536);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->remaining, 6u);
  EXPECT_EQ(read->chunk->to_string(), "abcd");
  auto end = read_file_chunk(std::move(read->file), 6, 65536);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->chunk);
}

TEST(PelBodyTest, AttemptBodiesAreBoundedAndRecordTheirCrc) {
  const std::string data = "hello world";
  const std::uint64_t crc_hello = platform::crc::crc64(std::string_view("hello"));
  struct Case {
    UploadBody body;
    std::optional<std::uint64_t> length;
    std::uint64_t crc;
  };
  std::vector<Case> cases;
  cases.push_back({UploadBody{Bytes::copy_of(data)}, 5, crc_hello});
  cases.push_back({UploadBody{std::vector<Bytes>{Bytes::copy_of("hel"), Bytes::copy_of("lo wo")}}, 5, crc_hello});
  cases.push_back({UploadBody::stream(platform::http::buffers_body({Bytes::copy_of(data)})), 5, crc_hello});
  cases.push_back({UploadBody{Bytes()}, std::nullopt, 0});
  for (auto& c : cases) {
    auto crc = std::make_shared<std::atomic<std::uint64_t>>(77);
    auto body = attempt_body(c.body, c.length, crc, nullptr, true, std::nullopt);
    ASSERT_TRUE(body);
    std::string error;
    std::size_t total = 0;
    for (auto s : chunk_sizes(std::move(*body), &error)) total += s;
    EXPECT_EQ(total, c.length.value_or(0));
    EXPECT_EQ(crc->load(), c.crc);
  }
  // A JSON document records no CRC-64.
  auto crc = std::make_shared<std::atomic<std::uint64_t>>(77);
  auto json = attempt_body(UploadBody{UploadBody::Json{"{}"}}, std::nullopt, crc, nullptr, true, std::nullopt);
  ASSERT_TRUE(json);
  std::string error;
  EXPECT_EQ(chunk_sizes(std::move(*json), &error), std::vector<std::size_t>{2});
  EXPECT_EQ(crc->load(), 77u);
}

TEST(PelBodyTest, DownloadCheckComparesAtTheEnd) {
  const std::uint64_t crc = platform::crc::crc64(std::string_view("abcdef"));
  struct Case {
    std::uint64_t expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {crc, ""},
      {0, ""},
      {crc + 1, "CRC64 checksum mismatch: expected " + std::to_string(crc + 1) + ", got " + std::to_string(crc)},
  };
  for (const auto& c : cases) {
    auto body = crc_checked_body(platform::http::buffers_body({Bytes::copy_of("abc"), Bytes::copy_of("def")}),
                                 c.expected);
    std::string error;
    EXPECT_EQ(chunk_sizes(std::move(body), &error), (std::vector<std::size_t>{3, 3}));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace orv_pel_sdk
