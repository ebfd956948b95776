/*
 * Follows client settings from Java to the core's client options in two halves. The first builds
 * JniClientConfig values by hand and puts them through apply_create_arguments, positive_or and
 * to_core_config, which needs no JVM. The second fills a real Java configuration object through
 * its setters and runs read_client_config on it. Each fixture test keeps a single Java object
 * throughout, so a value set early stays in force until a later setter replaces it, and the later
 * expectations build on that.
 */
#include "kivnativeclient_jni/kiv_client/client_config_reader.h"

#include <gtest/gtest.h>

#include "kivnativeclient_core/quota_limiter.h"
#include "kivnativeclient_jni/kiv_client/test_jvm.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace core = kivnativeclient_core;

// Leaves backend_type at its default, OrvaneKiv, and the tuning at the struct's defaults, which
// the core-options test reads back. Tests of the internal backend override backend_type, and also
// service_domain where the discovery settings matter.
JniClientConfig public_config() {
  JniClientConfig config;
  config.service_domain = EndpointSettings{"cn-beijing", "http://127.0.0.1:9"};
  config.auth = JniAuth{.access_key = "ak", .secret_key = "sk"};
  return config;
}

// The first row has both numbers negative and expects the time-out message, which fixes the
// time-out check ahead of the retry check. The other rows reach the backend rules: the public
// backend refuses a time-out of 5 but accepts 0, and only the internal one refuses the DNS refresh
// flag.
TEST(ClientConfigReaderTest, CreateArgumentChecksRunInTheirOrder) {
  struct Case {
    core::BackendType backend;
    bool dns_refresh;
    std::int64_t timeout;
    std::int32_t retries;
    const char* message;  // nullptr: accepted
  };
  const auto pub = core::BackendType::OrvaneKiv;
  const auto internal = core::BackendType::DravikKiv;
  const Case cases[] = {
      {internal, false, -1, -1, "dravikKivServerTimeoutSecs must not be negative"},
      {pub, false, 0, -1, "readStreamRetryCount must be greater than or equal to zero"},
      {pub, false, 5, 3, "dravikKivServerTimeoutSecs is only supported by the DravikKiv backend"},
      {internal, true, 0, 3, "dnsCacheAsyncRefresh is not supported by the DravikKiv backend"},
      {pub, true, 0, 0, nullptr},
      {internal, false, 5, 0, nullptr},
  };
  for (const auto& c : cases) {
    // Built anew for each row because apply_create_arguments writes into the configuration it
    // gets; a time-out stored for one row would otherwise still be there for the next.
    auto config = public_config();
    config.backend_type = c.backend;
    config.tuning.dns_cache_async_refresh = c.dns_refresh;
    auto applied = apply_create_arguments(config, c.timeout, c.retries);
    if (c.message == nullptr) {
      EXPECT_TRUE(applied) << applied.error().message;
    } else {
      // Stops the whole test, not just this row, since an accepted result has no error to read on
      // the next line.
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().message, c.message);
    }
  }
}

// Uses the internal backend because the public one would refuse the 30. The second call works on
// the same object and shows that a time-out of 30 replaces the earlier absence, and that a retry
// count of 0 is accepted.
TEST(ClientConfigReaderTest, ZeroTimeoutMeansNoneAndTheRetryCountIsKept) {
  auto config = public_config();
  config.backend_type = core::BackendType::DravikKiv;
  ASSERT_TRUE(apply_create_arguments(config, 0, 7));
  EXPECT_EQ(config.server_timeout_secs, std::nullopt);
  EXPECT_EQ(config.read_stream_retry_count, 7);
  ASSERT_TRUE(apply_create_arguments(config, 30, 0));
  EXPECT_EQ(config.server_timeout_secs, 30u);
}

// Pins the border: 1 is the smallest value that is kept, while 0 and -1 both give way to the
// fallback.
TEST(ClientConfigReaderTest, DefaultsReplaceValuesOfZeroOrBelow) {
  EXPECT_EQ(positive_or(0, 8388608), 8388608);
  EXPECT_EQ(positive_or(-1, 10000), 10000);
  EXPECT_EQ(positive_or(1, 10000), 1);
}

