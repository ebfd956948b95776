/*
 * Drives the public client entry points from the outside: creation, its settings checks, the
 * runtime, temp folders and quotas, close, metrics reporting and release. Tests usually start from
 * small_config, change a few fields, and create a client over a fake backend, so that the outcome
 * can be read from getters, returned errors, recorded metrics or captured log records. Log
 * captures are opened before the action they watch, because they hold what is written while they
 * are in place. Tests that depend on other threads use a promise, atomics, or polling with a ten
 * second deadline. A client is normally closed before its test ends, and a TempDir is declared
 * ahead of the clients that use it so that the folder outlives them.
 */
#include "kivnativeclient_core/kiv_client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/metrics/names.h"
#include "kivnativeclient_core/random_write_stream/create_dir_all.h"
#include "platform/async/time.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::ClientUnderTest;
using test_support::create_over;
using test_support::FakeUniClient;
using test_support::make_client;
using test_support::RecordingMetricsSink;
using test_support::small_config;
using ::testing::HasSubstr;

// Prefers the bare message of a client error, since that is what the expected texts spell out;
// another kind of error falls back to its formatted text. The returned string is a copy and does
// not depend on the error staying alive.
std::string message_of(const KivError& error) {
  if (const auto* client = error.client()) return client->message;
  return error.format_message();
}

// Owns a fresh directory for one test. The UUID in the name keeps parallel or repeated runs apart,
// and the destructor removes the whole tree, including what a client left inside it.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("kiv_client_test_" + kiv_client::uuid_v7())) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing; an exception
    // leaving a destructor would end the test process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// One row of the refusal table: change is applied to a small_config, and creation must then fail
// with exactly message. The name becomes the test's suffix through the lambda at the end of the
// table, so it must be unique and hold only characters that gtest accepts in a test name.
struct CreationCase {
  std::string name;
  std::function<void(KivClientConfig&)> change;
  std::string message;
};

class CreationChecks : public ::testing::TestWithParam<CreationCase> {};

// The factory would succeed if it ran, so a failure can only come from the settings checks, and
// factory_called staying false shows that they run before the backend is built.
TEST_P(CreationChecks, RefusesBeforeAnythingIsBuilt) {
  auto config = small_config();
  GetParam().change(config);
  bool factory_called = false;
  BackendFactory factory = [&](const BackendInputs&) -> KivResult<std::shared_ptr<UniClient>> {
    factory_called = true;
    return std::make_shared<FakeUniClient>(BackendType::DravikKiv);
  };
  auto client = KivClient::create(std::move(config), ClientFactories{.backend = factory});
  ASSERT_FALSE(client);
  EXPECT_EQ(message_of(client.error()), GetParam().message);
  // Checked with ASSERT because the next line dereferences the pointer. A refused setting carries
  // a message but no underlying cause.
  ASSERT_NE(client.error().client(), nullptr);
  EXPECT_FALSE(client.error().client()->cause.has_value());
  EXPECT_FALSE(factory_called);
}

