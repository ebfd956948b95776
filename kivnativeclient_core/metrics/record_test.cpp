/*
 * Runs the request-recording coroutines against a recording sink and compares what arrives there,
 * as rendered lines or as samples picked by name. The fixture's helpers fix the bucket to "b" and
 * run each coroutine on the test loop, so a test can read the sink straight after the call. Tests
 * that care about the audit line also open a log capture before they record. Together the cases
 * pin down metric order, label order, size classes and which metrics are left out for failed,
 * empty or negative-sized transfers.
 */
#include "kivnativeclient_core/metrics/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "kivnativeclient_core/common/test_loop.h"
#include "kivnativeclient_core/metrics/audit_target.h"
#include "kivnativeclient_core/testing/recording_metrics_sink.h"
#include "platform/log/capture.h"
#include "platform/time/clock.h"

namespace kivnativeclient_core::metrics {
namespace {

using common::Direction;
using test_support::RecordingMetricsSink;
using test_support::TestLoop;
using ::testing::ElementsAre;

// Only the status and the ec vary, because those two show up in the labels of the failure counter;
// the message and the code do not appear in the expected lines.
KivError server_error(std::int64_t status, std::string ec) {
  return KivError::server_error(
      {.message = "m", .code = "NoSuchKey", .ec = std::move(ec), .status_code = status});
}

class RecordTest : public ::testing::Test {
 protected:
  // The default for `start` is evaluated at each call, so the latency is measured from that moment
  // unless a test passes its own start.
  void record(std::string_view action, std::optional<std::string_view> key, RequestOutcome o,
              std::int64_t start = platform::time::now_unix_ms()) {
    loop_.run(record_request(sink_, action, "b", start, key, o));
  }
  void record_traffic(std::string_view action, std::int64_t size, Direction d, RequestOutcome o) {
    loop_.run(record_request_with_traffic(sink_, action, "b", platform::time::now_unix_ms(), size,
                                          d, "k", o));
  }

  TestLoop loop_;
  RecordingMetricsSink sink_;
  // The second header value contains a quote, a backslash and a tab, so the expected audit line
  // has to show how each of them is escaped.
  UniRequestInfo info_{.request_id = "rid-1",
                       .header = {{"etag", "\"e\""}, {"x-kiv-meta-q", "a\"b\\c\td"}},
                       .status_code = 200};
};

TEST_F(RecordTest, SuccessWithKeyWritesAuditLineThenCounterThenLatency) {
  platform::log::ScopedCapture capture;
  record("head_object", "dir/k", RequestOutcome::success(info_));
  // Counter lines carry their value, histogram lines do not: a latency depends on the clock and
  // could not be matched as fixed text.
  EXPECT_THAT(sink_.lines(),
              ElementsAre("counter uniclient.req.succeed 1 {action=head_object, bucket=b}",
                          "histogram uniclient.req.latency {action=head_object, bucket=b}"));
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::Debug);
  EXPECT_EQ(records[0].target, audit_target());
  // Header values are printed quoted and escaped: the tab comes out as the two characters \t, so
  // the record stays on one line.
  EXPECT_EQ(records[0].message,
            "head_object for bucket b with key dir/k, request_id rid-1, headers {\"etag\": "
            "\"\\\"e\\\"\", \"x-kiv-meta-q\": \"a\\\"b\\\\c\\td\"}");
}

TEST_F(RecordTest, SuccessWithoutKeyUsesTheShortForm) {
  platform::log::ScopedCapture capture;
  // With no headers the audit line still ends in an empty pair of braces.
  info_.header.clear();
  record("list_objects", std::nullopt, RequestOutcome::success(info_));
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].message,
            "list_objects for bucket b, request_id rid-1, headers {}");
}

