#include "kivnativeclient_core/random_write_stream_context/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"

namespace kivnativeclient_core::random_write_stream_context {
namespace {

namespace fs = std::filesystem;

// Whether a client's temporary folder under `root` holds the random-write folder.
bool random_write_folder_made(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root))
    if (fs::is_directory(entry.path() / "read_write_stream")) return true;
  return false;
}

struct SetupCase {
  std::string name;
  bool temp_folder = true;
  std::function<void(RandomWriteOptions&)> change;
  // Empty: the client is built with its context.
  std::string message;
  bool folder_made = false;
};

// The client's own construction runs the set-up: a refusal closes the client
// it had built (its backend is shut down) and reaches the caller unchanged,
// and the checks come in their order, so the folder is made only once the
// settings have passed.
TEST(ContextSetup, RefusalsReachTheCallerInTheirOrderAndCloseTheClient) {
  const auto flush_off = [](RandomWriteOptions& o) {
    o.writeback_close = true;
    o.background_flush_interval_secs = 0;
  };
  const SetupCase cases[] = {
      {.name = "no temp folder",
       .temp_folder = false,
       .change = [](RandomWriteOptions&) {},
       .message = "Temp file folder not set"},
      {.name = "no temp folder decides before the flush settings",
       .temp_folder = false,
       .change = flush_off,
       .message = "Temp file folder not set"},
      {.name = "writeback close without a flush interval",
       .change = flush_off,
       .message = "writeback close mode requires background flush to be enabled"},
      {.name = "writeback close without a flush budget",
       .change =
           [](RandomWriteOptions& o) {
             o.writeback_close = true;
             o.background_flush_limit = 0;
           },
       .message = "writeback close mode requires background flush to be enabled"},
      // The temp quota was raised to three parts of the client's 8 MiB: two
      // random-write parts of 16 MiB do not fit in it.
      {.name = "random-write parts too large for the temp quota",
       .change = [](RandomWriteOptions& o) { o.part_size = 16 << 20; },
       .message = "write quota 25165824 must be at least 50331648 for write part size 16777216",
       .folder_made = true},
      {.name = "no flush interval without writeback close",
       .change = [](RandomWriteOptions& o) { o.background_flush_interval_secs = 0; },
       .folder_made = true},
      {.name = "writeback close with both flush settings",
       .change =
           [](RandomWriteOptions& o) {
             o.writeback_close = true;
             o.background_flush_interval_secs = 1;
             o.background_flush_limit = 1;
           },
       .folder_made = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = fs::temp_directory_path() / ("context_setup_" + kiv_client::uuid_v7());
    fs::create_directories(root);
    auto backend = std::make_shared<test_support::FakeUniClient>();
    auto config = test_support::small_config();
    if (c.temp_folder)
      config.temp_directory = TempDirectory{.folder = root.string(), .quota_bytes = 1};
    RandomWriteOptions options;
    c.change(options);
    config.random_write_options = options;
    auto client = test_support::create_over(backend, std::move(config),
                                            std::make_shared<test_support::RecordingMetricsSink>());
    EXPECT_EQ(random_write_folder_made(root), c.folder_made);
    if (c.message.empty()) {
      ASSERT_TRUE(client) << client.error().format_message();
      EXPECT_TRUE(
          std::dynamic_pointer_cast<RandomWriteStreamContext>((*client)->random_write_context()));
      (*client)->close(true);
    } else {
      ASSERT_FALSE(client);
      ASSERT_NE(client.error().client(), nullptr);
      EXPECT_EQ(client.error().client()->message, c.message);
      EXPECT_FALSE(client.error().client()->cause.has_value());
      EXPECT_TRUE(backend->is_shut_down());
    }
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace kivnativeclient_core::random_write_stream_context
