/*
 * Exercises ListStream against a fake backend, a fake read-ahead opener and a recording metrics
 * sink, on a real runtime with two workers. The fixture opens streams and keeps a share of each,
 * the tests pull batches through the blocking entries, and the checks compare those batches with
 * the requests the fake recorded and the log lines captured. Gates and held permits freeze the
 * producer at a known point, so that closing can be tested without relying on timing. The last
 * test runs the producer alone on a stepped loop.
 */
#include "kivnativeclient_core/list_stream/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kivnativeclient_core/common/test_loop.h"
#include "kivnativeclient_core/list_stream/fake_read_ahead_opener.h"
#include "kivnativeclient_core/list_stream/producer.h"
#include "kivnativeclient_core/testing/eventually.h"
#include "kivnativeclient_core/testing/fake_uni_client.h"
#include "kivnativeclient_core/testing/recording_metrics_sink.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core {
namespace {

namespace asio = boost::asio;
using test_support::eventually;
using test_support::FakeReadAheadOpener;
using test_support::FakeUniClient;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An upper bound for waits that should end soon; a passing run does not sleep this long.
constexpr auto kPatience = std::chrono::seconds(10);

// Serves both as the injected failure and as the expected value, so the tests can compare the
// whole error for equality.
KivError service_error() {
  return KivError::server_error(
      {.message = "slow down", .code = "SlowDown", .request_id = "r1", .status_code = 503});
}

std::vector<std::string> keys_of(const std::vector<UniObject>& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) out.push_back(o.key);
  return out;
}