INSTANTIATE_TEST_SUITE_P(
    KivClient, CreationChecks,
    ::testing::Values(
        CreationCase{"ZeroServerTimeout",
                     [](KivClientConfig& c) {
                       // The backend is set to one that supports this timeout, so zero itself is
                       // the reason for the refusal.
                       c.backend_type = BackendType::DravikKiv;
                       c.dravik_kiv_server_timeout_secs = 0;
                     },
                     "dravik_kiv_server_timeout_secs must be greater than zero"},
        CreationCase{"ServerTimeoutForPublicCloud",
                     [](KivClientConfig& c) { c.dravik_kiv_server_timeout_secs = 5; },
                     "dravik_kiv_server_timeout_secs is only supported for DravikKiv"},
        CreationCase{"TimeoutReportedBeforeRetryCount",
                     [](KivClientConfig& c) {
                       // Three checks could object here: zero timeout, timeout on a backend
                       // without support for it, and a negative retry count. The expected text
                       // pins the order, with the zero check first. The case above, with a timeout
                       // of 5 on the same backend, gets the support message instead.
                       c.dravik_kiv_server_timeout_secs = 0;
                       c.read_stream_retry_count = -1;
                     },
                     "dravik_kiv_server_timeout_secs must be greater than zero"},
        CreationCase{"NegativeReadRetries",
                     [](KivClientConfig& c) { c.read_stream_retry_count = -1; },
                     "read_stream_retry_count must be greater than or equal to zero"},
        CreationCase{"RetryCodesForInternal",
                     [](KivClientConfig& c) {
                       c.backend_type = BackendType::DravikKiv;
                       c.retryable_409_ecs = {"0026-00000022"};
                     },
                     "retryable_409_ecs is only supported for OrvaneKiv"},
        CreationCase{"CustomDomainFreeChecksInternalDnsRefresh",
                     [](KivClientConfig& c) {
                       c.backend_type = BackendType::DravikKiv;
                       c.dns_cache_async_refresh = true;
                     },
                     "dns_cache_async_refresh is not supported for DravikKiv"},
        CreationCase{"FileSpaceDnsRefresh",
                     [](KivClientConfig& c) {
                       c.backend_type = BackendType::OrvanePel;
                       c.dns_cache_async_refresh = true;
                     },
                     "dns_cache_async_refresh is not supported for OrvanePel"},
        CreationCase{"JorForPublicCloudBeforeDomain",
                     [](KivClientConfig& c) {
                       // Both the auth mode and the domain are refused for this backend when set
                       // alone, as the next cases show; together, the auth message must win.
                       c.auth = JorAuth{};
                       c.service_domain = QsnDomain{};
                     },
                     "JOR auth_type is not supported for OrvaneKiv"},
        CreationCase{"OAuthForPublicCloud", [](KivClientConfig& c) { c.auth = OAuthAuth{}; },
                     "OAuth auth_type is not supported for OrvaneKiv"},
        CreationCase{"QsnForPublicCloud",
                     [](KivClientConfig& c) { c.service_domain = QsnDomain{}; },
                     "qsn service_domain_type is not supported for OrvaneKiv"},
        CreationCase{"QsnForFileSpace",
                     [](KivClientConfig& c) {
                       c.backend_type = BackendType::OrvanePel;
                       c.service_domain = QsnDomain{};
                     },
                     "qsn service_domain_type is not supported for OrvanePel"}),
    [](const auto& info) { return info.param.name; });

// The domain and the timeout are both refused for the default backend in the table above, yet pass
// here once the backend type is DravikKiv. The retry codes are left as small_config sets them.
TEST(KivClientCreate, EmptyRetryCodesAndQsnAreAcceptedForTheInternalBackend) {
  auto config = small_config();
  config.backend_type = BackendType::DravikKiv;
  config.service_domain = QsnDomain{"svc"};
  config.dravik_kiv_server_timeout_secs = 3;
  auto made = make_client(std::make_shared<FakeUniClient>(BackendType::DravikKiv), config);
  ASSERT_TRUE(made.client);
  made.client->close();
}

// No factory is passed, so creation goes through the built-in construction of this backend rather
// than a fake. The limiter's kind must match the backend's type.
TEST(KivClientCreate, TheFileSpaceBackendIsBuiltWithItsLimiterAndRefusesIdentityTokens) {
  auto pel = small_config();
  pel.backend_type = BackendType::OrvanePel;
  pel.rate_limit_capacity = 1 << 20;
  pel.auth = AccessKeyAuth{"ak", "sk", ""};
  auto client = KivClient::create(pel);
  ASSERT_TRUE(client) << message_of(client.error());
  EXPECT_EQ((*client)->uni_client()->backend_type(), BackendType::OrvanePel);
  ASSERT_TRUE((*client)->rate_limiter());
  EXPECT_EQ((*client)->rate_limiter()->kind(), BackendType::OrvanePel);
  (*client)->close();

  // The two modes fail for different reasons: the first is not supported at all by this backend,
  // while the second is turned down over its empty refresh_token.
  const std::pair<AuthMode, std::string> refused[] = {
      {JorAuth{}, "JOR auth_type is not supported for OrvanePel"},
      {OAuthAuth{.token = "at", .refresh_token = ""},
       "client error: oauth: refresh_token must not be empty"}};
  for (const auto& [auth, message] : refused) {
    // The same config is reused, so the auth mode is the one thing that differs from the creation
    // that succeeded above.
    pel.auth = auth;
    auto failed = KivClient::create(pel);
    ASSERT_FALSE(failed);
    EXPECT_EQ(message_of(failed.error()), message);
  }
}

TEST(KivClientCreate, BackendsThisBuildLacksAreAClientError) {
  auto config = small_config();
  // The cast makes a value that the build has no backend for; the number itself then shows up in
  // the message.
  config.backend_type = static_cast<BackendType>(7);
  auto client = KivClient::create(std::move(config));
  ASSERT_FALSE(client);
  EXPECT_EQ(message_of(client.error()),
            "unknown backend type 7 backend is not available in this build");
}

TEST(KivClientCreate, BackendConstructorErrorIsReturnedUnchanged) {
  BackendFactory factory = [](const BackendInputs&) -> KivResult<std::shared_ptr<UniClient>> {
    return std::unexpected(KivError::client_error("build kiv client error"));
  };
  auto client = KivClient::create(small_config(), ClientFactories{.backend = factory});
  ASSERT_FALSE(client);
  // Compares the whole error and not just its message, so wrapping it or adding a cause on the way
  // out would fail the test.
  EXPECT_EQ(client.error(), KivError::client_error("build kiv client error"));
}