TEST_F(RecordTest, FailuresAreCountedNotLogged) {
  platform::log::ScopedCapture capture;
  // An empty ec must still produce the label "ec=" instead of dropping it, so the label set is the
  // same for both server failures here.
  const KivError not_found = server_error(404, "");
  record("head_object", "k", RequestOutcome::failure(not_found));
  const KivError with_ec = server_error(503, "0006-00000001");
  record("head_object", "k", RequestOutcome::failure(with_ec));
  EXPECT_TRUE(capture.sink().records().empty());
  EXPECT_THAT(
      sink_.lines(),
      ElementsAre("counter uniclient.req.failed 1 {action=head_object, bucket=b, status_code=404, "
                  "ec=, error_type=server}",
                  "histogram uniclient.req.latency {action=head_object, bucket=b}",
                  "counter uniclient.req.failed 1 {action=head_object, bucket=b, status_code=503, "
                  "ec=0006-00000001, error_type=server}",
                  "histogram uniclient.req.latency {action=head_object, bucket=b}"));
}

TEST_F(RecordTest, ClientErrorKindFollowsTheCause) {
  using Kind = orv_kiv_sdk::KivErrorCauseKind;
  // The row without a kind builds a client error that has no cause. It shares the label "basic"
  // with DefaultError, so the metric does not tell these two apart.
  const std::pair<std::optional<Kind>, std::string_view> cases[] = {
      {std::nullopt, "basic"},
      {Kind::UrlParseError, "url_parse"},
      {Kind::DateTimeParseError, "date_time_parse"},
      {Kind::HttpRequestError, "http_request"},
      {Kind::IoError, "io"},
      {Kind::JsonError, "json"},
      {Kind::DefaultError, "basic"},
  };
  for (const auto& [kind, label] : cases) {
    // Emptied for each row, since the size check below expects exactly one failure counter.
    sink_.clear();
    const KivError error =
        kind ? KivError::client_error_with_cause("m", *kind, "why") : KivError::client_error("m");
    record("delete_object", "k", RequestOutcome::failure(error));
    auto failed = sink_.named("uniclient.req.failed");
    ASSERT_EQ(failed.size(), 1u);
    // Comparing vectors checks the order of the labels too. Unlike a server failure, a client
    // failure has no status_code and no ec label.
    EXPECT_EQ(failed[0].labels, (std::vector<std::pair<std::string, std::string>>{
                                    {"action", "delete_object"},
                                    {"bucket", "b"},
                                    {"error_type", "client"},
                                    {"client_error_kind", std::string(label)}}));
  }
}

TEST_F(RecordTest, LatencyIsNotClamped) {
  // The start lies one hour (3,600,000 ms) ahead, so the elapsed time is about -3,600,000 and must
  // reach the sink negative instead of being raised to 0.
  const std::int64_t future = platform::time::now_unix_ms() + 3'600'000;
  record("head_object", "k", RequestOutcome::success(info_), future);
  auto latency = sink_.named("uniclient.req.latency");
  ASSERT_EQ(latency.size(), 1u);
  EXPECT_LT(latency[0].value, 0);
}

TEST_F(RecordTest, TransferSizeClassesAtTheirBounds) {
  // The rows come in pairs around each bound, which belongs to the smaller class: 8192 is still
  // "8kb" and 8193 is already "64kb". The largest 64-bit value shows that the last class is
  // open-ended.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "8kb"},
      {8192, "8kb"},
      {8193, "64kb"},
      {65536, "64kb"},
      {65537, "256kb"},
      {262144, "256kb"},
      {262145, "1mb"},
      {1048576, "1mb"},
      {1048577, "4mb"},
      {4194304, "4mb"},
      {4194305, "16mb"},
      {16777216, "16mb"},
      {16777217, "64mb"},
      {67108864, "64mb"},
      {67108865, "beyond_64mb"},
      {std::numeric_limits<std::int64_t>::max(), "beyond_64mb"},
  };
  // Both directions share the same bounds and differ only in the metric's prefix; the streamed
  // size names the failing row.
  for (const auto& [size, suffix] : cases) {
    EXPECT_EQ(common::transfer_latency_metric(Direction::Write, size),
              "uniclient.write.latency." + std::string(suffix))
        << size;
    EXPECT_EQ(common::transfer_latency_metric(Direction::Read, size),
              "uniclient.read.latency." + std::string(suffix))
        << size;
  }
}