// Captured lines containing `needle`.
int count_of(const platform::log::CaptureSink& sink, std::string_view needle) {
  int count = 0;
  for (const auto& record : sink.records()) {
    if (record.message.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// The complete text of the producer's line for bucket b: one test compares it for equality,
// another counts the lines containing it.
constexpr std::string_view kSendClosed = "[list_stream] send on closed channel! bucket: b";

// A test may replace fake_ or opener_ before it calls open, because open hands the current
// pointers to the new client.
class ListStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_->add_bucket("b"); }
  // Close waits for the producer, so no listing task is left running when the members go away.
  // Tests that closed a stream themselves lose nothing, as a second close does nothing.
  void TearDown() override {
    for (auto& stream : streams_) stream->close();
  }

  void put_keys(std::initializer_list<const char*> keys) {
    for (const char* key : keys) fake_->put("b", key, "data");
  }

  // The bucket in `args` is overwritten, so tests leave it out. The share kept in streams_ means
  // that a stream does not reach its destructor when the test's own pointer goes.
  std::shared_ptr<ListStream> open(ListStreamArgs args) {
    args.bucket = "b";
    auto stream = ListStream::create(
        ListingClient{
            .runtime = runtime_, .backend = fake_, .metrics = sink_, .read_ahead = opener_},
        std::move(args));
    EXPECT_TRUE(stream.has_value());
    streams_.push_back(*stream);
    return *stream;
  }

  // Every batch until the end.
  std::vector<ListBatch> drain(ListStream& stream) {
    // Returns at the end or at the first error. An error is recorded as a test failure and the
    // batches gathered so far are still returned.
    std::vector<ListBatch> out;
    for (;;) {
      auto next = stream.next_batch();
      // The streamed message is evaluated just when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(next.has_value()) << next.error().format_message();
      if (!next || !*next) return out;
      out.push_back(std::move(**next));
    }
  }

  // Gives one argument of every list_objects call in call order, which lets a test compare a whole
  // sequence of requests at once.
  std::vector<std::string> requested(std::string_view arg) const {
    std::vector<std::string> out;
    for (const auto& call : fake_->calls("list_objects"))
      out.push_back(call.args.at(std::string(arg)));
    return out;
  }

  // Members are destroyed in reverse order, so the streams go first and the runtime they run on
  // goes last.
  std::shared_ptr<platform::async::Runtime> runtime_ = std::make_shared<platform::async::Runtime>(
      platform::async::RuntimeOptions{.worker_threads = 2});
  std::shared_ptr<FakeUniClient> fake_ = std::make_shared<FakeUniClient>();
  std::shared_ptr<test_support::RecordingMetricsSink> sink_ =
      std::make_shared<test_support::RecordingMetricsSink>();
  std::shared_ptr<FakeReadAheadOpener> opener_ = std::make_shared<FakeReadAheadOpener>();
  std::vector<std::shared_ptr<ListStream>> streams_;
};

TEST_F(ListStreamTest, FlatListingPagesWithTokensAndReportsEachPagePosition) {
  // Five keys under p/ with two per page make three requests, of 2, 2 and 1 keys; q/1 must not
  // show up.
  put_keys({"p/1", "p/2", "p/3", "p/4", "p/5", "q/1"});
  platform::log::ScopedCapture capture(platform::log::Level::Info);
  auto stream = open({.prefix = "p/", .max_keys = 2, .continuation_token = ""});

  // Asking for the position does not start the producer, so there is none to report yet.
  EXPECT_EQ(stream->current_prefix().value(), std::nullopt);
  std::vector<std::vector<std::string>> pages;
  std::vector<std::string> tokens;
  for (;;) {
    auto next = stream->next_batch();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    pages.push_back(keys_of((*next)->objects));
    EXPECT_EQ((*next)->common_prefixes, std::nullopt);
    EXPECT_EQ((*next)->read_streams, std::nullopt);
    EXPECT_EQ(stream->current_prefix().value(), "p/");
    // The producer may already have listed further pages, but the position follows the batch taken
    // here, not the latest request.
    tokens.push_back(stream->current_continuation_token().value().value());
  }
  EXPECT_THAT(
      pages, ElementsAre(ElementsAre("p/1", "p/2"), ElementsAre("p/3", "p/4"), ElementsAre("p/5")));
  // Each batch reports the token its page was requested with.
  EXPECT_EQ(tokens, requested("continuation_token"));
  EXPECT_EQ(tokens.front(), "");
  EXPECT_THAT(requested("list_meta"), ElementsAre("true", "true", "true"));
  // The end is sticky and sends nothing.
  EXPECT_EQ(stream->next_batch().value(), std::nullopt);
  // The count is still 3 after the extra call above, so asking again at the end sent no fourth
  // request.
  EXPECT_EQ(fake_->call_count("list_objects"), 3);
  EXPECT_EQ(sink_->counter_total("uniclient.req.succeed"), 3);
  stream->close();
  // Close waited for the producer, which had ended after its last send.
  EXPECT_TRUE(capture.sink().contains("background list finished"));
  EXPECT_TRUE(capture.sink().contains("request count: 3"));
  EXPECT_TRUE(capture.sink().contains("total count: 5"));
  EXPECT_FALSE(capture.sink().contains("send on closed channel"));
}

TEST_F(ListStreamTest, ReopeningWithAReportedTokenListsThatPageAgain) {
  put_keys({"p/1", "p/2", "p/3", "p/4"});
  auto first = open({.prefix = "p/", .max_keys = 2});
  ASSERT_TRUE(first->next_batch().has_value());
  ASSERT_TRUE(first->next_batch().has_value());
  // This is the token that the second page was requested with, not the one that follows it.
  // Opening with it therefore gives p/3 and p/4 again, so a caller can resume at a batch it has
  // not finished.
  const std::string token = first->current_continuation_token().value().value();
  auto again = open({.prefix = "p/", .max_keys = 2, .continuation_token = token});
  auto batches = drain(*again);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(keys_of(batches[0].objects), ElementsAre("p/3", "p/4"));
}

TEST_F(ListStreamTest, EmptyListingYieldsOneEmptyBatchThenTheEnd) {
  auto stream = open({.prefix = "none/"});
  auto batches = drain(*stream);
  // A page without objects is still delivered, so a caller must take the absent batch, not an
  // empty one, as the end.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(batches[0].objects, IsEmpty());
  EXPECT_EQ(batches[0].common_prefixes, std::nullopt);
  EXPECT_EQ(stream->next_batch().value(), std::nullopt);
}

TEST_F(ListStreamTest, DelimitedListingReportsCommonPrefixesWithoutListingThem) {
  // With "/" as the delimiter, a/x/2 and a/x/p/4 both fall under a/x/, so two common prefixes come
  // back beside the one direct key, and a single request is enough.
  put_keys({"a/1", "a/x/2", "a/y/3", "a/x/p/4"});
  auto stream = open({.prefix = "a/", .delimiter = "/"});
  auto batches = drain(*stream);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(keys_of(batches[0].objects), ElementsAre("a/1"));
  EXPECT_EQ(batches[0].common_prefixes, (std::vector<std::string>{"a/x/", "a/y/"}));
  EXPECT_THAT(requested("prefix"), ElementsAre("a/"));
}

TEST_F(ListStreamTest, RecursiveDelimiterListsFoundPrefixesBreadthFirst) {
  // The start-after leaves out a/0. Listing a/x/ finds a/x/p/, which is queued behind the a/y/
  // already waiting, so a/y/3 comes before a/x/p/4; depth first would swap them.
  put_keys({"a/0", "a/1", "a/x/2", "a/y/3", "a/x/p/4"});
  auto stream = open({.prefix = "a/",
                      .delimiter = "/",
                      .delimiter_recursive = true,
                      .max_keys = 2,
                      .start_after = "a/0"});
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
  for (;;) {
    auto next = stream->next_batch();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    for (auto& key : keys_of((*next)->objects)) keys.push_back(key);
    prefixes.push_back(stream->current_prefix().value().value());
  }
  EXPECT_THAT(keys, ElementsAre("a/1", "a/x/2", "a/y/3", "a/x/p/4"));
  // a/ takes two pages (a/1 a/x/, then a/y/); then each found prefix in order.
  EXPECT_THAT(prefixes, ElementsAre("a/", "a/", "a/x/", "a/y/", "a/x/p/"));
  EXPECT_THAT(requested("prefix"), ElementsAre("a/", "a/", "a/x/", "a/y/", "a/x/p/"));
  // Only the stream's own prefix starts after its start-after; a switch to a
  // pending prefix starts with an empty token.
  EXPECT_THAT(requested("start_after"), ElementsAre("a/0", "a/0", "", "", ""));
  // The second request continues the first page of a/ and so needs a token; the three found
  // prefixes fit in one page each and carry none.
  const auto tokens = requested("continuation_token");
  EXPECT_EQ(tokens[0], "");
  EXPECT_NE(tokens[1], "");
  EXPECT_THAT(std::vector<std::string>(tokens.begin() + 2, tokens.end()), ElementsAre("", "", ""));
}

// One backend type with the start-after it should be sent and the keys the caller should see.
struct StartAfterCase {
  BackendType backend;
  std::string sent_start_after;
  std::vector<std::string> keys;
};

class ListStreamStartAfterTest : public ListStreamTest,
                                 public ::testing::WithParamInterface<StartAfterCase> {};

TEST_P(ListStreamStartAfterTest, FolderMarkerAsStartAfterFollowsTheBackend) {
  // SetUp added the bucket to the fake that is replaced here, so the new one needs it again.
  fake_ = std::make_shared<FakeUniClient>(GetParam().backend);
  fake_->add_bucket("b");
  put_keys({"d/", "d/1", "d/2"});
  auto stream = open({.prefix = "d/", .start_after = "d/"});
  std::vector<std::string> keys;
  for (auto& batch : drain(*stream)) {
    for (auto& key : keys_of(batch.objects)) keys.push_back(key);
  }
  EXPECT_EQ(keys, GetParam().keys);
  EXPECT_THAT(requested("start_after"), ElementsAre(GetParam().sent_start_after));
}

// In the first case the start-after is withheld and the marker d/ is dropped from the page by the
// producer; in the second it is sent and the backend skips the marker. Callers see the same two
// keys either way.
INSTANTIATE_TEST_SUITE_P(
    Backends, ListStreamStartAfterTest,
    ::testing::Values(StartAfterCase{BackendType::DravikKiv, "", {"d/1", "d/2"}},
                      StartAfterCase{BackendType::OrvaneKiv, "d/", {"d/1", "d/2"}}));

TEST_F(ListStreamTest, ListingErrorFollowsQueuedBatchesAndRepeatsForEveryLaterCall) {
  put_keys({"p/1", "p/2", "p/3", "p/4", "p/5"});
  // The third request fails: two pages with p/1 to p/4 arrive first, and the page with p/5 is the
  // one lost.
  fake_->fail("list_objects", service_error(), 3);
  platform::log::ScopedCapture capture(platform::log::Level::Info);
  auto stream = open({.prefix = "p/", .max_keys = 2});
  EXPECT_TRUE(stream->next_batch().value().has_value());
  EXPECT_TRUE(stream->next_batch().value().has_value());
  // The error is remembered by the stream, so repeating the call gives an equal error and, as the
  // count below shows, no retry reaches the backend.
  for (int i = 0; i < 3; ++i) {
    auto next = stream->next_batch();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), service_error());
  }
  EXPECT_EQ(fake_->call_count("list_objects"), 3);
  stream->close();
  EXPECT_TRUE(capture.sink().contains("[list_stream] list objects in bucket b failed, "));
  EXPECT_TRUE(capture.sink().contains("request count: 3"));
  EXPECT_FALSE(capture.sink().contains("send on closed channel"));
}