TEST(KivClientRuntime, SizedByTheWorkerCount) {
  // The standard allows hardware_concurrency to return 0 when the count is unknown; the runtime is
  // then expected to use 16 workers.
  const std::size_t parallelism =
      std::thread::hardware_concurrency() == 0 ? 16 : std::thread::hardware_concurrency();
  // Zero and negative counts both mean the default size, while a positive count, such as 1 below,
  // is taken as it is.
  for (std::int64_t workers : {0, -4}) {
    auto runtime = kiv_client::build_runtime(workers);
    ASSERT_TRUE(runtime);
    EXPECT_EQ((*runtime)->worker_count(), parallelism);
  }
  auto one = kiv_client::build_runtime(1);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->worker_count(), 1u);
}

TEST(KivClientRuntime, ACountTheSystemCannotStartIsAClientError) {
  // Asks for 2^40 workers, about 1.1 trillion. The shift is done on a 64-bit value because it
  // would not fit in an int. The failure must come back as an error with a cause, not as an
  // exception.
  auto runtime = kiv_client::build_runtime(std::int64_t{1} << 40);
  ASSERT_FALSE(runtime);
  const auto* error = runtime.error().client();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "build runtime error");
  ASSERT_TRUE(error->cause);
  EXPECT_EQ(error->cause->kind, orv_kiv_sdk::KivErrorCauseKind::DefaultError);
  EXPECT_THAT(error->cause->text, HasSubstr("worker_threads"));
}

TEST(KivClientContext, TempFoldersAreUniqueAndNotCreated) {
  // Declared first and therefore destroyed last, after the clients whose folders lie under it.
  TempDir dir;
  auto config = small_config();
  config.temp_directory = TempDirectory{.folder = dir.str(), .quota_bytes = 0};
  // Has to be in place before the clients are made, because the folder record checked below is
  // written during creation.
  platform::log::ScopedCapture capture;
  auto first = make_client(nullptr, config);
  auto second = make_client(nullptr, config);
  ASSERT_TRUE(first.client && second.client);
  ASSERT_TRUE(first.client->temp_folder() && second.client->temp_folder());
  EXPECT_NE(*first.client->temp_folder(), *second.client->temp_folder());
  EXPECT_EQ(fs::path(*first.client->temp_folder()).parent_path(), fs::path(dir.str()));
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters. Each client gets such a
  // subfolder under the configured folder, and making it on disk is left to later work.
  EXPECT_EQ(fs::path(*first.client->temp_folder()).filename().string().size(), 36u);
  EXPECT_FALSE(fs::exists(*first.client->temp_folder()));
  // A quota of 0 stays 0 and is not lifted to the minimum, which is why no raise record may
  // appear.
  EXPECT_EQ(first.client->temp_quota()->capacity(), 0u);
  EXPECT_TRUE(capture.sink().contains("init temp_file_folder: " + *first.client->temp_folder()));
  EXPECT_FALSE(capture.sink().contains("raise temp file quota"));
  first.client->close();
  second.client->close();
}

TEST(KivClientContext, ExistingTempFolderFailsCreation) {
  TempDir dir;
  auto config = small_config();
  config.temp_directory = TempDirectory{.folder = dir.str()};
  auto backend = std::make_shared<FakeUniClient>();
  // With unique_folders off, the client uses the configured path itself instead of a UUID
  // subfolder. TempDir has already made that path, so creation must refuse it.
  auto client = create_over(backend, config, std::make_shared<RecordingMetricsSink>(),
                            KivClient::ContextFlags{.unique_folders = false});
  ASSERT_FALSE(client);
  EXPECT_EQ(message_of(client.error()), "temp file folder:" + dir.str() + " already exists");

  // A regular file at the path counts as taken too.
  const auto file = dir.str() + "/plain";
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // client looks at the path.
  std::ofstream(file) << "x";
  config.temp_directory->folder = file;
  client = create_over(backend, config, std::make_shared<RecordingMetricsSink>(),
                       KivClient::ContextFlags{.unique_folders = false});
  ASSERT_FALSE(client);
  EXPECT_EQ(message_of(client.error()), "temp file folder:" + file + " already exists");
}

