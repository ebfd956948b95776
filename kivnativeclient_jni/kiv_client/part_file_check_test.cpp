/*
 * Runs the part-file checks against a real folder holding a five-byte file and a symbolic link to
 * it, and compares the exact messages. The blank check is also tested by itself.
 */
#include "kivnativeclient_jni/kiv_client/part_file_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace fs = std::filesystem;

class PartFileCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder.
    folder_ = fs::temp_directory_path() / ("part_file_check_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    file_ = (folder_ / "part").string();
    // The temporary stream closes at the end of this statement, so all five bytes are in the file
    // before any check reads its size.
    std::ofstream(file_) << "12345";
    link_ = (folder_ / "link").string();
    fs::create_symlink(file_, link_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The failure's message, or "" when the check passes.
  static std::string outcome(ArgResult<void> checked) {
    return checked ? std::string() : checked.error().message;
  }

  fs::path folder_;
  std::string file_;
  std::string link_;
};

TEST_F(PartFileCheckTest, ChecksInTheirOrder) {
  const std::string missing = (folder_ / "missing").string();
  struct Case {
    std::string path;
    std::int64_t part_number;
    std::int64_t length;
    std::string failure;
  };
  // Several rows break more than one rule, so the message shows which check comes first: the blank
  // path also has part number 0 and length -1. In the last row, lstat alone would stop at the NUL
  // and find the valid file.
  const Case cases[] = {
      {file_, 1, 5, ""},
      {file_, 10000, 5, ""},
      {" \t", 0, -1, "filePath must not be blank"},
      {file_, 0, 5, "partNumber must be between 1 and 10000"},
      {file_, 10001, -1, "partNumber must be between 1 and 10000"},
      {missing, 1, -1, "length must be non-negative"},
      {missing, 1, 5, "filePath is not readable: No such file or directory (os error 2)"},
      {folder_.string(), 1, 5, "filePath must be a regular file"},
      {link_, 1, 5, "filePath must be a regular file"},
      {file_, 1, 4, "length 4 must equal file size 5"},
      {file_ + std::string(1, '\0') + "x", 1, 5,
       "filePath is not readable: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_part_file(c.path, c.part_number, c.length)), c.failure) << c.path;
  }
}

TEST(CheckNotBlankTest, UnicodeWhiteSpaceIsBlank) {
  EXPECT_TRUE(check_not_blank("u", "uploadId"));
  EXPECT_TRUE(check_not_blank(" u ", "uploadId"));
  // The last text is U+3000, the ideographic space, in UTF-8; trimming only ASCII spaces would let
  // it through.
  for (const char* blank : {"", "   ", "\xe3\x80\x80"}) {
    auto checked = check_not_blank(blank, "uploadId");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "uploadId must not be blank");
  }
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