TEST_F(ListStreamTest, CloseBeforeStartRefusesBatchesAndSendsNothing) {
  put_keys({"p/1"});
  auto stream = open({.prefix = "p/"});
  // No batch was requested yet, so there is no producer to wait for. The stream is still marked
  // closed, and the later batch requests must not start one.
  stream->close();
  stream->close();
  for (int i = 0; i < 2; ++i) {
    auto next = stream->next_batch();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().format_message(), "message: ListStream is closed");
  }
  EXPECT_EQ(stream->current_prefix().value(), std::nullopt);
  EXPECT_EQ(stream->current_continuation_token().value(), std::nullopt);
  EXPECT_EQ(fake_->call_count("list_objects"), 0);
}

TEST_F(ListStreamTest, CloseWhileRunningDeliversQueuedBatchesThenNoNextPageOnceThenTheEnd) {
  for (int i = 0; i < 10; ++i) fake_->put("b", "p/" + std::to_string(i), "x");
  platform::log::ScopedCapture capture(platform::log::Level::Warn);
  // One key per page and room for two pages make the counts exact: p/0 is taken, p/1 and p/2 are
  // queued, and p/3 is in the producer's hands, which makes four requests.
  auto stream =
      open({.prefix = "p/", .max_keys = 1, .options = {.list_background_buffer_count = 2}});
  ASSERT_TRUE(stream->next_batch().value().has_value());
  // One batch taken, two queued, one waiting to be sent.
  ASSERT_TRUE(eventually([&] { return fake_->call_count("list_objects") == 4; }));
  stream->close();
  EXPECT_THAT(keys_of(stream->next_batch().value()->objects), ElementsAre("p/1"));
  EXPECT_THAT(keys_of(stream->next_batch().value()->objects), ElementsAre("p/2"));
  // The queue ran dry without a last page, so the caller is told once that the listing was cut
  // short; after that the stream reports its end. The page with p/3 was never queued and is lost.
  auto gone = stream->next_batch();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().format_message(), "message: no next page error");
  EXPECT_EQ(stream->next_batch().value(), std::nullopt);
  EXPECT_EQ(stream->current_prefix().value(), "p/");
  // The producer waiting to send found the queue closed, before close returned.
  EXPECT_EQ(fake_->call_count("list_objects"), 4);
  // Capturing from Warn upwards leaves out the start and end lines, so the failed send must be the
  // one record.
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].level, platform::log::Level::Warn);
  EXPECT_EQ(capture.sink().records()[0].message, kSendClosed);
}