// A positive temp quota must hold at least three write parts. With 8 MiB parts that is 3 * 8388608
// = 25165824, so a quota of 1 is raised to it, while 100 MiB is already larger and stays. A part
// size of 0 counts as 8 MiB and gives the same result, and a negative quota becomes 0.
TEST(KivClientContext, TempQuotaIsRaisedToThreeParts) {
  TempDir dir;
  struct Case {
    std::int64_t quota;
    std::int64_t part;
    std::uint64_t capacity;
  };
  for (const auto& c : {Case{1, 8 << 20, 25165824}, Case{1, 0, 25165824},
                        Case{100 << 20, 8 << 20, 100 << 20}, Case{-1, 8 << 20, 0}}) {
    auto config = small_config();
    config.part_sizes.write_part_size = c.part;
    config.temp_directory = TempDirectory{.folder = dir.str(), .quota_bytes = c.quota};
    platform::log::ScopedCapture capture;
    auto made = make_client(nullptr, config);
    ASSERT_TRUE(made.client);
    EXPECT_EQ(made.client->temp_quota()->capacity(), c.capacity) << c.quota;
    // Both rows with a quota of 1 log the same text, because the part size of 0 has been replaced
    // by 8388608 before the record is written.
    if (c.quota == 1) {
      EXPECT_TRUE(capture.sink().contains(
          "raise temp file quota from 1 to 25165824 for write part size 8388608"));
    }
    made.client->close();
  }
  auto config = small_config();
  // Three parts of 2^62 bytes come to about 1.38e19, past the signed 64-bit limit of about
  // 9.22e18. Creation must fail rather than go on with a wrapped quota.
  config.part_sizes.write_part_size = std::int64_t{1} << 62;
  config.temp_directory = TempDirectory{.folder = dir.str(), .quota_bytes = 1};
  auto made = make_client(nullptr, config);
  EXPECT_FALSE(made.client);
}

// Shows how out-of-range limits are settled. A positive buffer quota has a floor of 10 MiB, so 1
// becomes 10485760 and 20 MiB is kept, while 0 and -5 both give 0. Zero part tasks means no
// semaphore at all, so callers must expect a null pointer, and a retry count of -3 becomes 0.
TEST(KivClientContext, LimitsAndQuotas) {
  struct Case {
    std::int64_t buffer_quota;
    std::uint64_t capacity;
  };
  for (const auto& c : {Case{1, 10485760}, Case{0, 0}, Case{-5, 0}, Case{20 << 20, 20 << 20}}) {
    auto config = small_config();
    config.buffer_quota_bytes = c.buffer_quota;
    config.shared_upload_part_tasks = 0;
    config.shared_upload_part_copy_tasks = 1;
    config.max_retry_count = -3;
    auto made = make_client(nullptr, config);
    ASSERT_TRUE(made.client);
    EXPECT_EQ(made.client->buffer_quota()->capacity(), c.capacity);
    EXPECT_EQ(made.client->shared_upload_part_semaphore(), nullptr);
    EXPECT_NE(made.client->shared_upload_part_copy_semaphore(), nullptr);
    EXPECT_EQ(made.client->max_retry_count(), 0);
    EXPECT_NE(made.client->shared_prefetch(), nullptr);
    EXPECT_FALSE(made.client->rate_limiter().has_value());
    made.client->close();
  }
  auto config = small_config();
  config.rate_limit_capacity = 1000;
  // A positive capacity is enough to get a limiter, even when the rate is negative.
  config.rate_limit_rate = -1;
  auto made = make_client(nullptr, config);
  ASSERT_TRUE(made.client);
  EXPECT_TRUE(made.client->rate_limiter().has_value());
  made.client->close();
}

// Sets a variable for one scope, or unsets it when value is null, and puts the former state back
// at the end. The environment belongs to the whole process, so the change is visible to every
// thread. The name is kept as a pointer and must outlive the object, which string literals do.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the buffer that getenv returns may change once setenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means that the variable was not set before, which differs from being set to an empty
  // string; the destructor unsets it in the first case and restores it in the second.
  std::optional<std::string> old_;
};

