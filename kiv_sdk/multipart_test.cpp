#include "kiv_sdk/multipart.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kiv_sdk/body_source.h"
#include "platform/http/body.h"
#include "platform/http/testing_run.h"

namespace kiv_sdk {
namespace {

using platform::http::testing::run_coro;

class PartFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-part-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(std::size_t size) {
    const std::string path = dir_ + "/f" + std::to_string(size);
    std::ofstream(path) << std::string(size, 'x');
    return path;
  }
  std::string drain(platform::bytes::ByteStream& s, std::vector<std::size_t>* sizes = nullptr,
                    std::string* error = nullptr) {
    std::string out;
    while (true) {
      auto chunk = run_coro(io_, s.next());
      if (!chunk) {
        if (error) *error = chunk.error();
        return out;
      }
      if (!*chunk) return out;
      if (sizes) sizes->push_back((*chunk)->size());
      out.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    }
  }
  // As drain, with every pull awaited on the runtime.
  std::string pool_drain(platform::bytes::ByteStream& s, std::vector<std::size_t>* sizes,
                         std::string* error) {
    std::string out;
    while (true) {
      auto chunk = runtime_.block_on(s.next());
      if (!chunk) {
        *error = chunk.error();
        return out;
      }
      if (!*chunk) return out;
      sizes->push_back((*chunk)->size());
      out.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    }
  }
  std::string dir_;
  boost::asio::io_context io_;
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
};

TEST(UploadPartInputTest, TranslatesQueryHeadersAndBodyOnce) {
  auto input = UploadPartInput::create("k", "u");
  auto plain = input.trans(true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->operation, "UploadPart");
  EXPECT_EQ(plain->query, (StringMap{{"partNumber", "1"}, {"uploadId", "u"}}));
  EXPECT_TRUE(plain->headers.empty());

  input.content_md5 = "md5";
  input.extra_headers = {{"Content-MD5", "override"}};
  input.content_length = 0;
  input.set_body(platform::http::buffers_body({}));
  auto first = input.trans(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->headers, (StringMap{{"Content-MD5", "override"}, {"Content-Length", "0"}}));
  EXPECT_TRUE(first->query.contains("uploadID"));
  EXPECT_TRUE(first->body);
  EXPECT_FALSE(first->transfer);
  input.rate_limiter = std::make_shared<RateLimiter>(10, 10);
  auto second = input.trans(false);
  ASSERT_TRUE(second && second->transfer);
  EXPECT_FALSE(second->body);
  EXPECT_EQ(second->transfer->rate_limiter, input.rate_limiter);
  input.rate_limiter.reset();

  input.upload_id = "";
  EXPECT_EQ(input.trans(true).error().client()->message, "empty upload id");
  input.upload_id = "u";
  input.part_number = -1;
  EXPECT_EQ(input.trans(true).error().client()->message, "invalid part number");
}

TEST(AsyncTranslationTest, InputsWithoutOneSayWhatFailed) {
  EXPECT_EQ(async_translation_unsupported().client()->message,
            "invoke MockAsyncInputTranslator.trans");
}

TEST_F(PartFileTest, FileTranslationSetsTheLengthFromTheFile) {
  const std::string path = file(60);
  UploadPartFromFileInput input{.key = "k", .upload_id = "u", .file_path = path, .offset = 100};
  auto past_end = run_coro(io_, input.trans_async(nullptr));
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().client()->message, "offset exceeds file size");
  input.offset = 10;
  auto ok = run_coro(io_, input.trans_async(nullptr));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->headers.at("Content-Length"), "50");
  EXPECT_EQ(drain(*ok->body).size(), 50u);
  input.offset = -1;
  input.file_path = dir_ + "/missing";
  EXPECT_EQ(run_coro(io_, input.trans_async(nullptr)).error().client()->message,
            "invalid offset for upload part");
}

// The chunking and length checks hold whether the file is read in place or on
// a runtime's blocking pool.
TEST_F(PartFileTest, FileSourceChunksAndChecksTheLength) {
  struct Case {
    const char* name;
    std::size_t file_size;
    std::int64_t offset;
    std::optional<std::uint64_t> expected;
    std::vector<std::size_t> chunks;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"whole file, no length", 20000, 0, std::nullopt, {8192, 8192, 3616}, ""},
      {"file shorter than the length",
       9000,
       0,
       10000,
       {8192, 808},
       "premature end, expected 10000, actual 9000"},
      {"length 0 reads nothing", 10, 0, 0, {}, ""},
      {"from an offset", 9000, 8000, std::nullopt, {1000}, ""},
      {"offset at the end", 10, 10, std::nullopt, {}, ""},
  };
  for (const bool on_pool : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (on_pool ? " (pool)" : " (in place)"));
      const std::string path = file(c.file_size);
      auto opened = on_pool ? runtime_.block_on(FileSource::open(runtime_, path, c.offset, 0))
                            : FileSource::open(path, c.offset, 0);
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->file_size, c.file_size);
      opened->source->set_expected(c.expected);
      std::vector<std::size_t> sizes;
      std::string error;
      const std::string bytes = on_pool ? pool_drain(*opened->source, &sizes, &error)
                                        : drain(*opened->source, &sizes, &error);
      EXPECT_EQ(sizes, c.chunks);
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(bytes, std::string(bytes.size(), 'x'));
      // Once ended, the source stays ended.
      EXPECT_EQ(drain(*opened->source), "");
    }
  }
}

TEST_F(PartFileTest, FileSourceOpenRefusals) {
  const std::string path = file(10);
  struct Case {
    std::string path;
    std::int64_t offset;
    std::string message;
  };
  const std::vector<Case> cases = {
      {path, 11, "offset exceeds file size"},
      {path, -1, "invalid offset for file stream"},
      {dir_ + "/missing", 0, "open file error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto in_place = FileSource::open(c.path, c.offset, 0);
    ASSERT_FALSE(in_place);
    EXPECT_EQ(in_place.error().client()->message, c.message);
    auto pooled = runtime_.block_on(FileSource::open(runtime_, c.path, c.offset, 0));
    ASSERT_FALSE(pooled);
    EXPECT_EQ(pooled.error().client()->message, c.message);
  }
}

TEST_F(PartFileTest, StreamSourceReportsAShortStream) {
  std::vector<platform::bytes::Bytes> parts = {
      platform::bytes::Bytes::copy_of(std::string_view("12345"))};
  StreamSource short_stream(platform::http::buffers_body(parts), 10);
  std::string error;
  EXPECT_EQ(drain(short_stream, nullptr, &error), "12345");
  EXPECT_EQ(error, "premature end, expected 10, actual 5");
  StreamSource open_ended(platform::http::buffers_body(parts), std::nullopt);
  error.clear();
  EXPECT_EQ(drain(open_ended, nullptr, &error), "12345");
  EXPECT_EQ(error, "");
  DownloadStream empty(nullptr);
  EXPECT_EQ(drain(empty), "");
}

}  // namespace
}  // namespace kiv_sdk
