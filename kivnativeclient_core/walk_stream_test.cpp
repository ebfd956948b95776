/*
 * Runs WalkStream against an in-memory fake client and checks the order of directories, the limit,
 * paging, errors and concurrent callers. The fixture fills bucket b with a small tree, open
 * creates a walk and registers it for closing, and walk_all drains it into one text line per
 * batch. Request counts taken from the fake show that a finished walk stays silent.
 */
#include "kivnativeclient_core/walk_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kivnativeclient_core/testing/fake_uni_client.h"

namespace kivnativeclient_core {
namespace {

using test_support::FakeUniClient;
using ::testing::ElementsAre;

// One batch as "prefix: objects | common prefixes".
std::string describe(const WalkBatch& batch) {
  // The first page of a/ becomes "a/: a/1 | a/x/ a/y/". Without common prefixes the line ends in
  // the bar, with no space after it.
  std::string out = batch.prefix + ":";
  for (const auto& o : batch.objects) out += " " + o.key;
  out += " |";
  if (batch.common_prefixes) {
    for (const auto& p : *batch.common_prefixes) out += " " + p;
  }
  return out;
}

class WalkStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree has a/ holding 1, x/ and y/, and a/x/ holding 2 and p/, so a/x/p/ lies one level
    // deeper than a/y/.
    fake_->add_bucket("b");
    for (const char* key : {"a/1", "a/x/2", "a/y/3", "a/x/p/4"}) fake_->put("b", key, "data");
  }
  void TearDown() override {
    for (auto& walk : walks_) walk->close();
  }

  std::shared_ptr<WalkStream> open(std::string prefix, std::int64_t max_keys, bool has_limit,
                                   std::int64_t limit) {
    auto walk = WalkStream::create(ListingClient{.runtime = runtime_, .backend = fake_}, "b",
                                   std::move(prefix), max_keys, has_limit, limit);
    EXPECT_TRUE(walk.has_value());
    // Kept so that TearDown closes the walk even when a test leaves it half read.
    walks_.push_back(*walk);
    return *walk;
  }

  std::vector<std::string> walk_all(WalkStream& walk) {
    std::vector<std::string> out;
    for (;;) {
      auto next = walk.next_batch();
      EXPECT_TRUE(next.has_value());
      // A failed batch also ends the loop; otherwise a repeating error would spin forever.
      if (!next || !*next) return out;
      out.push_back(describe(**next));
    }
  }

  std::shared_ptr<platform::async::Runtime> runtime_ = std::make_shared<platform::async::Runtime>(
      platform::async::RuntimeOptions{.worker_threads = 2});
  std::shared_ptr<FakeUniClient> fake_ = std::make_shared<FakeUniClient>();
  std::vector<std::shared_ptr<WalkStream>> walks_;
};

// a/y/ comes before a/x/p/, which tells breadth first from depth first: the latter would finish
// everything below a/x/ before a/y/.
TEST_F(WalkStreamTest, WalksTheTreeBreadthFirstNamingEachBatchsDirectory) {
  auto walk = open("a/", 1000, false, 0);
  EXPECT_THAT(walk_all(*walk), ElementsAre("a/: a/1 | a/x/ a/y/", "a/x/: a/x/2 | a/x/p/",
                                           "a/y/: a/y/3 |", "a/x/p/: a/x/p/4 |"));
  const int requests = fake_->call_count("list_objects");
  // Asking again after the end gives an absent batch and sends no further listing.
  EXPECT_EQ(walk->next_batch().value(), std::nullopt);
  EXPECT_EQ(fake_->call_count("list_objects"), requests);
  for (const auto& call : fake_->calls("list_objects")) {
    EXPECT_EQ(call.args.at("delimiter"), "/");
  }
}

struct LimitCase {
  bool has_limit;
  std::int64_t limit;
  std::vector<std::string> directories;
};

class WalkLimitTest : public WalkStreamTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(WalkLimitTest, ReturnsTheFirstDirectoriesOfTheWalkOrder) {
  auto walk = open("a/", 1000, GetParam().has_limit, GetParam().limit);
  std::vector<std::string> directories;
  // Cuts the line at its first colon, leaving the directory. With 1000 keys per page a directory
  // here fills one batch, so none appears twice.
  for (const auto& line : walk_all(*walk)) directories.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(directories, GetParam().directories);
  // Past the end nothing more is asked of the backend.
  const int requests = fake_->call_count("list_objects");
  EXPECT_EQ(walk->next_batch().value(), std::nullopt);
  EXPECT_EQ(fake_->call_count("list_objects"), requests);
}

