/*
 * Runs concatenation through a real client on top of an in-memory fake backend, then inspects both
 * the returned object and what the backend holds. The fixture builds a new backend and client for
 * each test, so recorded calls and objects never leak between tests. One test covers a successful
 * append, the other the paths that must leave the target as it was.
 */
#include <gtest/gtest.h>

#include "kivnativeclient_core/kiv_client/test_support.h"

namespace kivnativeclient_core {
namespace {

using test_support::FakeUniClient;

class ConcatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeUniClient>();
    backend_->add_bucket("bucket");
    made_ = test_support::make_client(backend_);
    ASSERT_TRUE(made_.client);
  }
  std::shared_ptr<FakeUniClient> backend_;
  test_support::ClientUnderTest made_;
};

TEST_F(ConcatTest, SourcesOfDifferentSizesAreAppendedInOrder) {
  const std::string target(5 << 20, 't');  // past the copy threshold: copied on the service
  backend_->put("bucket", "target", target);
  backend_->put("bucket", "a", std::string(3000, 'a'));
  backend_->put("bucket", "empty", "");
  // Larger than one 1 MiB read, so the copy loop has to go round repeatedly for this source.
  backend_->put("bucket", "b", std::string(9 << 20, 'b'));
  auto object = made_.client->concat(
      "bucket", "target", {{"bucket", "a"}, {"bucket", "empty"}, {"bucket", "b"}, {"bucket", "a"}});
  ASSERT_TRUE(object) << object.error().format_message();
  const std::string expected =
      target + std::string(3000, 'a') + std::string(9 << 20, 'b') + std::string(3000, 'a');
  EXPECT_EQ(backend_->object("bucket", "target")->data, expected);
  // 5242880 + 3000 + 0 + 9437184 + 3000 = 14686064 bytes: the size covers the old content too.
  EXPECT_EQ(object->size, static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(object->crc64, backend_->object("bucket", "target")->crc64);
}

TEST_F(ConcatTest, RefusalsAndAnEmptySourceList) {
  auto folder = made_.client->concat("bucket", "dir/", {{"bucket", "a"}});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().format_message(), "message: key is invalid, bucket: bucket, key: dir/");
  EXPECT_TRUE(backend_->calls().empty());
  backend_->put("bucket", "target", "old");
  auto unchanged = made_.client->concat("bucket", "target", {});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->size, 3);
  EXPECT_EQ(backend_->call_count("create_multipart_upload"), 0);
  // The writer is already open when reading this source fails, so this goes through the abort
  // path: old data kept, no upload left behind.
  auto missing = made_.client->concat("bucket", "target", {{"bucket", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(backend_->object("bucket", "target")->data, "old");
  EXPECT_TRUE(backend_->upload_ids("bucket").empty());
}

}  // namespace
}  // namespace kivnativeclient_core
