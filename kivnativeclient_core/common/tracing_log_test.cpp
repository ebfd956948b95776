/*
 * Takes the process-wide log set-up through one life cycle with real files in a temporary folder:
 * default targets, set-up, an ignored second set-up, records routed by target, and shutdown. The
 * files are read only after shutdown has flushed them, and the sink found at the start is put back
 * at the end.
 */
#include "kivnativeclient_core/common/tracing_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kivnativeclient_core/metrics/audit_target.h"
#include "orv_kiv_sdk/common/log_file.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::common {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so the checks for absent text carry weight only beside
// those that find a record in the same file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Set-up happens once per process, so the whole life cycle is one test.
TEST(TracingLogTest, SetUpOnceRouteFlushAndShutDown) {
  EXPECT_TRUE(shutdown_tracing_logs());
  EXPECT_EQ(common_target(), "common");
  EXPECT_EQ(metrics::audit_target(), "audit");
  EXPECT_EQ(orv_kiv_sdk::common::log_target(), "common");

  // The process id keeps test processes running at the same time apart; clearing the folder
  // removes what an earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("kiv_tracing_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Set-up fails when a sink is already installed, so the current one is taken out first.
  auto previous = platform::log::set_sink(nullptr);
  ASSERT_TRUE(init_tracing_log(
      dir.string(), "app.common",
      "info,common=info,kivnativeclient_core=info,orv_kiv_sdk=info,kiv_sdk=info,dravik_kiv=info,"
      "orv_pel_sdk=info,audit=off,app.audit=off",
      "app.audit", "info,audit=info,app.common=off", {}, std::nullopt));
  // A second call with other settings changes nothing.
  ASSERT_TRUE(init_tracing_log((dir / "other").string(), "x.common", "trace", "x.audit", "trace",
                               {}, RollingSettings{1, 1, false}));
  EXPECT_FALSE(fs::exists(dir / "other"));
  EXPECT_EQ(common_target(), "app.common");
  EXPECT_EQ(metrics::audit_target(), "app.audit");
  EXPECT_EQ(orv_kiv_sdk::common::log_target(), "app.common");

  platform::log::info(common_target(), "core record");
  platform::log::info(metrics::audit_target(), "audit record");
  // This target is neither app.common nor app.audit; the record is expected in the common file,
  // whose directives name kivnativeclient_core.
  platform::log::info("kivnativeclient_core::kiv_client", "module record");
  ASSERT_TRUE(shutdown_tracing_logs());
  platform::log::info(common_target(), "after shutdown");
  EXPECT_TRUE(shutdown_tracing_logs());

  const std::string date = orv_kiv_sdk::common::utc_date_today();
  std::string common = read_file(dir / orv_kiv_sdk::common::log_file_name("app.common", date, 0));
  std::string audit = read_file(dir / orv_kiv_sdk::common::log_file_name("app.audit", date, 0));
  EXPECT_NE(common.find("core record"), std::string::npos);
  EXPECT_NE(common.find("module record"), std::string::npos);
  EXPECT_EQ(common.find("audit record"), std::string::npos);
  EXPECT_EQ(common.find("after shutdown"), std::string::npos);
  EXPECT_NE(audit.find("audit record"), std::string::npos);
  EXPECT_EQ(audit.find("core record"), std::string::npos);

  platform::log::set_sink(previous);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kivnativeclient_core::common