// Limits 0 and -3, and a limit of 1 with has_limit unset, must all yield the full walk of four
// directories.
INSTANTIATE_TEST_SUITE_P(Limits, WalkLimitTest,
                         ::testing::Values(LimitCase{true, 1, {"a/"}},
                                           LimitCase{true, 2, {"a/", "a/x/"}},
                                           LimitCase{true, 0, {"a/", "a/x/", "a/y/", "a/x/p/"}},
                                           LimitCase{true, -3, {"a/", "a/x/", "a/y/", "a/x/p/"}},
                                           LimitCase{false, 1, {"a/", "a/x/", "a/y/", "a/x/p/"}}));

// One key per page spreads a/ over three batches, yet the limit of 1 lets all three through. The
// walk stops when the next page belongs to a/x/.
TEST_F(WalkStreamTest, ADirectoryOverSeveralPagesCountsOnce) {
  auto walk = open("a/", 1, true, 1);
  EXPECT_THAT(walk_all(*walk), ElementsAre("a/: a/1 |", "a/: | a/x/", "a/: | a/y/"));
}

// Here the root's directory is the empty string, so the first line starts with the colon.
TEST_F(WalkStreamTest, EmptyPrefixWalksTheWholeBucket) {
  auto walk = open("", 1000, false, 0);
  EXPECT_THAT(walk_all(*walk), ElementsAre(": | a/", "a/: a/1 | a/x/ a/y/", "a/x/: a/x/2 | a/x/p/",
                                           "a/y/: a/y/3 |", "a/x/p/: a/x/p/4 |"));
}

TEST_F(WalkStreamTest, ErrorsOfTheListingRepeatAndCloseBeforeStartIsRefused) {
  fake_->fail("list_objects", KivError::client_error("boom"), 2);
  auto walk = open("a/", 1000, false, 0);
  // The first batch must still succeed; the two after it must both report the same error, so a
  // failure does not turn into a quiet end of the walk.
  ASSERT_TRUE(walk->next_batch().has_value());
  for (int i = 0; i < 2; ++i) {
    auto next = walk->next_batch();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().format_message(), "message: boom");
  }
  // A walk closed before its first batch answers with the list stream's error, not with an absent
  // batch.
  auto closed = open("a/", 1000, false, 0);
  closed->close();
  auto refused = closed->next_batch();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().format_message(), "message: ListStream is closed");
}

// Several Java threads asking one walk for batches at once: every page is
// handed out once, and the directories handed out are exactly the limit's.
TEST_F(WalkStreamTest, OverlappingBatchRequestsCountEachDirectoryOnce) {
  // Adds d0 to d5 with three keys each. With one entry per page and a limit of 4, the walk hands
  // out w/ and d0 to d2, 6 + 3 + 3 + 3 = 15 batches, and drops the first page of d3.
  for (int d = 0; d < 6; ++d)
    for (int k = 0; k < 3; ++k) fake_->put("b", fmt::format("w/d{}/k{}", d, k), "data");
  for (int round = 0; round < 20; ++round) {
    auto walk = open("w/", 1, true, 4);
    std::mutex seen_lock;
    std::map<std::string, int> pages_per_directory;
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (;;) {
          auto next = walk->next_batch();
          // Errors end the thread as well; they would show up as missing pages in the final
          // comparison.
          if (!next || !*next) return;
          // Taken after next_batch returns, so the lock guards the map without serializing the
          // batch requests under test.
          std::lock_guard hold(seen_lock);
          ++pages_per_directory[(*next)->prefix];
        }
      });
    }
    // The map is read without the lock below, which needs all callers to have finished.
    for (auto& caller : callers) caller.join();
    // "w/" has six pages (one per sub-directory), each of d0..d2 three.
    EXPECT_EQ(pages_per_directory,
              (std::map<std::string, int>{{"w/", 6}, {"w/d0/", 3}, {"w/d1/", 3}, {"w/d2/", 3}}))
        << "round " << round;
  }
}

}  // namespace
}  // namespace kivnativeclient_core