// Runs the same four folder calls under each value of the variable and expects the same answers,
// whichever thread does the work.
TEST(KivClientInitCalls, BothPlacesGiveTheSameAnswers) {
  TempDir dir;
  // A thread of its own is chosen when the variable is unset, is exactly "true", or holds bytes
  // that are not valid UTF-8, as the two values with hex escapes do. Any other text in the table
  // selects the pool: case matters, spaces are not trimmed, and an empty value is not the same as
  // an unset one.
  const struct {
    const char* value;
    bool own_thread;
  } cases[] = {{nullptr, true}, {"true", true},   {"tr\xffue", true}, {"\xc3", true},
               {"True", false}, {"false", false}, {"", false},        {" true", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Declared before the runtime, so the old value is restored after this scope has let go of the
    // runtime.
    EnvVar env("USE_STD_FOR_INIT", c.value);
    EXPECT_EQ(kiv_client::use_std_for_init(), c.own_thread);
    auto runtime = *kiv_client::build_runtime(1);
    // The fresh UUID makes the folder and two of its parents missing on each pass, so creation has
    // several levels to make.
    const auto nested = dir.str() + "/" + kiv_client::uuid_v7() + "/a/b";
    // The coroutine takes its inputs as parameters by value because those are kept in its frame.
    // Captures would live in the lambda object, which a suspended coroutine does not keep alive.
    auto results = runtime->block_on([](std::shared_ptr<ClientRuntime> rt, std::string root,
                                        std::string nested) -> asio::awaitable<std::vector<int>> {
      std::vector<int> out;
      auto missing = co_await kiv_client::folder_metadata(*rt, nested);
      // Results are coded as 1 for yes, 0 for no and -1 for an error, so a failed lookup cannot
      // pass for a missing folder.
      out.push_back(missing ? int(*missing) : -1);
      auto created = co_await random_write_stream::create_dir_all(*rt, nested);
      out.push_back(created ? 1 : -1);
      auto again = co_await random_write_stream::create_dir_all(*rt, nested);
      out.push_back(again ? 1 : -1);
      auto present = co_await kiv_client::folder_metadata(*rt, root);
      out.push_back(present ? int(*present) : -1);
      co_return out;
    }(runtime, dir.str(), nested));
    // Reads in call order: the folder is absent, creating it works, creating it again also works,
    // and the root is present.
    EXPECT_EQ(results, (std::vector<int>{0, 1, 1, 1}));
    // The random-write folder and the parents made for it are private.
    for (auto folder = fs::path(nested); folder != fs::path(dir.str());
         folder = folder.parent_path())
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
}

// The variable decides where the folder is made: on a thread of its own it is
// made while the only blocking thread is held; on the pool only after that.
TEST(KivClientInitCalls, TheVariableChoosesTheThreadOfTheFolderCreation) {
  TempDir dir;
  for (const char* value : {static_cast<const char*>(nullptr), "false"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    EnvVar env("USE_STD_FOR_INIT", value);
    auto runtime = *kiv_client::build_runtime(1);
    // Declared after the runtime, so if an ASSERT returns early the promise goes first. Its
    // destruction makes the shared future ready, which ends the wait on the blocking thread.
    std::promise<void> release;
    // Occupies the blocking pool until the promise is set. The future is shared because waiting on
    // it from a const lambda call needs a const wait and the closure stays copyable.
    auto held = runtime->spawn_blocking([gate = release.get_future().share()] { gate.wait(); });
    const auto folder = dir.str() + "/" + kiv_client::uuid_v7();
    auto made = runtime->spawn(random_write_stream::create_dir_all(*runtime, folder));
    if (value == nullptr) {
      // Joins while the pool is still held. If the creation needed the pool, this call would not
      // return.
      auto result = made.join_blocking();
      ASSERT_TRUE(result && *result);
      EXPECT_TRUE(fs::is_directory(folder));
      release.set_value();
    } else {
      // The pool's one thread is held, so nothing can have made the folder yet.
      EXPECT_FALSE(fs::exists(folder));
      // Must come before the join: the creation is queued behind the held task and could not
      // finish otherwise.
      release.set_value();
      auto result = made.join_blocking();
      ASSERT_TRUE(result && *result);
      EXPECT_TRUE(fs::is_directory(folder));
    }
    (void)held.join_blocking();
  }
}

TEST(KivClientInitCalls, CreatingUnderAFileFailsWithTheIoText) {
  TempDir dir;
  const auto file = dir.str() + "/file";
  std::ofstream(file) << "x";
  auto runtime = *kiv_client::build_runtime(1);
  for (const char* value : {static_cast<const char*>(nullptr), "false"}) {
    EnvVar env("USE_STD_FOR_INIT", value);
    auto result = runtime->block_on(random_write_stream::create_dir_all(*runtime, file + "/sub"));
    ASSERT_FALSE(result);
    // A regular file stands where a parent folder is needed, so the system reports ENOTDIR, number
    // 20 on Linux. Both settings must give the same text.
    EXPECT_EQ(message_of(result.error()), "Not a directory (os error 20)");
  }
}

TEST(KivClientUuid, IsVersionSevenAndFresh) {
  const auto a = kiv_client::uuid_v7();
  const auto b = kiv_client::uuid_v7();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // With groups of 8, 4, 4, 4 and 12 digits, the third group starts at index 8+1+4+1 = 14 and
  // holds the version digit. The fourth starts at 19, where the standard variant allows 8, 9, a or
  // b.
  EXPECT_EQ(a[14], '7');
  EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, a[19])));
}