TEST_F(RecordTest, UploadSuccessCountsTrafficAndSizeClassedLatency) {
  // A transfer reports its latency under the size-classed name, with no uniclient.req.latency
  // beside it. 8192 bytes sits exactly on the upper bound of "8kb".
  record_traffic("put_object", 8192, Direction::Write, RequestOutcome::success(info_));
  EXPECT_THAT(sink_.lines(),
              ElementsAre("counter uniclient.req.succeed 1 {action=put_object, bucket=b}",
                          "counter uniclient.req.traffic 8192 {action=put_object, bucket=b}",
                          "histogram uniclient.write.latency.8kb {action=put_object, bucket=b}"));
  sink_.clear();
  // Zero bytes leave out the traffic counter, but the latency is still recorded, in the smallest
  // class.
  record_traffic("put_object", 0, Direction::Write, RequestOutcome::success(info_));
  EXPECT_THAT(sink_.lines(),
              ElementsAre("counter uniclient.req.succeed 1 {action=put_object, bucket=b}",
                          "histogram uniclient.write.latency.8kb {action=put_object, bucket=b}"));
}

TEST_F(RecordTest, UploadFailureHasNoTrafficAndNoRequestLatency) {
  const KivError error = KivError::client_error("boom");
  // 5 MiB is 5,242,880 bytes, above 4,194,304 and below 16,777,216, hence "16mb". The size still
  // picks the latency class although the failed upload adds no traffic.
  record_traffic("upload_part", 5 * 1024 * 1024, Direction::Write, RequestOutcome::failure(error));
  EXPECT_THAT(
      sink_.lines(),
      ElementsAre(
          "counter uniclient.req.failed 1 {action=upload_part, bucket=b, error_type=client, "
          "client_error_kind=basic}",
          "histogram uniclient.write.latency.16mb {action=upload_part, bucket=b}"));
}

TEST_F(RecordTest, NegativeTransferSizeRecordsOnlyTheOutcome) {
  platform::log::ScopedCapture capture;
  // A negative size suppresses both the traffic counter and the latency, while the request itself
  // still counts as succeeded.
  record_traffic("append_object", -1, Direction::Write, RequestOutcome::success(info_));
  EXPECT_THAT(sink_.lines(),
              ElementsAre("counter uniclient.req.succeed 1 {action=append_object, bucket=b}"));
  // The audit line depends on the outcome, not on the size, so it is written here too.
  EXPECT_EQ(capture.sink().records().size(), 1u);
}

TEST_F(RecordTest, RecordTransferCountsTrafficOnlyWhenAsked) {
  // Called directly, the transfer part emits no outcome counter. The last argument switches only
  // the traffic counter: two calls give one traffic line but two latency lines.
  loop_.run(common::record_transfer(sink_, "get_object", "b", platform::time::now_unix_ms(), 100,
                                    Direction::Read, true));
  loop_.run(common::record_transfer(sink_, "get_object", "b", platform::time::now_unix_ms(), 100,
                                    Direction::Read, false));
  EXPECT_THAT(sink_.lines(),
              ElementsAre("counter uniclient.req.traffic 100 {action=get_object, bucket=b}",
                          "histogram uniclient.read.latency.8kb {action=get_object, bucket=b}",
                          "histogram uniclient.read.latency.8kb {action=get_object, bucket=b}"));
}

TEST(NoopMetricsSinkTest, RecordingCompletesWithoutWaiting) {
  TestLoop loop;
  NoopMetricsSink sink;
  UniRequestInfo info;
  auto outcome = loop.spawn(record_request_with_traffic(
      sink, "put_object", "b", 0, 10, Direction::Write, "k", RequestOutcome::success(info)));
  // A single poll has to carry the coroutine to its end; if a step were still waiting on
  // something, done() would be false.
  loop.poll();
  EXPECT_TRUE(outcome->done());
}

}  // namespace
}  // namespace kivnativeclient_core::metrics
