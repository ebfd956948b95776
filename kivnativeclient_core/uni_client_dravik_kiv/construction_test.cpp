// Construction of the internal-store adapter against the internal emulator:
// refusals, each way of finding the store, each authentication mode, the
// per-bucket clients of the two sets, the credential refresh and the core
// client built for this backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <utility>

#include "jor_inner/testing/jwt_builder.h"
#include "kiv_sdk/default_jor.h"
#include "kiv_sdk/kiv.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/sdk_setup.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/test_fixture.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core {
namespace {

namespace dk = uni_client_dravik_kiv;
using test_support::env_of;
using test_support::message_of;

// The address of the emulator's discovery registration: the store itself.
dk::Discovery store_discovery(bool use_qel = false) {
  return dk::Discovery{
      .qsn = std::string(test_support::kInternalService), .cluster = "", .use_qel = use_qel};
}

// Adds a checked write and read, and a look at the client a set has stored. The put goes through
// the write set and the read through the read set, so one round trip makes each set build its own
// client.
class DravikConstructionTest : public test_support::InternalAdapterFixture {
 protected:
  // A put and a read back through `adapter`, both checked.
  void round_trip(DravikKivClient& adapter, const std::string& key) {
    // The body contains the key, so reading back some other object cannot pass the comparison.
    put(key, "data-" + key, {}, {}, &adapter);
    auto got = run(adapter.get_object(bucket(), key, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt));
    // ASSERT_TRUE returns from this helper only; the calling test goes on after a failure here.
    ASSERT_TRUE(got) << got.error().format_message();
    EXPECT_EQ(read_body(*got->body), "data-" + key);
  }

