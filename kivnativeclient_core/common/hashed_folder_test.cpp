/*
 * Checks the digest path as text, then creates real folders under a temporary base and inspects
 * their type and mode. The coroutines are run to completion with block_on on the fixture's
 * runtime.
 */
#include "kivnativeclient_core/common/hashed_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kivnativeclient_core::common {
namespace {

namespace fs = std::filesystem;

// The base folder's name holds the process id and the test name, so tests running at the same time
// do not share it. Leftovers of an earlier run are cleared first.
class HashedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("hashed_folder_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
  }
  void TearDown() override {
    // With an error code nothing throws when base_ was never made, as in the path test.
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }

  fs::path base_;
  platform::async::Runtime runtime_{{.worker_threads = 1}};
};

TEST_F(HashedFolderTest, PathIsTheDigestOfBothTextsSplitAfterTwoDigits) {
  // SHA-256 of "bucketkey".
  EXPECT_EQ(hashed_folder_path("/tmp/x", "bucket", "key"),
            "/tmp/x/2b/2cc130efa0156b89598e1a11daca2f1666202cdaf2c5f6f204d22810e22118");
  // No separator: the split between the texts does not matter.
  EXPECT_EQ(hashed_folder_path("/tmp/x", "buck", "etkey"),
            hashed_folder_path("/tmp/x", "bucket", "key"));
}

TEST_F(HashedFolderTest, CreatesTheFolderAndItsParents) {
  const std::string base = (base_ / "nested").string();
  for (int round = 0; round < 2; ++round) {  // an existing folder is fine
    const auto made = runtime_.block_on(create_hashed_folder(runtime_, base, "bucket", "key"));
    ASSERT_TRUE(made.has_value()) << made.error().format_message();
    EXPECT_EQ(*made, hashed_folder_path(base, "bucket", "key"));
    EXPECT_TRUE(fs::is_directory(*made));
  }
  // Every folder made here is private; existing parents are left alone.
  for (fs::path p = hashed_folder_path(base, "bucket", "key"); p != base_.parent_path();
       p = p.parent_path()) {
    struct stat info {};
    ASSERT_EQ(::stat(p.c_str(), &info), 0) << p;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << p;
  }
}

TEST_F(HashedFolderTest, FailureCarriesTheSystemText) {
  fs::create_directories(base_);
  const std::string blocker = (base_ / "file").string();
  {
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // The digest folders would lie below a regular file: mkdir finds the name taken, stat shows it
  // is no folder, and ENOTDIR comes back as this text.
  const auto made = runtime_.block_on(create_hashed_folder(runtime_, blocker, "bucket", "key"));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().client()->message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace kivnativeclient_core::common
