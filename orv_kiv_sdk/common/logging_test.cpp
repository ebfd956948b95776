/*
 * Runs init_logging against a real directory and reads the files back. Each test starts with no
 * process-wide sink, logs through the platform functions, removes the sink and lets the guards go
 * out of scope before it looks at the files. The failure test checks that no error path leaves a
 * sink installed.
 */
#include "orv_kiv_sdk/common/logging.h"

#include <gtest/gtest.h>

#include <fstream>

#include "orv_kiv_sdk/common/log_file.h"
#include "platform/log/capture.h"
#include "platform/log/log.h"

namespace orv_kiv_sdk::common {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory and an empty sink slot, and puts the former sink back
// afterwards.
class InitLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart.
    dir_ = fs::temp_directory_path() /
           ("kiv_logging_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // init_logging refuses to run while a sink is installed, so the slot is emptied and its
    // content kept for TearDown.
    previous_ = platform::log::set_sink(nullptr);
  }
  void TearDown() override {
    platform::log::set_sink(previous_);
    fs::remove_all(dir_);
  }
  std::string read(const std::string& prefix) const {
    // A file that cannot be opened reads as an empty string, so a check for absent text proves
    // something only beside one for present text.
    std::ifstream in(dir_ / log_file_name(prefix, utc_date_today(), 0));
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
  std::shared_ptr<platform::log::Sink> previous_;
};

TEST_F(InitLoggingTest, RoutesRecordsToTheirFilesAndGuardsFlush) {
  {
    auto guards = init_logging({"app.common", "info,kivnativeclient_core=debug,app.audit=off"},
                               {{"app.audit", "info"}, {"", "info"}, {"skipped", ""}}, dir_,
                               1 << 20, true, 0);
    ASSERT_TRUE(guards) << guards.error();
    // The pairs without a name or without directives are skipped, which leaves app.common and
    // app.audit.
    EXPECT_EQ(guards->size(), 2u);
    // The texts expected below contain the source position of this call and the next, so they must
    // change with anything that moves these calls.
    platform::log::info("app.common", "ordinary {}", 1);
    platform::log::debug("kivnativeclient_core::read_stream", "[read_stream] detail");
    platform::log::debug("app.common", "below the level");
    platform::log::info("app.audit", "request done");
    // No directive of either file matches this target, so even an error is dropped.
    platform::log::error("kivnativeclient_jni::native_logging", "nowhere");
    // Removed before the guards end, so no record is sent to a stopped writer.
    platform::log::set_sink(nullptr);
  }
  std::string common = read("app.common");
  std::string audit = read("app.audit");
  // Each line: time, level, target, the source file and line of the call, message.
  EXPECT_NE(common.find(" INFO app.common: orv_kiv_sdk/common/logging_test.cpp:45: ordinary 1\n"),
            std::string::npos)
      << common;
  EXPECT_NE(common.find("DEBUG kivnativeclient_core::read_stream: "
                        "orv_kiv_sdk/common/logging_test.cpp:46: [read_stream] detail"),
            std::string::npos);
  EXPECT_EQ(common.find("below the level"), std::string::npos);
  EXPECT_EQ(common.find("request done"), std::string::npos);
  EXPECT_EQ(common.find("nowhere"), std::string::npos);
  EXPECT_NE(audit.find("request done"), std::string::npos);
  EXPECT_EQ(audit.find("ordinary"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / log_file_name("skipped", utc_date_today(), 0)));
}

TEST_F(InitLoggingTest, EmptyDefaultsBecomeCommonAtWarn) {
  {
    // Both defaults step in and the filter becomes "common=warn", which also covers common::x.
    auto guards = init_logging({"", ""}, {}, dir_, 1 << 20, true, 0);
    ASSERT_TRUE(guards);
    platform::log::warn("common::x", "kept");
    platform::log::info("common", "dropped");
    platform::log::set_sink(nullptr);
  }
  std::string text = read("common");
  EXPECT_NE(text.find("kept"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(InitLoggingTest, FailuresInstallNothing) {
  auto bad_filter = init_logging({"app", "info,x=loud"}, {}, dir_, 100, true, 0);
  ASSERT_FALSE(bad_filter);
  EXPECT_EQ(bad_filter.error(),
            "invalid tracing log directive: invalid level 'loud' in directive 'x=loud'");
  EXPECT_EQ(platform::log::current_sink(), nullptr);

  // A regular file used as the parent directory makes the log directory impossible to create. It
  // lies beside dir_, so TearDown would not remove it.
  std::ofstream(dir_.string() + ".file") << "x";
  auto bad_dir = init_logging({"app", "info"}, {}, dir_.string() + ".file/sub", 100, true, 0);
  fs::remove(dir_.string() + ".file");
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(platform::log::current_sink(), nullptr);

  // The capture occupies the sink slot, so the set-up fails at its last check, after the file was
  // opened.
  platform::log::ScopedCapture capture;
  auto taken = init_logging({"app", "info"}, {}, dir_, 100, true, 0);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().starts_with("failed to set global default subscriber: "));
}

}  // namespace
}  // namespace orv_kiv_sdk::common