  // Gives the pointer itself, so tests can tell a client updated in place from one built anew. A
  // failed lookup is reported as a test failure, and then yields nullptr like an empty one.
  std::shared_ptr<DravikKivClient::SdkClient> stored(DravikKivClient::ClientSet& set) {
    auto found = set.lookup(bucket());
    EXPECT_TRUE(found);
    return found && *found ? **found : nullptr;
  }
};

// Discovery leaves the region empty, so the store expects signatures without one.
class DravikDiscoveryTest : public DravikConstructionTest {
 protected:
  // googletest runs the constructor before SetUp, so the region is already empty for anything done
  // there.
  DravikDiscoveryTest() { region_.clear(); }
};

// The first two refusals come from create, the third from sdk_client before it looks into the set.
// The empty journal at the end shows that none of them led to a request.
TEST_F(DravikConstructionTest, RefusedChoicesFailBeforeAnythingIsBuilt) {
  auto options = this->options();
  options.auth = OAuthAuth{"token"};
  auto oauth = DravikKivClient::create(std::move(options));
  ASSERT_FALSE(oauth);
  EXPECT_EQ(message_of(oauth.error()), "OAuth auth_type is not supported for DravikKiv");

  options = this->options();
  // A token without a secret key is refused by check_credentials, the rule that a refresh follows
  // too.
  options.auth = AccessKeyAuth{"ak", "", "token"};
  auto token = DravikKivClient::create(std::move(options));
  ASSERT_FALSE(token);
  EXPECT_EQ(message_of(token.error()), "security_token requires secret_key for DravikKiv client");

  auto empty = run(adapter_->head_bucket(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(message_of(empty.error()), "bucket is empty");
  EXPECT_TRUE(journal().empty());
}

// Each case builds its own adapter, and a successful round trip is the proof that the store was
// found.
TEST_F(DravikDiscoveryTest, EveryWayOfFindingTheStoreReachesIt) {
  emulator::internal::QsnAnswer qel;
  // Registers the bucket with the emulated name service, for the last case, which sets use_qel.
  qel.entries.push_back({.qsn = std::string(test_support::kInternalService), .weight = 1});
  emulator_->name_service().set_bucket(bucket(), qel);
  // Nothing is expected to listen on this port. If the fixed endpoint did use the test address,
  // its round trip would fail.
  const std::string dead = "127.0.0.1:1";
  struct Case {
    const char* name;
    dk::DravikKivEndpoint endpoint;
    std::map<std::string, std::string> env;
  };
  // The static list mixes an entry without a port, a useless host, the real address and an empty
  // tail; the store must be reached in spite of the others.
  const std::vector<Case> cases = {
      {"fixed endpoint with scheme", dk::FixedEndpoint{"", "http://" + endpoint()}, {}},
      {"fixed endpoint without scheme", dk::FixedEndpoint{"", endpoint()}, {}},
      // A fixed endpoint never reads the test addresses.
      {"fixed endpoint ignores test addresses",
       dk::FixedEndpoint{"", endpoint()},
       {{"TEST_KIVAPI_ADDR", dead}}},
      {"static addresses",
       dk::Discovery{.qsn = "no.such.service"},
       {{"TEST_KIVAPI_ADDR", " bad;host:1;" + endpoint() + ";"}}},
      {"discovery", store_discovery(), {{"KIV_FORCE_QSN", "true"}}},
      {"name service", store_discovery(true), {}},
  };
  // The keys run from "found-0" to "found-5", so no case can pass by reading an object left by an
  // earlier one.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = this->options();
    options.endpoint = c.endpoint;
    options.env = env_of(c.env);
    auto adapter = make(std::move(options));
    ASSERT_TRUE(adapter);
    round_trip(*adapter, "found-" + std::to_string(index++));
    run(adapter->shutdown());
  }
}

// Both adapters are created without an error, because the endpoint is first used when a request
// needs a client. The failure therefore comes out of head_object and head_bucket.
TEST_F(DravikConstructionTest, EndpointAndDiscoveryFailuresStoreNothing) {
  auto options = this->options();
  // A region alone is not enough: with no endpoint text the build fails before any connection.
  options.endpoint = dk::FixedEndpoint{"cn-local-1", std::nullopt};
  auto no_endpoint = make(std::move(options));
  auto head = run(no_endpoint->head_object(bucket(), "k", std::nullopt, std::nullopt));
  ASSERT_FALSE(head);
  EXPECT_EQ(message_of(head.error()), "endpoint is None");

  options = this->options();
  options.endpoint = dk::Discovery{.qsn = "no.such.service", .cluster = ""};
  options.env = env_of({{"KIV_FORCE_QSN", "true"}, {"TEST_KIVAPI_ADDR", "not-an-address"}});
  auto undiscovered = make(std::move(options));
  // The second attempt shows that a failure is not remembered: with nothing stored, sdk_client
  // builds again and reports the same kind of error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = run(undiscovered->head_bucket(bucket()));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(message_of(failed.error()).starts_with("Failed to create address manager: "))
        << message_of(failed.error());
    EXPECT_FALSE(stored(undiscovered->rclient()));
  }
  EXPECT_TRUE(journal().empty());
}

TEST_F(DravikConstructionTest, EachAuthenticationModeIsAccepted) {
  // The key has a secret in the store, but the case using it sends no signature, so that secret is
  // never needed.
  emulator_->store().keys().put("AK-ONLY", {.secret_key = "unused"});
  const std::string token = jor_inner::testing::jwt_expiring_in(std::chrono::hours(1));
  struct Case {
    const char* name;
    AuthMode auth;
    std::vector<const char*> sent;      // headers of the put
    std::vector<const char*> not_sent;  // headers the put must not carry
    bool exchanged;
  };
  // In the second case the blank token must count as none. A real token next to an empty secret
  // would make create refuse the options, and the case would stop at its first assertion.
  const std::vector<Case> cases = {
      {"AKSK signs",
       AccessKeyAuth{std::string(test_support::kInternalAccessKey),
                     std::string(test_support::kInternalSecretKey), ""},
       {"X-Kiv-Signature"},
       {"x-kiv-jortoken-with-acp", "x-kiv-security-token"},
       false},
      {"AKSK without secret sends the access key alone",
       AccessKeyAuth{"AK-ONLY", "", "  "},
       {"X-Kiv-Access"},
       {"X-Kiv-Signature", "x-kiv-security-token"},
       false},
      {"JOR_ACP sends the token",
       JorAuth{JorMode::Acp, "svc", token},
       {"x-kiv-jortoken-with-acp"},
       {"X-Kiv-Signature"},
       false},
      {"JOR_TO_AKSK exchanges the token",
       JorAuth{JorMode::ToAkSk, "svc", token},
       {"X-Kiv-Signature"},
       {"x-kiv-jortoken-with-acp"},
       true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, exchanges and puts of earlier cases would count towards the checks of this
    // one.
    clear_journal();
    auto options = this->options();
    options.auth = c.auth;
    auto adapter = make(std::move(options));
    ASSERT_TRUE(adapter);
    const std::string key = "auth-" + std::to_string(index++);
    round_trip(*adapter, key);
    // Only the presence of a header is tested here, on the latest put, which is the one round_trip
    // has just sent.
    for (const char* name : c.sent) EXPECT_TRUE(last_header("PutObject", name)) << name;
    for (const char* name : c.not_sent) EXPECT_FALSE(last_header("PutObject", name)) << name;
    // One exchange for the write set's client, one for the read set's.
    EXPECT_EQ(journal_of("QueryAKSK").size(), c.exchanged ? 2u : 0u);
    run(adapter->shutdown());
  }
}

// Secrets never reach a log, at any level: not on success, not on a refused
// signature, not in any authentication mode, not on a refresh.
TEST_F(DravikConstructionTest, NoSecretReachesTheLog) {
  // Gives the first mode valid keys, so the successful path is logged as well as the refused ones.
  emulator_->store().keys().put("AK-TOKEN",
                                {.secret_key = "SK-SECRET-1", .security_token = "TOK-SECRET-1"});
  const std::string identity = jor_inner::testing::jwt_expiring_in(std::chrono::hours(1));
  // Holds the texts to search for: the right and wrong secrets, the tokens before and after the
  // refresh, the identity token and the fixture's own secret key.
  const std::vector<std::string> secrets = {"SK-SECRET-1",
                                            "TOK-SECRET-1",
                                            "SK-WRONG-SECRET",
                                            "SK-SECRET-2",
                                            "TOK-SECRET-2",
                                            identity,
                                            std::string(test_support::kInternalSecretKey)};
  // Capturing at Trace and before the first adapter is made covers construction too, including the
  // mode that create refuses.
  platform::log::ScopedCapture capture(platform::log::Level::Trace);
  const std::vector<AuthMode> modes = {
      AccessKeyAuth{"AK-TOKEN", "SK-SECRET-1", "TOK-SECRET-1"},
      AccessKeyAuth{"AK-TOKEN", "SK-WRONG-SECRET", ""},
      AccessKeyAuth{"AK-TOKEN", "", "TOK-SECRET-2"},
      JorAuth{JorMode::Acp, "svc", identity},
      JorAuth{JorMode::ToAkSk, "svc", identity},
  };
  for (const auto& mode : modes) {
    auto options = this->options(1);
    options.auth = mode;
    auto made = DravikKivClient::create(std::move(options));
    if (!made) continue;  // the refused token without a secret
    // The results of the calls below are discarded because some modes are meant to fail: the wrong
    // secret gets a refused signature, and the two JOR modes refuse the refresh. Only what they
    // log matters.
    auto adapter = std::move(*made);
    (void)run(adapter->put_object_from_buffer(bucket(), "secret-check",
                                              std::vector{platform::bytes::Bytes::from_string("x")},
                                              1, {}, std::nullopt, std::nullopt));
    (void)run(adapter->copy_object(bucket(), "secret-copy", "", "secret-check", std::nullopt,
                                   std::nullopt, {}, std::nullopt, std::nullopt));
    (void)run(adapter->refresh_credentials("AK-TOKEN", "SK-SECRET-2", "TOK-SECRET-2"));
    (void)run(adapter->head_object(bucket(), "secret-check", std::nullopt, std::nullopt));
    run(adapter->shutdown());
  }
  const auto records = capture.sink().records();
  // With no records captured, the loops below would pass without checking anything.
  EXPECT_FALSE(records.empty());
  for (const auto& record : records)
    for (const auto& secret : secrets)
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
}

// Without a configured token both identity modes find it in the environment.
TEST_F(DravikConstructionTest, IdentityTokenFromTheEnvironment) {
  const std::string token = jor_inner::testing::jwt_expiring_in(std::chrono::hours(1));
  // The replaced source answers a single variable name and points at an agent socket that should
  // not exist, which leaves the environment as the only place to find the token.
  kiv_sdk::jor::reset_token_source_for_testing(
      {[token](std::string_view name) -> std::optional<std::string> {
         if (name == "SEC_TOKEN_STRING") return token;
         return std::nullopt;
       },
       "/nonexistent/jor-agent.sock"});
  int index = 0;
  for (const JorMode mode : {JorMode::Acp, JorMode::ToAkSk}) {
    auto options = this->options();
    // std::nullopt means no token was configured, which is what sends the lookup to the token
    // source.
    options.auth = JorAuth{mode, "svc", std::nullopt};
    auto adapter = make(std::move(options));
    ASSERT_TRUE(adapter);
    round_trip(*adapter, "env-token-" + std::to_string(index++));
    run(adapter->shutdown());
  }
  EXPECT_TRUE(last_header("PutObject", "X-Kiv-Signature"));  // the exchanged keys sign
  // Only the ToAkSk round exchanges the token, once for the client of each set; the Acp round adds
  // nothing.
  EXPECT_EQ(journal_of("QueryAKSK").size(), 2u);
  // Drops the replaced source, so that later tests do not pick up this token.
  kiv_sdk::jor::reset_token_source_for_testing({});
}

TEST_F(DravikConstructionTest, ExchangeModeNeedsAServiceName) {
  auto options = this->options();
  // A service name of blanks counts as missing. The adapter is still created, and the error
  // appears when the first request tries to build its client.
  options.auth =
      JorAuth{JorMode::ToAkSk, "  ", jor_inner::testing::jwt_expiring_in(std::chrono::hours(1))};
  auto adapter = make(std::move(options));
  auto failed = run(adapter->head_bucket(bucket()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(message_of(failed.error()),
            "user service name is required for JOR-to-AK/SK authentication");
  EXPECT_FALSE(stored(adapter->rclient()));
  EXPECT_TRUE(journal().empty());

  // The mode is checked before the keys, so even a well-formed pair is refused.
  auto refresh = run(adapter->refresh_credentials("ak", "sk", std::nullopt));
  ASSERT_FALSE(refresh);
  EXPECT_EQ(message_of(refresh.error()), "cannot refresh credential on JOR state");
}

// Clients are built on demand and per set: head_bucket goes through the read set and the put
// through the write set.
TEST_F(DravikConstructionTest, EachSetKeepsOneClientPerBucketUntilCleared) {
  ASSERT_TRUE(run(adapter_->head_bucket(bucket())));
  auto read = stored(adapter_->rclient());
  ASSERT_TRUE(read);
  // A read must leave the write set without a client.
  EXPECT_FALSE(stored(adapter_->wclient()));
  put("k", "x");
  auto write = stored(adapter_->wclient());
  ASSERT_TRUE(write);
  EXPECT_NE(read, write);

  ASSERT_TRUE(run(adapter_->head_bucket(bucket())));
  // The same pointer shows that the second request reused the stored client.
  EXPECT_EQ(stored(adapter_->rclient()), read);

  run(adapter_->shutdown());
  EXPECT_FALSE(stored(adapter_->rclient()));
  EXPECT_FALSE(stored(adapter_->wclient()));
  // A holder of a cleared client finishes with it; the next request builds anew.
  kiv_sdk::HeadBucketInput input{.bucket = bucket()};
  // Calls the SDK client directly and not through the adapter, since the read set no longer holds
  // it.
  EXPECT_TRUE(run(read->head_bucket(input)));
  ASSERT_TRUE(run(adapter_->head_bucket(bucket())));
  // `read` still owns the old client, so a new one cannot have the same address and the comparison
  // is meaningful.
  EXPECT_NE(stored(adapter_->rclient()), read);
}

TEST_F(DravikConstructionTest, PoisonedLockIsReported) {
  // Only the write set is marked, so the test can tell the two sets apart: delete_object fails at
  // its lookup, while the read set keeps working.
  adapter_->wclient().poison_for_testing();
  auto put = run(adapter_->delete_object(bucket(), "k", std::nullopt, std::nullopt, false));
  ASSERT_FALSE(put);
  EXPECT_EQ(message_of(put.error()), "DravikKiv clients lock is poisoned");
  platform::log::ScopedCapture capture(platform::log::Level::Warn);
  run(adapter_->shutdown());
  const auto records = capture.sink().records();
  // Exactly one warning: clearing the write set fails and is logged, clearing the read set
  // succeeds silently.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "DravikKivClient shutdown wclient failed, " +
                KivError::client_error("DravikKiv clients lock is poisoned").format_message());
  // The read set is cleared on its own.
  EXPECT_TRUE(run(adapter_->head_bucket(bucket())));
}

// Walks through the three transitions: secret to secret keeps the client, secret to none drops it,
// and none to secret drops it again. Comparing the stored pointer with the earlier one tells these
// apart, and the headers of the next put show which keys are in use.
TEST_F(DravikConstructionTest, RefreshUpdatesInPlaceOrRebuilds) {
  emulator_->store().keys().put("AK2", {.secret_key = "SK2", .security_token = "TOK2"});
  emulator_->store().keys().put("AK3", {.secret_key = "SK3"});
  // The put stores a client in the write set, so the first refresh has something to update in
  // place.
  put("k", "x");
  auto before = stored(adapter_->wclient());
  ASSERT_TRUE(before);

  // Both secrets set: the stored client signs with the new keys and token.
  ASSERT_TRUE(run(adapter_->refresh_credentials("AK2", "SK2", "TOK2")));
  EXPECT_EQ(stored(adapter_->wclient()), before);
  put("k", "y");
  EXPECT_TRUE(last_header("PutObject", "x-kiv-security-token"));

  // No token after a token: still in place, and no token header.
  ASSERT_TRUE(run(adapter_->refresh_credentials("AK3", "SK3", "   ")));
  EXPECT_EQ(stored(adapter_->wclient()), before);
  put("k", "z");
  EXPECT_FALSE(last_header("PutObject", "x-kiv-security-token"));

  // To an empty secret: both sets are cleared, new clients send the key alone.
  ASSERT_TRUE(run(adapter_->refresh_credentials("AK3", "", std::nullopt)));
  EXPECT_FALSE(stored(adapter_->wclient()));
  put("k", "w");
  // Compares the header's value and not just its presence: the new client must send the refreshed
  // key.
  EXPECT_EQ(last_header("PutObject", "X-Kiv-Access"), "AK3");
  EXPECT_FALSE(last_header("PutObject", "X-Kiv-Signature"));

  // And back to a secret: rebuilt again, signing.
  auto keyless = stored(adapter_->wclient());
  // The keys being replaced have no secret, which is enough to rule out an update in place even
  // though the new ones do.
  ASSERT_TRUE(run(adapter_->refresh_credentials("AK3", "SK3", std::nullopt)));
  EXPECT_FALSE(stored(adapter_->wclient()));
  put("k", "v");
  EXPECT_TRUE(last_header("PutObject", "X-Kiv-Signature"));
  // `keyless` keeps the dropped client alive, so the new one must have a different address.
  EXPECT_NE(stored(adapter_->wclient()), keyless);

  auto refused = run(adapter_->refresh_credentials("AK3", "", "tok"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "security_token requires secret_key for DravikKiv client");
  // The refusal came before either set was changed, so the read is signed with AK3 and SK3 and
  // finds the last body written.
  EXPECT_EQ(get("k"), "v");
}

// Two in-place refreshes overlap: the first is held between the write set and
// the read set while the second runs to its end. Whichever order the sets see
// them in, both sets, their stored clients and every client built later end on
// the second key pair; the first one is then revoked, so any client left on it
// fails.
TEST_F(DravikConstructionTest, OverlappingRefreshesLeaveEveryClientOnTheLastKeyPair) {
  emulator_->store().keys().put("AK-FIRST", {.secret_key = "SK-FIRST"});
  emulator_->store().keys().put("AK-LAST", {.secret_key = "SK-LAST"});
  // One read and one write give each set a stored client, so the refreshes below take the in-place
  // path in both.
  ASSERT_TRUE(run(adapter_->head_bucket(bucket())));
  put("k", "x");
  const auto read = stored(adapter_->rclient());
  const auto write = stored(adapter_->wclient());
  ASSERT_TRUE(read && write);

  // `held` tells the test that the first refresh has reached the pause; `release` lets it go on to
  // the read set.
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> pauses{0};
  adapter_->pause_between_sets_for_testing([&] {
    // Both refreshes call this hook, but only the first may block. If the second one waited too,
    // it would never return, because the gate is opened after it.
    if (pauses.fetch_add(1) != 0) return;
    held.set_value();
    released.wait();
  });
  auto first = std::async(std::launch::async, [this] {
    return run(adapter_->refresh_credentials("AK-FIRST", "SK-FIRST", std::nullopt));
  });
  // Opens the gate however the test ends, before `first` is waited for.
  struct Opener {
    std::promise<void>& gate;
    bool opened = false;
    void open() {
      // std::exchange lets open() run twice, once in the test and once in the destructor; a second
      // set_value on the promise would throw.
      if (!std::exchange(opened, true)) gate.set_value();
    }
    // The opener is declared after `first` and is therefore destroyed before it. Otherwise a
    // failed assertion would leave the future's destructor waiting for a thread that waits for the
    // gate.
    ~Opener() { open(); }
  } opener{release};
  // The time limit turns a pause that is never reached into a failure instead of a hang.
  ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Say the first refresh has order 1 and this one order 2. The write set sees 1 and then 2, the
  // read set 2 and then 1, and it ignores the late 1.
  ASSERT_TRUE(run(adapter_->refresh_credentials("AK-LAST", "SK-LAST", std::nullopt)));
  opener.open();
  ASSERT_TRUE(first.get());
  // Both refreshes passed the hook, so the first did go on to the read set after the gate opened.
  EXPECT_EQ(pauses.load(), 2);

  // Changing the stored secret makes signatures with SK-FIRST wrong, so a client left on the first
  // pair cannot pass unnoticed.
  emulator_->store().keys().put("AK-FIRST", {.secret_key = "SK-REVOKED"});
  // Updated in place: the very clients stored before, now signing with the last pair.
  EXPECT_EQ(stored(adapter_->rclient()), read);
  EXPECT_EQ(stored(adapter_->wclient()), write);
  auto head = run(adapter_->head_bucket(bucket()));
  EXPECT_TRUE(head) << head.error().format_message();
  put("k", "y");
  // The stored clients were checked above; these are built from each set's snapshot and not
  // stored, which shows that the sets' own credentials ended on the last pair too.
  for (auto* set : {&adapter_->rclient(), &adapter_->wclient()}) {
    auto fresh = run(dk::build_sdk_client(set->settings(), bucket(), set->auth_snapshot()));
    ASSERT_TRUE(fresh);
    auto answer = run((*fresh)->head_bucket(kiv_sdk::HeadBucketInput{.bucket = bucket()}));
    EXPECT_TRUE(answer) << answer.error().format_message();
  }
  // The journal covers the whole test, so one refused signature at any point would show up as a
  // status of 400 or more.
  for (const auto& entry : journal()) EXPECT_LT(entry.status, 400u) << entry.operation;
}

// Performs the steps of sdk_client by hand, so that the refresh falls exactly between the build
// and the insert.
TEST_F(DravikConstructionTest, ClientBuiltWithReplacedCredentialsIsNeverStored) {
  emulator_->store().keys().put("AK2", {.secret_key = "SK2"});
  auto& set = adapter_->wclient();
  const auto snapshot = set.auth_snapshot();
  auto old_client = run(dk::build_sdk_client(set.settings(), bucket(), snapshot));
  ASSERT_TRUE(old_client);
  // Order 1 is above the 0 of a set that has seen no refresh, so the new keys are applied.
  ASSERT_TRUE(set.refresh_credentials(dk::DravikKivCredentials{"AK2", "SK2", std::nullopt}, 1));
  auto kept = set.insert(bucket(), snapshot, *old_client);
  ASSERT_TRUE(kept);
  // `kept` itself holds a value because insert did not fail; the empty optional inside it is the
  // signal to build again.
  EXPECT_FALSE(*kept);  // built again by the caller
  EXPECT_FALSE(stored(set));

  // The adapter's own path then stores a client with the new keys.
  put("k", "x");
  auto fresh = stored(set);
  ASSERT_TRUE(fresh);
  // `old_client` is still held here, so the two addresses can only differ if a new client was
  // built.
  EXPECT_NE(fresh, *old_client);
  EXPECT_EQ(journal_of("PutObject").size(), 1u);
}

// Many first requests for one bucket at once, on every worker, while the
// credentials are refreshed: every request succeeds and one client is kept.
TEST_F(DravikDiscoveryTest, ConcurrentFirstRequestsAndRefreshShareOneClient) {
  emulator_->store().keys().put("AK2", {.secret_key = "SK2"});
  auto options = this->options();
  options.endpoint = store_discovery();
  options.env = env_of({{"KIV_FORCE_QSN", "true"}});
  auto adapter = make(std::move(options));
  ASSERT_TRUE(adapter);
  struct Outcome {
    bool ok = false;
    std::shared_ptr<DravikKivClient::SdkClient> client;
  };
  // The lambda captures nothing and takes both arguments by value: parameters are kept in the
  // coroutine frame, whereas captures would stay in the lambda object.
  auto first_request = [](std::shared_ptr<DravikKivClient> adapter,
                          std::string bucket) -> boost::asio::awaitable<Outcome> {
    // Asks the write set for its client directly, while the head_bucket below goes through the
    // read set, so both sets meet first requests during the refresh.
    auto client = co_await adapter->sdk_client(adapter->wclient(), bucket);
    if (!client) co_return Outcome{};
    auto head = co_await adapter->head_bucket(bucket);
    co_return Outcome{head.has_value(), *client};
  };
  std::vector<platform::async::JoinHandle<Outcome>> handles;
  for (int i = 0; i < 8; ++i)
    handles.push_back(runtime_->spawn_spread(first_request(adapter, bucket())));
  // Runs while the eight requests may be looking up, building or inserting, so the outcome must
  // not depend on which step each has reached.
  auto refreshed = run(adapter->refresh_credentials("AK2", "SK2", std::nullopt));
  ASSERT_TRUE(refreshed);
  std::set<DravikKivClient::SdkClient*> clients;
  for (auto& handle : handles) {
    auto outcome = handle.join_blocking();
    // This checks that the task finished and gave a result; the `ok` flag below says whether its
    // requests succeeded.
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok);
    clients.insert(outcome->client.get());
  }
  auto kept = stored(adapter->wclient());
  ASSERT_TRUE(kept);
  // A client stored before the refresh is updated in place; one built with the
  // old keys after it is built again; either way every request uses the one kept.
  EXPECT_EQ(clients, (std::set<DravikKivClient::SdkClient*>{kept.get()}));
  run(adapter->shutdown());
}

// Starts from a KivClientConfig, unlike the other tests here, and uses the blocking calls of the
// core client from construction to close.
TEST_F(DravikConstructionTest, CoreClientBuildsThisBackend) {
  KivClientConfig config;
  config.backend_type = BackendType::DravikKiv;
  config.auth = AccessKeyAuth{std::string(test_support::kInternalAccessKey),
                              std::string(test_support::kInternalSecretKey), ""};
  config.service_domain = EndpointDomain{.endpoint = endpoint(), .region = "cn-local-1"};
  config.worker_threads = 2;
  // Both values are 1048576, far above what a 5-byte put should need, so the limiter exists
  // without holding the test up.
  config.rate_limit_capacity = 1 << 20;
  config.rate_limit_rate = 1 << 20;
  auto client = KivClient::create(std::move(config));
  ASSERT_TRUE(client) << client.error().format_message();
  EXPECT_EQ((*client)->uni_client()->backend_type(), BackendType::DravikKiv);
  auto limiter = (*client)->rate_limiter();
  ASSERT_TRUE(limiter);
  EXPECT_EQ(limiter->kind(), BackendType::DravikKiv);
  auto put = (*client)->put_object(bucket(), "core", platform::bytes::Bytes::from_string("core!"),
                                   5, {}, std::nullopt);
  ASSERT_TRUE(put) << put.error().format_message();
  auto head = (*client)->head_object(bucket(), "core", std::nullopt);
  ASSERT_TRUE(head) << head.error().format_message();
  // Five is the length of "core!", the body put above.
  EXPECT_EQ(head->object.size, 5);
  auto refused = (*client)->create_bucket("other", "fns");
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "create_bucket not supported for dravik_kiv client");
  // Refreshing with the same pair must succeed, since this backend was built from access keys.
  ASSERT_TRUE((*client)->refresh_credentials(std::string(test_support::kInternalAccessKey),
                                             std::string(test_support::kInternalSecretKey),
                                             std::nullopt));
  (*client)->close();
}

}  // namespace
}  // namespace kivnativeclient_core