// The part size is set to 1 << 20, or 1048576, so that it differs from the default 8388608;
// finding it three times proves that the one Java value feeds the read, write and copy sizes
// alike. The product info and the retryable 409 code have no counterpart in JniClientConfig and
// come from to_core_config itself.
TEST(ClientConfigReaderTest, CoreOptionsCarryTheConstantsOfThePublicBackend) {
  auto config = public_config();
  config.auth.security_token = "token";
  config.tuning.part_size = 1 << 20;
  auto core_config = to_core_config(config, std::nullopt, nullptr);
  EXPECT_EQ(core_config.backend_type, core::BackendType::OrvaneKiv);
  const auto& auth = std::get<core::AccessKeyAuth>(core_config.auth);
  EXPECT_EQ(auth.access_key, "ak");
  EXPECT_EQ(auth.security_token, "token");
  const auto& domain = std::get<core::EndpointDomain>(core_config.service_domain);
  EXPECT_EQ(domain.endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(domain.region, "cn-beijing");
  EXPECT_EQ(core_config.part_sizes.read_part_size, 1 << 20);
  EXPECT_EQ(core_config.part_sizes.write_part_size, 1 << 20);
  EXPECT_EQ(core_config.part_sizes.copy_part_size, 1 << 20);
  ASSERT_TRUE(core_config.connection_options);
  EXPECT_EQ(core_config.connection_options->connect_timeout_ms, 10000);
  EXPECT_EQ(core_config.connection_options->request_timeout_ms, 120000);
  EXPECT_EQ(core_config.connection_options->max_connections, 10000);
  EXPECT_EQ(core_config.connection_options->idle_connection_time_ms, 60000);
  EXPECT_EQ(core_config.product_info.token, "welmora-native");
  EXPECT_EQ(core_config.product_info.version, "1.0.0");
  EXPECT_EQ(core_config.read_stream_retry_count, 3);
  EXPECT_EQ(core_config.worker_threads, 0);
  // With no context and no write resources both options stay unset, rather than being filled with
  // an empty folder or default numbers.
  EXPECT_FALSE(core_config.temp_directory);
  EXPECT_FALSE(core_config.random_write_options);
  EXPECT_EQ(core_config.retryable_409_ecs, (std::set<std::string>{"0026-00000022"}));
}

// The trailing blank in the folder name must survive, so the conversion may not trim it. None of
// the random-write numbers appear in the inputs; they are defaults added on the way. The internal
// backend gets an empty set of retryable 409 codes, unlike the public one above.
TEST(ClientConfigReaderTest, ContextAndWriteResourcesReachTheCoreOptions) {
  auto config = public_config();
  config.backend_type = core::BackendType::DravikKiv;
  config.service_domain = QsnSettings{.qsn = "svc"};
  WriteResources resources{core::QuotaLimiter::create(0), 4};
  auto core_config = to_core_config(config, JniClientContext{"/tmp/x ", 1024}, &resources);
  EXPECT_TRUE(core_config.retryable_409_ecs.empty());
  EXPECT_EQ(core_config.worker_threads, 4);
  ASSERT_TRUE(core_config.temp_directory);
  EXPECT_EQ(core_config.temp_directory->folder, "/tmp/x ");
  EXPECT_EQ(core_config.temp_directory->quota_bytes, 1024);
  ASSERT_TRUE(core_config.random_write_options);
  EXPECT_EQ(core_config.random_write_options->background_flush_interval_secs, 30);
  EXPECT_EQ(core_config.random_write_options->background_flush_limit, 100);
  EXPECT_EQ(core_config.random_write_options->background_recycle_interval_secs, 30);
  EXPECT_EQ(core_config.random_write_options->background_recycle_limit, 60);
  EXPECT_EQ(core_config.random_write_options->file_slot_capacity, 1024);
  EXPECT_FALSE(core_config.random_write_options->writeback_close);
}

// Every discovery field gets its own text, so a mix-up such as idc landing in qel_idc would show.
// The qsn value arrives under the core's name service_id.
TEST(ClientConfigReaderTest, InternalSettingsReachTheCoreOptionsWhole) {
  auto config = public_config();
  config.backend_type = core::BackendType::DravikKiv;
  config.service_domain = QsnSettings{.qsn = "svc",
                                      .idc = "idc-a",
                                      .cluster = "c1",
                                      .qel_idc = "idc-q",
                                      .address_family = "dual-stack"};
  config.use_qel = true;
  config.server_timeout_secs = 7;
  auto core_config = to_core_config(config, std::nullopt, nullptr);
  const auto& domain = std::get<core::QsnDomain>(core_config.service_domain);
  EXPECT_EQ(domain.service_id, "svc");
  EXPECT_EQ(domain.idc, "idc-a");
  EXPECT_EQ(domain.cluster, "c1");
  EXPECT_EQ(domain.qel_idc, "idc-q");
  EXPECT_EQ(domain.address_family, "dual-stack");
  EXPECT_TRUE(core_config.use_qel);
  EXPECT_EQ(core_config.dravik_kiv_server_timeout_secs, 7u);

  // Absent discovery settings stay absent rather than becoming empty texts.
  config.service_domain = QsnSettings{};
  // Kept in a named variable because the reference taken next points into it; a temporary would be
  // gone by the end of that statement.
  const auto bare_config = to_core_config(config, std::nullopt, nullptr);
  const auto& bare = std::get<core::QsnDomain>(bare_config.service_domain);
  EXPECT_EQ(bare.service_id, "");
  // Tests presence, not content: a single field holding an empty string would already fail here.
  EXPECT_FALSE(bare.idc || bare.cluster || bare.qel_idc || bare.address_family);
}

// Crosses both modes with and without a token, to show that a token is only carried along and
// never changes the mode: JorAcp with "tok" is still Acp.
TEST(ClientConfigReaderTest, IdentityModesStayApartWithServiceNameAndToken) {
  struct Case {
    JniAuthKind kind;
    std::optional<std::string> token;
    core::JorMode mode;
  };
  for (const auto& c : {Case{JniAuthKind::JorAcp, std::nullopt, core::JorMode::Acp},
                        Case{JniAuthKind::JorAcp, "tok", core::JorMode::Acp},
                        Case{JniAuthKind::JorToAkSk, std::nullopt, core::JorMode::ToAkSk},
                        Case{JniAuthKind::JorToAkSk, "tok", core::JorMode::ToAkSk}}) {
    auto config = public_config();
    config.backend_type = core::BackendType::DravikKiv;
    config.auth = JniAuth{.kind = c.kind, .user_service_name = "svc-name", .jor_token = c.token};
    const auto core_config = to_core_config(config, std::nullopt, nullptr);
    // Yields null instead of throwing when the variant holds access keys, so the assertion can end
    // the test before the pointer is used.
    const auto* auth = std::get_if<core::JorAuth>(&core_config.auth);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->mode, c.mode);
    EXPECT_EQ(auth->user_service_name, "svc-name");
    EXPECT_EQ(auth->jor_token, c.token);
  }
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client

namespace kivnativeclient_jni::kiv_client {
namespace {

// Written with slashes, the form that both FindClass and the descriptors built by setter_signature
// need.
constexpr const char* kConfigClass =
    "org/apache/hadoop/fs/kivfs/object/kiv/jni/NativeKivClientConfig";

// Reads configuration objects built in the embedded JVM.
class ConfigReadingTest : public testing::JvmTest {
 protected:
  // A skip or failure in the base SetUp returns only from that function, so its outcome is checked
  // here before env_ is used.
  void SetUp() override {
    JvmTest::SetUp();
    if (env_ == nullptr || IsSkipped()) return;
    cls_ = env_->FindClass(kConfigClass);
    check();
    config_ = env_->NewObject(cls_, method(kConfigClass, "<init>", "()V"));
    check();
  }

  // The setters return the configuration class itself, so "J" becomes "(J)L", the class name and
  // ";". The helpers below drop that returned local reference, which would otherwise pile up with
  // every call.
  std::string setter_signature(const char* argument) {
    return std::string("(") + argument + ")L" + kConfigClass + ";";
  }
  // A null value is passed on as a Java null, not as an empty string.
  void text(const char* setter, const char* value) {
    jstring s = value == nullptr ? nullptr : env_->NewStringUTF(value);
    env_->DeleteLocalRef(call_object(
        config_, method(kConfigClass, setter, setter_signature("Ljava/lang/String;").c_str()), s));
  }
  void number(const char* setter, jlong value) {
    env_->DeleteLocalRef(
        call_object(config_, method(kConfigClass, setter, setter_signature("J").c_str()), value));
  }
  void integer(const char* setter, jint value) {
    env_->DeleteLocalRef(
        call_object(config_, method(kConfigClass, setter, setter_signature("I").c_str()), value));
  }
  void flag(const char* setter, bool value) {
    env_->DeleteLocalRef(call_object(config_,
                                     method(kConfigClass, setter, setter_signature("Z").c_str()),
                                     static_cast<jboolean>(value ? JNI_TRUE : JNI_FALSE)));
  }
  // A failed read is recorded together with its message, then a default configuration is returned
  // so that the caller never dereferences an empty result.
  JniClientConfig read() {
    auto read = read_client_config(env_, config_);
    EXPECT_TRUE(read) << (read ? "" : read.error().message);
    return read ? *read : JniClientConfig{};
  }

  jclass cls_ = nullptr;
  jobject config_ = nullptr;
};

// Besides the defaults, this shows which texts are trimmed: region, endpoint, authentication mode
// and access key lose their outer blanks, while the security token keeps its leading one. The
// retry count is the exception among the numbers and stays at 0 or -1.
TEST_F(ConfigReadingTest, ValuesOfZeroOrBelowTakeTheirDefaults) {
  text("setBackendType", "orvane-kiv");
  text("setRegion", " cn-test ");
  text("setEndpoint", " http://127.0.0.1:9 ");
  text("setAuthMode", " AKSK ");
  text("setAccessKey", " ak ");
  text("setSecretKey", "sk");
  text("setSecurityToken", " token");
  for (jlong below : {0L, -1L}) {
    number("setPartSize", below);
    number("setConnectionTimeoutMs", below);
    number("setRequestTimeoutMs", below);
    integer("setMaxConnections", static_cast<jint>(below));
    number("setIdleConnectionTimeMs", below);
    integer("setMaxRetryCount", static_cast<jint>(below));
    auto config = read();
    EXPECT_EQ(config.tuning.part_size, 8388608);
    EXPECT_EQ(config.tuning.connection_timeout_ms, 10000);
    EXPECT_EQ(config.tuning.request_timeout_ms, 120000);
    EXPECT_EQ(config.tuning.max_connections, 10000);
    EXPECT_EQ(config.tuning.idle_connection_time_ms, 60000);
    EXPECT_EQ(config.tuning.max_retry_count, below) << "passed on unchanged";
    EXPECT_TRUE(config.tuning.enable_verify_ssl);
    const auto& endpoint = std::get<EndpointSettings>(config.service_domain);
    EXPECT_EQ(endpoint.region, "cn-test");
    EXPECT_EQ(endpoint.endpoint, "http://127.0.0.1:9");
    EXPECT_EQ(config.auth.access_key, "ak");
    EXPECT_EQ(config.auth.security_token, " token");
  }
  // Any positive value is kept, even a part size of 5. The token of only blanks turns into no
  // token at all, although " token" above kept its blank.
  number("setPartSize", 5);
  integer("setMaxConnections", 7);
  integer("setSharedUploadPartCopyTasks", 3);
  flag("setEnableCrc", true);
  flag("setEnableVerifySsl", false);
  text("setSecurityToken", " \t");
  auto config = read();
  EXPECT_EQ(config.tuning.part_size, 5);
  EXPECT_EQ(config.tuning.max_connections, 7);
  EXPECT_EQ(config.tuning.shared_upload_part_copy_tasks, 3);
  EXPECT_TRUE(config.tuning.enable_crc);
  EXPECT_FALSE(config.tuning.enable_verify_ssl);
  EXPECT_EQ(config.auth.security_token, std::nullopt);
}

// Without an endpoint the reader chooses the discovery settings, leaves the region out, and turns
// a missing qsn or service name into an empty text instead of an error.
TEST_F(ConfigReadingTest, InternalBackendDiscoveryAndIdentitySettings) {
  text("setBackendType", "dravik-kiv");
  text("setRegion", "ignored");
  text("setIdc", " idc ");
  text("setAddressFamily", " v6 ");
  flag("setUseQel", true);
  text("setAuthMode", "JOR_ACP");
  text("setJorToken", "  ");
  auto discovery = read();
  const auto& qsn = std::get<QsnSettings>(discovery.service_domain);
  EXPECT_EQ(qsn.qsn, "");
  EXPECT_EQ(qsn.idc, "idc");
  EXPECT_EQ(qsn.address_family, "v6");
  EXPECT_TRUE(discovery.use_qel);
  EXPECT_EQ(discovery.auth.kind, JniAuthKind::JorAcp);
  EXPECT_EQ(discovery.auth.user_service_name, "");
  EXPECT_EQ(discovery.auth.jor_token, std::nullopt);

  // Setting an endpoint on the same object switches the variant to EndpointSettings. The region
  // set earlier now counts, and the address family "anything" raises no error.
  text("setEndpoint", "http://127.0.0.1:9");
  text("setAddressFamily", "anything");
  text("setAuthMode", "JOR_TO_AKSK");
  text("setUserServiceName", " svc ");
  text("setJorToken", " tok");
  auto endpoint = read();
  EXPECT_EQ(std::get<EndpointSettings>(endpoint.service_domain).region, "ignored");
  EXPECT_EQ(endpoint.auth.kind, JniAuthKind::JorToAkSk);
  EXPECT_EQ(endpoint.auth.user_service_name, "svc");
  EXPECT_EQ(endpoint.auth.jor_token, " tok");
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