// A random-write stage that fails, to show what creation leaves behind.
class FailingContext : public RandomWriteContextHandle {
 public:
  asio::awaitable<void> close(bool) override { co_return; }
};

// Takes the place of the random-write setup and fails at once. It receives the client as an
// argument, so the failure happens after the client has been built.
asio::awaitable<KivResult<std::shared_ptr<RandomWriteContextHandle>>> failing_setup(
    std::shared_ptr<KivClient>, RandomWriteOptions) {
  co_return std::unexpected(KivError::client_error("Temp file folder not set"));
}

// When the last stage of creation fails, the caller gets that stage's error and no client, so
// creation itself has to shut the backend down and drop its references to it.
TEST(KivClientCreate, FailedRandomWriteStageClosesAndReleasesTheClient) {
  auto backend = std::make_shared<FakeUniClient>();
  auto config = small_config();
  config.random_write_options = RandomWriteOptions{};
  platform::log::ScopedCapture capture;
  auto client = KivClient::create(
      config,
      ClientFactories{.backend = test_support::factory_of(backend), .random_write = failing_setup});
  ASSERT_FALSE(client);
  EXPECT_EQ(message_of(client.error()), "Temp file folder not set");
  EXPECT_TRUE(backend->is_shut_down());
  // The client was released off the runtime's threads; its parts go soon after.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (backend.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The one remaining owner is the local pointer, so neither the client nor a task still holds the
  // backend.
  EXPECT_EQ(backend.use_count(), 1);
}

// Records how the client closes its random-write context. It is atomic in its count because close
// runs as a coroutine on the runtime while the test reads from its own thread.
class CountingContext : public RandomWriteContextHandle {
 public:
  asio::awaitable<void> close(bool clean) override {
    closes.fetch_add(1);
    cleaned = clean;
    co_return;
  }
  std::atomic<int> closes{0};
  // Starts as true so that a false seen later can only have come from a close(false) call.
  bool cleaned = true;
};

asio::awaitable<KivResult<std::shared_ptr<RandomWriteContextHandle>>> counting_setup(
    std::shared_ptr<KivClient>, RandomWriteOptions) {
  co_return std::make_shared<CountingContext>();
}

// The record of `message` exactly, written once on the common target at `level`.
void expect_common_record(const platform::log::CaptureSink& sink, std::string_view message,
                          platform::log::Level level) {
  int found = 0;
  for (const auto& record : sink.records()) {
    if (record.message != message) continue;
    ++found;
    EXPECT_EQ(record.level, level) << message;
    EXPECT_EQ(record.target, common::common_target()) << message;
  }
  // Fails on a missing record as well as on a repeated one; records with other messages are
  // ignored.
  EXPECT_EQ(found, 1) << message;
}

TEST(KivClientClose, ClosesTheContextShutsTheBackendDownOnceAndLogs) {
  auto backend = std::make_shared<FakeUniClient>();
  auto config = small_config();
  config.random_write_options = RandomWriteOptions{};
  auto client =
      KivClient::create(config, ClientFactories{.backend = test_support::factory_of(backend),
                                                .random_write = counting_setup});
  ASSERT_TRUE(client);
  // Taken before close, since the getter returns null afterwards. The extra reference keeps the
  // context alive for the checks on it.
  auto context = std::dynamic_pointer_cast<CountingContext>((*client)->random_write_context());
  ASSERT_NE(context, nullptr);
  {
    platform::log::ScopedCapture capture;
    (*client)->close();
    expect_common_record(capture.sink(), "close kiv client succeed", platform::log::Level::Info);
  }
  EXPECT_EQ(context->closes.load(), 1);
  EXPECT_FALSE(context->cleaned);
  EXPECT_EQ((*client)->random_write_context(), nullptr);
  EXPECT_TRUE(backend->is_shut_down());
  {
    // A new capture sees the second close alone, which must be a silent no-op. The shutdown count
    // below covers both closes.
    platform::log::ScopedCapture capture;
    (*client)->close();
    EXPECT_TRUE(capture.sink().records().empty());
  }
  EXPECT_EQ(backend->call_count("shutdown"), 1);
}

