/*
 * Opens list, list-version and walk streams through the client and drains them against a fake
 * bucket holding "a/1", "a/x/2", "a/x/3" and "b/4". The tests compare the batches with the stored
 * keys, the recorded calls with the arguments given at opening, and the metrics sink with the
 * number of calls. Each stream is closed before its metrics are read, and the client is closed
 * last, in TearDown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/list_stream/stream.h"
#include "kivnativeclient_core/list_version_stream/stream.h"
#include "kivnativeclient_core/walk_stream.h"

namespace kivnativeclient_core {
namespace {

using orv_kiv_sdk::BucketType;
using test_support::FakeUniClient;
using test_support::make_client;
using ::testing::ElementsAre;

class ClientListings : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_->add_bucket("b", BucketType::Fns, true);
    for (const char* key : {"a/1", "a/x/2", "a/x/3", "b/4"}) backend_->put("b", key, "data");
    made_ = make_client(backend_);
    ASSERT_TRUE(made_.client);
  }
  void TearDown() override { made_.client->close(); }

  // Counts succeeded requests of one action by their label, since the metric name is shared
  // between actions.
  int recorded(std::string_view action) const {
    int count = 0;
    for (const auto& record : made_.sink->named("uniclient.req.succeed"))
      count += record.label("action") == action ? 1 : 0;
    return count;
  }

  std::shared_ptr<FakeUniClient> backend_ = std::make_shared<FakeUniClient>();
  test_support::ClientUnderTest made_;
};

// Three keys lie under "a/" and a page holds two, so the stream has to send more than one request
// and carry its position along.
TEST_F(ClientListings, ListStreamPagesThroughThePrefixWithTheGivenSettings) {
  auto opened = made_.client->open_list_stream("b", "a/", 2, "/", true, "", "", ListOptions{});
  ASSERT_TRUE(opened);
  auto stream = *opened;
  // Nothing is sent before the first batch.
  EXPECT_EQ(backend_->call_count("list_objects"), 0);
  std::vector<std::string> keys;
  for (;;) {
    // The outer result tells a failed request; an empty inner value is the normal end of the
    // stream.
    auto next = stream->next_batch();
    ASSERT_TRUE(next);
    if (!*next) break;
    for (const auto& object : (*next)->objects) keys.push_back(object.key);
  }
  EXPECT_THAT(keys, ElementsAre("a/1", "a/x/2", "a/x/3"));
  for (const auto& call : backend_->calls("list_objects")) {
    EXPECT_EQ(call.args.at("max_keys"), "2");
    EXPECT_EQ(call.args.at("delimiter"), "/");
  }
  stream->close();
  EXPECT_EQ(recorded("list_objects"), backend_->call_count("list_objects"));
}

// The marker is exclusive: starting at "a/x/2" the first key returned is "a/x/3". One page of 1000
// holds the rest, hence a single request.
TEST_F(ClientListings, ListVersionStreamStartsAtTheMarkers) {
  auto opened =
      made_.client->open_list_version_stream("b", "", 1000, "", false, "a/x/2", "", ListOptions{});
  ASSERT_TRUE(opened);
  auto stream = *opened;
  auto next = stream->next_batch();
  ASSERT_TRUE(next);
  ASSERT_TRUE(*next);
  std::vector<std::string> keys;
  for (const auto& version : (*next)->versions) keys.push_back(version.key);
  EXPECT_THAT(keys, ElementsAre("a/x/3", "b/4"));
  const auto calls = backend_->calls("list_versions");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.at("key_marker"), "a/x/2");
  stream->close();
  EXPECT_EQ(recorded("list_versions"), 1);
}

// Each batch stands for one folder, the parent before its child; "b/" lies outside the prefix and
// does not show up.
TEST_F(ClientListings, WalkStreamDescendsTheTree) {
  auto opened = made_.client->open_walk_stream("b", "a/", 1000, false, 0);
  ASSERT_TRUE(opened);
  auto walk = *opened;
  std::vector<std::string> prefixes;
  for (;;) {
    auto next = walk->next_batch();
    ASSERT_TRUE(next);
    if (!*next) break;
    prefixes.push_back((*next)->prefix);
  }
  EXPECT_THAT(prefixes, ElementsAre("a/", "a/x/"));
  walk->close();
}

// The count is refused on opening, not at the first batch, and before any request reaches the
// backend.
TEST_F(ClientListings, NegativeBufferCountIsRefusedByEveryOpen) {
  ListOptions options;
  options.list_background_buffer_count = -1;
  const KivError refused = KivError::client_error("listBackgroundBufferCount must be non-negative");
  auto list = made_.client->open_list_stream("b", "", 10, "", false, "", "", options);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), refused);
  auto versions = made_.client->open_list_version_stream("b", "", 10, "", false, "", "", options);
  ASSERT_FALSE(versions);
  EXPECT_EQ(versions.error(), refused);
  EXPECT_EQ(backend_->calls().size(), 0u);
}

}  // namespace
}  // namespace kivnativeclient_core