TEST_F(ListStreamTest, NegativeBufferCountIsRefused) {
  // Calls create directly because the fixture's open expects success.
  auto stream = ListStream::create(
      ListingClient{.runtime = runtime_, .backend = fake_},
      ListStreamArgs{.bucket = "b", .options = {.list_background_buffer_count = -1}});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().format_message(),
            "message: listBackgroundBufferCount must be non-negative");
  // Zero selects the default capacity of 3, and a positive count is used as given.
  EXPECT_EQ(listing::queue_capacity(0).value(), 3u);
  EXPECT_EQ(listing::queue_capacity(7).value(), 7u);
}

// A listing request held in the backend: close ends the waiting batch request
// at once, but returns only after the request has its answer and the producer,
// whose page then meets the closed queue, has ended.
TEST_F(ListStreamTest, CloseWaitsForARequestInFlightAndTheProducersEnd) {
  put_keys({"p/1"});
  platform::log::ScopedCapture capture(platform::log::Level::Info);
  auto gate = fake_->gate("list_objects");
  auto stream = open({.prefix = "p/"});
  // The blocking call needs a thread of its own, since the gate keeps its page from arriving.
  auto waiting = std::async(std::launch::async, [stream] { return stream->next_batch(); });
  // Close must not begin before the request has reached the backend; otherwise the producer could
  // stop without sending one and the test would miss its case.
  ASSERT_TRUE(gate->wait_for_arrivals(1, kPatience));
  auto closing = std::async(std::launch::async, [stream] { stream->close(); });
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  auto answer = waiting.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().format_message(), "message: no next page error");
  // The queue is closed, yet close still waits: the gate holds the request.
  EXPECT_NE(closing.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(capture.sink().contains("background list finished"));
  EXPECT_FALSE(capture.sink().contains("send on closed channel"));
  gate->open();
  ASSERT_EQ(closing.wait_for(kPatience), std::future_status::ready);
  // Returned only once the producer had sent, failed and ended.
  EXPECT_EQ(count_of(capture.sink(), kSendClosed), 1);
  EXPECT_TRUE(capture.sink().contains("background list finished"));
  EXPECT_TRUE(capture.sink().contains("request count: 1"));
  // The request ran to its answer and was not abandoned when the stream closed.
  EXPECT_EQ(fake_->cancelled_calls(), 0);
  EXPECT_EQ(fake_->call_count("list_objects"), 1);
}