// A backend whose shutdown hangs and ignores cancellation until released.
class HangingShutdown : public FakeUniClient {
 public:
  asio::awaitable<void> shutdown() override {
    // Set before the first suspension, so the test can tell that shutdown was reached even though
    // it does not finish.
    entered.store(true);
    while (!release.load()) co_await platform::async::sleep(std::chrono::milliseconds(5));
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
};

TEST(KivClientClose, BoundedWhenTheBackendShutdownHangs) {
  auto backend = std::make_shared<HangingShutdown>();
  auto made = make_client(backend);
  ASSERT_TRUE(made.client);
  platform::log::ScopedCapture capture;
  // Calls close_within directly to choose a 50 ms limit. The record counts in whole seconds, so
  // this limit appears as 0.
  made.client->runtime()->block_on(made.client->close_within(std::chrono::milliseconds(50), false));
  expect_common_record(capture.sink(), "close kiv client timeout after 0 seconds",
                       platform::log::Level::Warn);
  EXPECT_TRUE(backend->entered.load());
  // Operations after close never reach the backend that is going away.
  auto head = made.client->head_object("b", "k", std::nullopt);
  ASSERT_FALSE(head);
  EXPECT_EQ(message_of(head.error()), "kiv client is closed");
  EXPECT_EQ(backend->call_count("head_object"), 0);
  // Ends the polling loop in shutdown, which would otherwise go on after the test has finished
  // with the backend.
  backend->release.store(true);
}

TEST(KivClientClose, CleansFoldersOnlyWhenAsked) {
  TempDir dir;
  auto config = small_config();
  config.temp_directory = TempDirectory{.folder = dir.str()};
  auto made = make_client(nullptr, config);
  ASSERT_TRUE(made.client);
  const auto folder = *made.client->temp_folder();
  // The client has not made its folder, so the test does. The child folder means that cleaning has
  // to remove a tree and not just an empty directory.
  fs::create_directories(folder + "/x");
  made.client->close(true);
  EXPECT_FALSE(fs::exists(folder));

  auto missing = make_client(nullptr, config);
  ASSERT_TRUE(missing.client);
  platform::log::ScopedCapture capture;
  // The folder was never made, so cleaning fails with ENOENT. That costs a warning only: close
  // still goes on to log success.
  missing.client->close(true);
  expect_common_record(capture.sink(),
                       "clean temp file folder failed: No such file or directory (os error 2)",
                       platform::log::Level::Warn);
  expect_common_record(capture.sink(), "close kiv client succeed", platform::log::Level::Info);

  auto kept = make_client(nullptr, config);
  ASSERT_TRUE(kept.client);
  fs::create_directories(*kept.client->temp_folder());
  // Without the argument, close leaves the folder and its content in place.
  kept.client->close();
  EXPECT_TRUE(fs::exists(*kept.client->temp_folder()));
}

// Eight threads make 50 calls each while the main thread closes the client. How the calls divide
// between success and the closed error depends on timing, so the test checks just that the two add
// up to 8 * 50 = 400 and that no other error appears.
TEST(KivClientClose, ConcurrentOperationsDuringCloseFailCleanly) {
  auto backend = std::make_shared<FakeUniClient>();
  backend->add_bucket("b");
  backend->put("b", "k", "data");
  auto made = make_client(backend);
  ASSERT_TRUE(made.client);
  std::atomic<int> ok{0}, closed{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto head = made.client->head_object("b", "k", std::nullopt);
        if (head)
          ok.fetch_add(1);
        else if (message_of(head.error()) == "kiv client is closed")
          closed.fetch_add(1);
        else
          other.fetch_add(1);
      }
    });
  }
  made.client->close();
  // Joined before the counters are read and before the client that the threads refer to goes out
  // of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load() + closed.load(), 400);
  EXPECT_EQ(other.load(), 0);
}

// The regular files hold 100 + 20 + 3 = 123 bytes over three levels, and the directories
// themselves add nothing. Following the links would add the 5000 bytes of the outside file.
TEST(KivClientFolderSize, CountsFilesAndNestedFoldersAndLinksThemselves) {
  TempDir dir;
  const fs::path root = dir.str();
  std::ofstream(root / "a", std::ios::binary) << std::string(100, 'a');
  fs::create_directories(root / "sub" / "deeper");
  std::ofstream(root / "sub" / "b", std::ios::binary) << std::string(20, 'b');
  std::ofstream(root / "sub" / "deeper" / "c", std::ios::binary) << std::string(3, 'c');
  // A link to a large file outside the folder counts its own length only.
  TempDir outside;
  const fs::path big = fs::path(outside.str()) / "big";
  std::ofstream(big, std::ios::binary) << std::string(5000, 'x');
  fs::create_symlink(big, root / "link");
  fs::create_directory_symlink(outside.str(), root / "dir-link");
  // The size of a symbolic link is the length of the target path stored in it, so the two links
  // add the lengths of those two paths.
  const auto link_length = big.string().size() + std::string(outside.str()).size();

  auto measured = kiv_client::folder_size(dir.str());
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(*measured, 123u + link_length);

  auto missing = kiv_client::folder_size(dir.str() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("(os error 2)"));
}

