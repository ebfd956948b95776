/*
 * Checks the QSN lookup at two levels. The decoder, the URL template choice and pick() are called
 * directly with tables and hand-built caches. QelClient then runs against scripted local HTTP
 * servers, one in the role of the Consul agent and one answering lookups; it tries the endpoints
 * the agent lists, then the URL template, and picks entries from the cached answer. Replies are
 * queued before the client runs, so the push order decides which request gets which.
 */
#include "kiv_sdk/qel.h"

#include <map>

#include <gtest/gtest.h>

#include "dravik_sd/testing_clock.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/http/testing_run.h"

namespace kiv_sdk::qel {
namespace {

namespace http = platform::http;
using orv_kiv_sdk::asynchronous::testing_server::ScriptedServer;
using platform::http::testing::run_coro;

// A body can fail to decode, decode without an answer, or carry one. A missing or null qsn_info
// means no answer, while an empty array is an answer with zero defaults.
TEST(DecodeQsnResultTest, ObjectAndArrayForms) {
  struct Case {
    std::string body;
    bool ok;
    bool has_answer;
    std::size_t entries;
    std::int64_t update_time;
  };
  // The array form goes by position, so [[["a",1.5]],1,8] puts 8 in update_time. The refused
  // bodies include 9223372036854775808, one above the largest int64, a fractional time, a repeated
  // key and text after the object.
  const Case cases[] = {
      {R"({"qsn_info":{"qsn":[{"qsn":"a","weight":2,"idc":"i","cluster":"c"}],"endpoint_weight":1.5,"update_time":7}})",
       true, true, 1, 7},
      {R"({"qsn_info":[[["a",1.5]],1,8],"other":{"x":[1]}})", true, true, 1, 8},
      {R"({"qsn_info":[]})", true, true, 0, 0},
      {R"({})", true, false, 0, 0},
      {R"({"qsn_info":null})", true, false, 0, 0},
      {R"([])", false, false, 0, 0},
      {R"([null,1])", false, false, 0, 0},
      {R"({"qsn_info":{"update_time":1.5}})", false, false, 0, 0},
      {R"({"qsn_info":{"update_time":9223372036854775808}})", false, false, 0, 0},
      {R"({"qsn_info":null,"qsn_info":null})", false, false, 0, 0},
      {R"({"qsn_info":{"qsn":null}})", false, false, 0, 0},
      {R"({} x)", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto result = decode_qsn_result(c.body);
    ASSERT_EQ(result.has_value(), c.ok) << c.body;
    if (!c.ok) continue;
    ASSERT_EQ(result->has_value(), c.has_answer) << c.body;
    if (!c.has_answer) continue;
    EXPECT_EQ((*result)->qsn.size(), c.entries) << c.body;
    EXPECT_EQ((*result)->update_time, c.update_time) << c.body;
  }
}

TEST(QelUrlTemplateTest, MarkersChooseTheEnvironment) {
  struct Case {
    std::string idc;
    std::string path_part;
  };
  // Some names hold two markers, so it matters which one wins: x-ozelt-1 also contains zelt, and
  // sg-marn takes the sg path despite its marn. An unmarked IDC leaves the {idc} placeholder in
  // the template.
  const Case cases[] = {
      {"ZELT-A1", "qel.zelt."},          {"x-ozelt-1", "qel.ozelt."},
      {"marn2-a", "kiv-qel-service-marn-tx2/"}, {"marntx2", "kiv-qel-service-marn-tx2/"},
      {"marn-a", "kiv-qel-service-marn-tx/"},   {"sg-marn", "kiv-qel-service-sg/"},
      {"pruv1", "kiv-qel-service-pruv/"},      {"other", "kiv-qel-service/{idc}"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(qel_url_template(c.idc).find(c.path_part), std::string::npos) << c.idc;
  }
}

TEST(QsnPickTest, WeightedStickyChoiceAndDefaults) {
  const QsnEntry defaults{"def", "idc0", "cl0", 100};
  QsnCache empty;
  EXPECT_EQ(pick(empty, defaults), defaults);

  std::map<std::string, int> counts;
  for (int i = 0; i < 4000; ++i) {
    // Each draw needs a fresh cache, since pick() remembers its choice there and would go on
    // returning the first one.
    QsnCache cache;
    cache.entries = {{"a", "", "", 0}, {"b", "", "", 0}};
    counts[pick(cache, defaults).qsn]++;
  }
  // Two zero weights must still split evenly. For 4000 fair draws the standard deviation is about
  // 32, so a margin of 250 practically never fails by chance.
  EXPECT_NEAR(counts["a"], 2000, 250);

  QsnCache sticky;
  sticky.entries = {{"a", "", "", 1}, {"b", "", "", 1}, {"c", "", "", 1}};
  const std::string first = pick(sticky, defaults).qsn;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pick(sticky, defaults).qsn, first);

  // An empty IDC or cluster and a weight of -1 are filled in one by one and set fields stay, but
  // an empty qsn swaps the whole entry for the defaults.
  EXPECT_EQ((QsnEntry{"a", "", "", -1}.fill_defaults(defaults)), (QsnEntry{"a", "idc0", "cl0", 100}));
  EXPECT_EQ((QsnEntry{"a", "i", "c", 3}.fill_defaults(defaults)), (QsnEntry{"a", "i", "c", 3}));
  EXPECT_EQ((QsnEntry{"", "i", "c", 3}.fill_defaults(defaults)), defaults);
}

// An answer replaces the cache only if its update_time is greater than the stored one: 0 does not
// beat the initial state, the second 5 loses to the first, and 6 wins.
TEST(QelClientTest, StoresOnlyNewerAnswers) {
  auto qel = QelClient::create({.bucket = "bucket", .default_qsn = "def"});
  ASSERT_TRUE(qel);
  (*qel)->store_qsn_info({{{"a", "", "", 1}}, 0, 0});
  EXPECT_TRUE((*qel)->cache_snapshot().entries.empty());
  (*qel)->store_qsn_info({{{"a", "", "", 1}}, 0, 5});
  (*qel)->store_qsn_info({{{"b", "", "", 1}}, 0, 5});
  EXPECT_EQ((*qel)->cache_snapshot().entries.front().qsn, "a");
  (*qel)->store_qsn_info({{{"c", "", "", 1}}, 0, 6});
  EXPECT_EQ((*qel)->cache_snapshot().entries.front().qsn, "c");
  EXPECT_FALSE((*qel)->cache_snapshot().sticky_valid);
}

class QelLookupTest : public ::testing::Test {
 protected:
  // The override lives outside the fixture, so without this reset a later test would still be sent
  // to this test's agent port.
  void TearDown() override { dravik_sd::consul::set_agent_address_override(std::nullopt); }

  std::shared_ptr<QelClient> client(std::string bucket, std::string idc, std::uint16_t qel_port) {
    auto qel = QelClient::create(
        {.bucket = std::move(bucket), .default_qsn = "def", .idc = std::move(idc),
         .default_cluster = "default", .remote_qsn = "-",
         .url_template = "http://127.0.0.1:" + std::to_string(qel_port) +
                         "/obj/kiv-qel-service/{idc}/{bucket}"},
        clock_.fn());
    EXPECT_TRUE(qel);
    return *qel;
  }
  static http::ServerResponse answer(unsigned status, std::string body) {
    http::ServerResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  boost::asio::io_context io_;
  dravik_sd::testing::ManualClock clock_;
};

TEST_F(QelLookupTest, ConsulPathThenTemplatePath) {
  ScriptedServer agent;
  ScriptedServer qel_server;
  dravik_sd::consul::set_agent_address_override("127.0.0.1:" + std::to_string(agent.port()));
  const std::string endpoint = R"([{"Host":"127.0.0.1","Port":)" +
                               std::to_string(qel_server.port()) + R"(,"Tags":{}}])";
  http::ServerResponse discovered = answer(200, endpoint);
  discovered.headers.emplace_back("X-Consul-Result-Hash", "h");
  agent.push(std::move(discovered));
  // The order matters: the 404 answers the endpoint found through the agent and forces the move to
  // the template URL, which gets the 200.
  qel_server.push(answer(404, ""));
  qel_server.push(answer(200, R"({"qsn_info":{"qsn":[{"qsn":"q1","weight":1}],"update_time":3}})"));
  auto qel = client("my-bucket", "idc a/b", qel_server.port());
  auto resolved = run_coro(io_, qel->resolve_addresses());
  ASSERT_TRUE(resolved) << resolved.error().format_message();
  const auto requests = qel_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The same IDC is encoded in two ways: a space becomes + in this query but %20 in the template
  // path, while the slash is %2F in both.
  EXPECT_EQ(requests[0].target, "/qel/GetQSNInfo?bucket=my-bucket&idc=idc+a%2Fb");
  EXPECT_EQ(requests[0].header("x-kiv-remote-qsn"), "-");
  // The template path carries the bucket and the IDC percent-encoded.
  EXPECT_EQ(requests[1].target, "/obj/kiv-qel-service/idc%20a%2Fb/my-bucket");
  EXPECT_EQ(agent.requests().front().target, "/v1/lookup/name?name=kiv.access.qel");
  // The answer's entry named no IDC, so the client's own is filled in.
  auto entry = run_coro(io_, qel->next_entry());
  EXPECT_EQ(entry.qsn, "q1");
  EXPECT_EQ(entry.idc, "idc a/b");
}

TEST_F(QelLookupTest, FailuresCarryTheirTexts) {
  ScriptedServer agent;
  dravik_sd::consul::set_agent_address_override("127.0.0.1:" + std::to_string(agent.port()));
  http::ServerResponse empty = answer(200, "[]");
  empty.headers.emplace_back("X-Consul-Result-Hash", "h");
  agent.push(std::move(empty));
  ScriptedServer qel_server;
  qel_server.push(answer(500, ""));
  qel_server.push(answer(200, "{} trailing"));
  auto qel = client("my-bucket", "idc", qel_server.port());
  // The flag picks the route: false asks the agent, whose empty list ends the lookup, and true
  // goes to the template URL.
  auto no_endpoint = run_coro(io_, qel->lookup(false));
  EXPECT_EQ(no_endpoint.error().client()->message,
            "qel endpoints: the list of consul endpoints is empty");
  auto status = run_coro(io_, qel->lookup(true));
  EXPECT_EQ(status.error().client()->message, "qel request returned status 500 Internal Server Error");
  auto bad_body = run_coro(io_, qel->lookup(true));
  // rfind with position 0 is a prefix test, which leaves the decoder's own wording after it open.
  EXPECT_EQ(bad_body.error().client()->message.rfind("decode QSNInfo failed: ", 0), 0u);

  // A bucket the bucket rule refuses never reaches the name service.
  auto bad_bucket = client("Bad/Bucket", "idc", qel_server.port());
  auto refused = run_coro(io_, bad_bucket->lookup(true));
  EXPECT_EQ(refused.error().client()->message, "invalid bucket name, the character set is illegal");
  EXPECT_EQ(qel_server.requests().size(), 2u);
}

}  // namespace
}  // namespace kiv_sdk::qel