// Close from another thread as the first batch request starts the producer or
// waits for a page that does not come: the request always ends while the gate
// still holds the listing request, and close ends once the gate opens.
TEST_F(ListStreamTest, CloseRacingTheFirstBatchRequestNeverLeavesItWaiting) {
  put_keys({"p/1"});
  auto gate = fake_->gate("list_objects");
  // Which thread gets there first varies, so the race is repeated to give both outcomes a chance:
  // close before the start gives the closed message, close after it gives the no next page
  // message.
  for (int round = 0; round < 50; ++round) {
    auto stream = open({.prefix = "p/"});
    auto taking = std::async(std::launch::async, [stream] { return stream->next_batch(); });
    auto closing = std::async(std::launch::async, [stream] { stream->close(); });
    ASSERT_EQ(taking.wait_for(kPatience), std::future_status::ready) << "round " << round;
    auto taken = taking.get();
    // The gate is shut during the race, so no page can arrive and a value here would be wrong.
    ASSERT_FALSE(taken.has_value());
    EXPECT_THAT(taken.error().format_message(),
                ::testing::AnyOf("message: ListStream is closed", "message: no next page error"));
    // Lets a request that was sent finish, as close waits for it; the gate is shut again below for
    // the next round.
    gate->open();
    ASSERT_EQ(closing.wait_for(kPatience), std::future_status::ready) << "round " << round;
    gate->close();
  }
}