// Runs the report task with a 5 ms period and checks both what a cycle reports and that the task
// is gone after close.
TEST(KivClientCacheReport, ReportsGaugesUntilClosed) {
  TempDir dir;
  auto config = small_config();
  config.temp_directory = TempDirectory{.folder = dir.str()};
  auto sink = std::make_shared<RecordingMetricsSink>();
  auto client = create_over(std::make_shared<FakeUniClient>(), config, sink,
                            KivClient::ContextFlags{.metrics_reporting = true,
                                                    .report_period = std::chrono::milliseconds(5)});
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->has_cache_report_task());
  // The client only names its temp folder, so it has to be made before a file can be put there.
  // The five bytes written next are what the real-size gauge must show as "5".
  fs::create_directories(*(*client)->temp_folder());
  std::ofstream(*(*client)->temp_folder() + "/part") << "12345";
  // The first ticks may measure the folder before the file is written: wait for
  // one that sees it.
  const auto sees_the_file = [&] {
    for (const auto& record : sink->named("kivclient.temp.file.real.size"))
      if (record.text == "5") return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!sees_the_file() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  (*client)->close();
  // Tells a seen value apart from a wait that ran into its deadline.
  EXPECT_TRUE(sees_the_file());
  EXPECT_FALSE((*client)->has_cache_report_task());
  auto records = sink->records();
  // One cycle writes five gauges, so this guards the indexing below. The order within the cycle is
  // part of what is checked.
  ASSERT_GE(records.size(), 5u);
  std::vector<std::string> first_cycle;
  for (std::size_t i = 0; i < 5; ++i) first_cycle.push_back(records[i].name);
  EXPECT_EQ(first_cycle,
            (std::vector<std::string>{"kivclient.temp.file.quota.size",
                                      "kivclient.temp.file.quota.wait.count",
                                      "kivclient.temp.file.real.size", "kivclient.used.buffer.size",
                                      "kivclient.buffer.quota.wait.count"}));
  const auto count = sink->records().size();
  EXPECT_EQ(count, records.size());
}

// Close follows creation at once and no report_period is given, so the default period applies and
// the sink must still be empty.
TEST(KivClientCacheReport, ClosedBeforeTheFirstTickReportsNothing) {
  auto sink = std::make_shared<RecordingMetricsSink>();
  auto client = create_over(std::make_shared<FakeUniClient>(), small_config(), sink,
                            KivClient::ContextFlags{.metrics_reporting = true});
  ASSERT_TRUE(client);
  (*client)->close();
  EXPECT_TRUE(sink->records().empty());
}

TEST(KivClientRefresh, PassesTheCredentialsAndTheBackendError) {
  auto backend = std::make_shared<FakeUniClient>();
  auto made = make_client(backend);
  ASSERT_TRUE(made.client);
  ASSERT_TRUE(made.client->refresh_credentials("ak", "sk", std::string("token")));
  EXPECT_EQ(backend->credentials(), (std::vector<std::string>{"ak", "sk", "token"}));
  // Makes the next call of this name on the fake fail, to show that the backend's message reaches
  // the caller unaltered.
  backend->fail_next("refresh_credentials",
                     KivError::client_error("cannot refresh credential on JOR state"));
  auto refused = made.client->refresh_credentials("a", "b", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "cannot refresh credential on JOR state");
  made.client->close();
}

// The last reference to a client may be dropped by a coroutine on the client's own runtime.
// Stopping the runtime right there would have a worker thread wait for itself, so the teardown has
// to happen elsewhere and still complete.
TEST(KivClientRelease, LastReleaseOnAWorkerDoesNotTearDownThere) {
  auto backend = std::make_shared<FakeUniClient>();
  std::weak_ptr<FakeUniClient> watched = backend;
  auto made = make_client(std::move(backend));
  ASSERT_TRUE(made.client);
  // Drops the test's own reference; from here on the backend lives only as long as the client side
  // keeps it.
  made.backend.reset();
  std::weak_ptr<KivClient> client_watch = made.client;
  auto runtime = made.client->runtime();
  // Holds the client across a suspension and then resets it, so the release happens on a runtime
  // thread.
  auto holder = [](std::shared_ptr<KivClient> client) -> asio::awaitable<void> {
    co_await platform::async::sleep(std::chrono::milliseconds(1));
    client.reset();
  };
  runtime->spawn(holder(std::move(made.client)));
  // Given up after the spawn so that the test does not keep the runtime alive. The two weak
  // pointers are then the only view left of the teardown.
  runtime.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for both objects, because the client and the backend may go at different moments on
  // another thread.
  while ((!watched.expired() || !client_watch.expired()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(client_watch.expired());
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace kivnativeclient_core