// The stream of the first batch holds the only read-ahead permit, so the
// producer waits for it: close ends that wait and the producer with it. Nothing
// failed to send, so no send line is logged.
TEST_F(ListStreamTest, CloseEndsAProducerWaitingForAReadAheadPermit) {
  // The fake keeps each permit it is given, so with a limit of 1 the producer cannot get a second
  // one after p/1.
  opener_ = std::make_shared<FakeReadAheadOpener>(/*hold_permits=*/true);
  put_keys({"p/1", "p/2", "p/3"});
  platform::log::ScopedCapture capture(platform::log::Level::Info);
  auto stream = open({.prefix = "p/", .options = {.read_ahead_limit = 1}});
  auto first = stream->next_batch();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_THAT(keys_of((*first)->objects), ElementsAre("p/1"));
  auto closing = std::async(std::launch::async, [stream] { stream->close(); });
  ASSERT_EQ(closing.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(capture.sink().contains("background list finished"));
  EXPECT_FALSE(capture.sink().contains("send on closed channel"));
  // One stream opened and one request sent show that the producer was stopped in the middle of its
  // first page, with p/2 and p/3 still to hand over.
  EXPECT_EQ(opener_->opened().size(), 1u);
  EXPECT_EQ(fake_->call_count("list_objects"), 1);
}

TEST_F(ListStreamTest, ReadAheadSplitsAPageIntoChunksWithinTheLimit) {
  // Five objects and the common prefix p/d/ arrive in one page. With two permits a chunk holds one
  // or two objects, depending on how many permits are free at that moment, so the test checks
  // bounds and not a number of batches.
  put_keys({"p/1", "p/2", "p/3", "p/4", "p/5", "p/d/1"});
  auto stream = open({.prefix = "p/",
                      .delimiter = "/",
                      .options = {.read_ahead_limit = 2,
                                  .read_ahead_chunk_size = 4096,
                                  .read_ahead_prefetch_mode = true}});
  auto batches = drain(*stream);
  std::vector<std::string> keys;
  std::vector<std::string> opened;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto& batch = batches[i];
    ASSERT_TRUE(batch.read_streams.has_value());
    EXPECT_GE(batch.objects.size(), 1u);
    EXPECT_LE(batch.objects.size(), 2u);
    ASSERT_EQ(batch.read_streams->size(), batch.objects.size());
    for (std::size_t j = 0; j < batch.objects.size(); ++j) {
      // Looks up what the stream at index j was opened with, to prove that streams and objects are
      // paired by index.
      auto record = opener_->record_of((*batch.read_streams)[j]);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->target.key, batch.objects[j].key);
      EXPECT_EQ(record->target.version_id, std::nullopt);
      ASSERT_TRUE(record->target.known.has_value());
      EXPECT_EQ(record->target.known->etag, batch.objects[j].etag);
      EXPECT_EQ(record->target.options.chunk_size, 4096);
      EXPECT_TRUE(record->target.options.prefetch_mode);
      EXPECT_FALSE(record->target.options.stream_flag);
      keys.push_back(batch.objects[j].key);
    }
    // Only the page's last chunk carries its common prefixes.
    if (i + 1 == batches.size()) {
      EXPECT_EQ(batch.common_prefixes, (std::vector<std::string>{"p/d/"}));
    } else {
      EXPECT_EQ(batch.common_prefixes, std::nullopt);
    }
  }
  EXPECT_THAT(keys, ElementsAre("p/1", "p/2", "p/3", "p/4", "p/5"));
  EXPECT_EQ(opener_->opened().size(), 5u);
}

TEST_F(ListStreamTest, ConcurrentFirstCallsStartOneProducerAndTakeDifferentBatches) {
  put_keys({"p/1", "p/2", "p/3"});
  platform::log::ScopedCapture capture(platform::log::Level::Info);
  // With one key per page, different first keys mean that the two callers did not receive the same
  // batch.
  auto stream = open({.prefix = "p/", .max_keys = 1});
  auto a = std::async(std::launch::async, [stream] { return stream->next_batch(); });
  auto b = std::async(std::launch::async, [stream] { return stream->next_batch(); });
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_NE((*first)->objects.front().key, (*second)->objects.front().key);
  // Close waits for the producer to end, so its log lines are complete before they are counted.
  stream->close();
  int started = 0;
  for (const auto& record : capture.sink().records()) {
    if (record.message.find("background list started") != std::string::npos) ++started;
  }
  EXPECT_EQ(started, 1);
}

TEST_F(ListStreamTest, TwoCallersTakingBatchesToTheEndEachGetTheirOwnPositionAndTheEnd) {
  // The numbers are padded to two digits so that key order equals number order; 40 keys at two per
  // page give 20 batches.
  for (int i = 0; i < 40; ++i) fake_->put("b", fmt::format("p/{:02}", i), "data");
  auto stream = open({.prefix = "p/", .max_keys = 2});
  const auto take_all = [stream] {
    std::vector<ListBatch> taken;
    for (;;) {
      auto next = stream->next_batch();
      if (!next) {
        // ADD_FAILURE is used because the ASSERT macros return without a value, which this lambda
        // cannot do.
        ADD_FAILURE() << next.error().format_message();
        return taken;
      }
      if (!*next) return taken;
      taken.push_back(std::move(**next));
    }
  };
  auto a = std::async(std::launch::async, take_all);
  auto b = std::async(std::launch::async, take_all);
  auto batches = a.get();
  for (auto& batch : b.get()) batches.push_back(std::move(batch));
  ASSERT_EQ(batches.size(), 20u);
  // The fake's token after a page names the page's last key: a batch's own
  // token names the key just before its first.
  for (const auto& batch : batches) {
    ASSERT_EQ(batch.objects.size(), 2u);
    // Dropping "p/" leaves the number: a batch starting at p/06 must carry the token Kp/05, and
    // the one starting at p/00 an empty token.
    const int first = std::stoi(batch.objects.front().key.substr(2));
    EXPECT_EQ(batch.position.prefix, "p/");
    EXPECT_EQ(batch.position.continuation_token,
              first == 0 ? std::string() : fmt::format("Kp/{:02}", first - 1));
  }
}

// A backend that answers every page as truncated but gives no token.
class TokenlessBackend : public FakeUniClient {
 public:
  UniTask<UniListObjectsOutput> list_objects(std::string bucket, std::string prefix,
                                             std::int64_t max_keys, std::string delimiter,
                                             std::string continuation_token,
                                             std::string start_after, bool list_meta) override {
    auto page = FakeUniClient::list_objects(bucket, prefix, max_keys, delimiter, continuation_token,
                                            start_after, list_meta);
    auto result = co_await std::move(page);
    if (result) {
      // Following the truncated flag alone would send an empty token again and list the first page
      // without end.
      result->is_truncated = true;
      result->next_continuation_token.clear();
    }
    co_return result;
  }
};

TEST_F(ListStreamTest, TruncatedPageWithoutTokenEndsTheListingInsteadOfRepeatingIt) {
  auto tokenless = std::make_shared<TokenlessBackend>();
  tokenless->add_bucket("b");
  tokenless->put("b", "p/1", "x");
  // The fixture keeps a FakeUniClient pointer, so the override is reached through the virtual
  // call.
  fake_ = tokenless;
  auto stream = open({.prefix = "p/"});
  auto batches = drain(*stream);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(keys_of(batches[0].objects), ElementsAre("p/1"));
  // A single request shows that the missing token was taken as the end.
  EXPECT_EQ(fake_->call_count("list_objects"), 1);
}

// The producer alone, stepped on one thread: it runs ahead by the queue's
// capacity plus the item it is sending, and no further.
TEST(ListProducerTest, RunsAheadByTheQueueCapacityAndNoFurther) {
  auto fake = std::make_shared<FakeUniClient>();
  fake->add_bucket("b");
  for (int i = 0; i < 10; ++i) fake->put("b", "k" + std::to_string(i), "x");
  test_support::TestLoop loop;
  auto queue = platform::async::make_channel<ListItem>(2);
  platform::async::CancellationToken stop;
  // With no prefix, delimiter or read-ahead set, this is a flat listing of the bucket, one key per
  // page.
  list_stream::ProducerArgs args{.bucket = "b", .max_keys = 1, .backend = fake, .stop = stop};
  auto done = loop.spawn(list_stream::background_list(std::move(args), std::move(queue.sender)));
  loop.poll();
  // Pages k0 and k1 fill the queue and k2 waits in its send, so the fourth request is not sent
  // yet.
  EXPECT_EQ(fake->call_count("list_objects"), 3);
  EXPECT_EQ(queue.receiver.size(), 2u);
  // Taking one item lets k2 into the queue; the producer then lists k3 and waits again, which
  // makes four requests.
  auto item = queue.receiver.try_recv();
  ASSERT_TRUE(item.has_value());
  loop.poll();
  EXPECT_EQ(fake->call_count("list_objects"), 4);
  EXPECT_FALSE(done->done());
  // Closing the receiver fails the waiting send, and the task ends without a fifth request.
  queue.receiver.close();
  loop.poll();
  EXPECT_TRUE(done->done());
  EXPECT_EQ(fake->call_count("list_objects"), 4);
}

}  // namespace
}  // namespace kivnativeclient_core
