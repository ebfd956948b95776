// The client's operations and execution loop against the internal-store
// emulator: round trips with the exact request on the wire, retries with the
// waits they take, checksum checks, refused input, the credential exchange.
#include "kiv_sdk/kiv.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "emulator/internal/internal_emulator.h"
#include "jor_inner/testing/jwt_builder.h"
#include "kiv_sdk/body_reader.h"
#include "kiv_sdk/testing/emulated_client.h"
#include "platform/crc/crc64.h"
#include "platform/http/body.h"
#include "platform/http/testing_run.h"

namespace kiv_sdk {
namespace {

using platform::http::testing::run_coro;
using std::chrono::milliseconds;
using testing::drain;
using testing::header;
using testing::kBucket;

// The tests share the fixture's io_ context, client_, emulator, request journal and waits_, the
// list of pauses taken between attempts. Journal entries are checked by position and count, so a
// test that stores objects first clears the journal where its own set-up would shift them.
class KivClientTest : public testing::EmulatedClientTest {};

// The steps run in a fixed order on one key, because the journal is read by position at the end:
// PUT, HEAD, GET, DELETE, then the HEAD that finds nothing.
TEST_F(KivClientTest, PutHeadGetDeleteRoundTrip) {
  PutObjectFromBufferInput in;
  in.key = "dir/a b.txt";
  in.content_type = "text/plain";
  in.meta = {{"colour", "blue"}};
  const std::string data = "hello world";
  in.content = std::vector<std::uint8_t>(data.begin(), data.end());
  auto put = run_coro(io_, client_->put_object_from_buffer(in));
  ASSERT_TRUE(put) << put.error().format_message();
  // The checksum is computed again here from the 11 bytes of data, so the value in the result is
  // checked independently of the client.
  EXPECT_EQ(put->hash_crc64ecma, platform::crc::crc64(data));
  EXPECT_EQ(put->request_info.status_code, 200);
  EXPECT_FALSE(put->request_info.request_id.empty());

  auto head = run_coro(io_, client_->head_object({.key = "dir/a b.txt"}));
  ASSERT_TRUE(head) << head.error().format_message();
  EXPECT_EQ(head->content_length, 11);
  EXPECT_EQ(head->content_type, "text/plain");
  EXPECT_EQ(head->meta, (StringMap{{"colour", "blue"}}));
  EXPECT_TRUE(head->last_modified.has_value());
  EXPECT_EQ(head->etag, put->etag);

  GetObjectInput get;
  get.key = "dir/a b.txt";
  // Both ends of the range are inclusive: bytes 6 to 10 of "hello world" are the five letters of
  // "world", and the answer is a partial one, 206 instead of 200.
  get.range_start = 6;
  get.range_end = 10;
  auto got = run_coro(io_, client_->get_object(get));
  ASSERT_TRUE(got) << got.error().format_message();
  EXPECT_EQ(got->request_info.status_code, 206);
  auto body = run_coro(io_, drain(std::move(got->content)));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "world");

  auto deleted = run_coro(io_, client_->delete_object({.key = "dir/a b.txt"}));
  ASSERT_TRUE(deleted) << deleted.error().format_message();
  EXPECT_FALSE(deleted->delete_marker);
  // A missing object arrives as a server error carrying its status, not as an empty success.
  auto gone = run_coro(io_, client_->head_object({.key = "dir/a b.txt"}));
  ASSERT_FALSE(gone);
  ASSERT_TRUE(gone.error().is_server());
  EXPECT_EQ(gone.error().server()->status_code, 404);

  const auto entries = journal();
  ASSERT_EQ(entries.size(), 5u);  // the 404 is not retried
  EXPECT_EQ(entries[0].method, "PUT");
  // The space in the key is percent-encoded while the slash stays a path separator.
  EXPECT_EQ(entries[0].target, "/e2e-bucket/dir/a%20b.txt");
  EXPECT_EQ(entries[0].body_length, 11u);
  EXPECT_EQ(header(entries[0], "content-type"), "text/plain");
  EXPECT_EQ(header(entries[0], "x-kiv-meta-colour"), "blue");
  EXPECT_EQ(header(entries[0], "x-kiv-remote-qsn"), "-");
  EXPECT_EQ(entries[1].method, "HEAD");
  EXPECT_EQ(entries[2].method, "GET");
  // The two numeric bounds of the input end up as one Range header.
  EXPECT_EQ(header(entries[2], "range"), "bytes=6-10");
  EXPECT_EQ(entries[3].method, "DELETE");
  EXPECT_TRUE(waits_.empty());
}

// Each case installs one fault rule and checks the outcome, the number of requests and the exact
// waits. A case that succeeds after retries needs one attempt more than its faults, and there is
// one wait fewer than attempts. A rule with times = 0 goes on for every request.
TEST_F(KivClientTest, RetriedAnswersTakeTheirAttemptsAndWaits) {
  // The object must exist before the faults are set, so that the first HEAD without a fault
  // succeeds.
  ASSERT_TRUE(put("obj", "data"));
  struct Case {
    const char* name;
    emulator::FaultRule rule;
    bool succeeds;
    std::size_t attempts;
    std::vector<milliseconds> waits;
  };
  using emulator::FaultAction;
  // Without a usable Retry-After the waits double from 100 ms: 100, 200, 400. The 429 and 503
  // cases follow a header of plain digits, so "5" gives 5000 ms, while a negative number or a date
  // falls back to 100 ms. The huge value is cut to 10,000 ms, and the 500 case ignores its "7".
  // Four attempts are the limit in the case that never recovers, and a reset before the status is
  // not retried.
  const Case cases[] = {
      {"429 digits",
       {.operation = "HeadObject", .times = 2, .status = 429, .headers = {{"Retry-After", "5"}}},
       true,
       3,
       {milliseconds(5000), milliseconds(5000)}},
      {"503 negative",
       {.operation = "HeadObject", .times = 1, .status = 503, .headers = {{"Retry-After", "-5"}}},
       true,
       2,
       {milliseconds(100)}},
      {"503 date",
       {.operation = "HeadObject",
        .times = 1,
        .status = 503,
        .headers = {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
       true,
       2,
       {milliseconds(100)}},
      {"503 huge",
       {.operation = "HeadObject",
        .times = 1,
        .status = 503,
        .headers = {{"Retry-After", "99999999999"}}},
       true,
       2,
       {milliseconds(10'000)}},
      {"500 with Retry-After",
       {.operation = "HeadObject", .times = 1, .status = 500, .headers = {{"Retry-After", "7"}}},
       true,
       2,
       {milliseconds(100)}},
      {"408", {.operation = "HeadObject", .times = 1, .status = 408}, true, 2, {milliseconds(100)}},
      {"500 every time",
       {.operation = "HeadObject", .times = 0, .status = 500},
       false,
       4,
       {milliseconds(100), milliseconds(200), milliseconds(400)}},
      {"reset before status",
       {.operation = "HeadObject", .times = 1, .action = FaultAction::ResetBeforeStatus},
       false,
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules, journal and waits are emptied for each case. The put above and the earlier cases
    // would otherwise add to the counts, and a rule with times = 0 would spoil the cases after it.
    emu_->store().faults().clear();
    emu_->store().journal().clear();
    waits_.clear();
    fault(c.rule);
    auto head = run_coro(io_, client_->head_object({.key = "obj"}));
    EXPECT_EQ(head.has_value(), c.succeeds) << (head ? "" : head.error().format_message());
    EXPECT_EQ(journal().size(), c.attempts);
    // Comparing whole lists checks the number of waits and their order as well as their lengths.
    EXPECT_EQ(waits_, c.waits);
  }
}

// Time-outs too long for the clock's nanoseconds, unsigned settings past the
// signed range included, mean no limit: a put retried after a 503 and the read
// back go through, and the server's wait is capped by no wrapped value.
TEST_F(KivClientTest, HugeTimeOutsFailNoRequest) {
  // The smallest count of whole milliseconds that no longer fits a 64-bit nanosecond count:
  // 9,223,372,036,854,775,807 / 1,000,000 is 9,223,372,036,854, plus 1.
  constexpr std::uint64_t kNanosOverflowMs =
      std::chrono::nanoseconds::max().count() / 1'000'000 + 1;
  for (const std::uint64_t ms : {kNanosOverflowMs, std::uint64_t{1} << 62, std::uint64_t{INT64_MAX},
                                 std::uint64_t{UINT64_MAX}}) {
    SCOPED_TRACE(ms);
    // The time-out is set before the client is made anew, because the expected wait below depends
    // on it.
    timeouts_ms_ = ms;
    client_ = make_client(false);
    emu_->store().faults().clear();
    emu_->store().journal().clear();
    waits_.clear();
    fault({.operation = "PutObject",
           .times = 1,
           .status = 503,
           .headers = {{"Retry-After", "99999999999"}}});
    auto stored = put("huge", "no limit");
    ASSERT_TRUE(stored) << stored.error().format_message();
    // One entry for the 503 and one for the retry; the read back comes after this check.
    EXPECT_EQ(journal().size(), 2u);
    // The header asks for 99,999,999,999 s, which is 99,999,999,999,000 ms. Only the first
    // time-out, 9,223,372,036,855 ms, is smaller and cuts the wait; the other three leave it
    // whole. The minimum is taken unsigned, since UINT64_MAX turned signed first would become -1
    // and win.
    const auto wait = static_cast<std::int64_t>(std::min<std::uint64_t>(99'999'999'999'000, ms));
    EXPECT_EQ(waits_, std::vector<milliseconds>{milliseconds(wait)});
    auto got = run_coro(io_, client_->get_object({.key = "huge"}));
    ASSERT_TRUE(got) << got.error().format_message();
    auto body = run_coro(io_, drain(std::move(got->content)));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "no limit");
  }
}

// Three answers to the same put: a wrong checksum and an unreadable one both fail the call, while
// an answer with no checksum at all is accepted.
TEST_F(KivClientTest, CrcOfThePutIsComparedWithTheAnswer) {
  fault({.operation = "PutObject", .action = emulator::FaultAction::WrongChecksum});
  auto wrong = put("crc", "payload");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().format_message().find("expect crc64 ") != std::string::npos)
      << wrong.error().format_message();
  // A mismatch is final: the put is not sent a second time.
  EXPECT_EQ(journal().size(), 1u);

  // A value the client cannot read counts as 0 and is still compared.
  emu_->store().faults().clear();
  // The value starts with digits but does not end with them. The expected message names 0 and not
  // 12, so the leading digits are not used on their own.
  fault({.operation = "PutObject",
         .status = 200,
         .headers = {{"x-kiv-hash-crc64ecma", "12\xC3\xA9"}}});
  auto unreadable = put("crc", "payload");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().format_message(),
            fmt::format("message: expect crc64 0, actual crc64 {}",
                        platform::crc::crc64(std::string_view("payload"))));

  emu_->store().faults().clear();
  fault({.operation = "PutObject", .action = emulator::FaultAction::MissingChecksum});
  auto missing = put("crc", "payload");
  ASSERT_TRUE(missing) << missing.error().format_message();
  // With no checksum in the answer there is nothing to compare, and the result reports 0. A caller
  // cannot take that 0 for the checksum of the data.
  EXPECT_EQ(missing->hash_crc64ecma, 0u);
}

// The call itself succeeds, because the status and headers arrive whole. The loss shows only when
// the body is read: 10 of 1000 bytes come, and the drain must give an error instead of a short
// string.
TEST_F(KivClientTest, ShortGetBodyIsAnError) {
  ASSERT_TRUE(put("short", std::string(1000, 'x')));
  fault({.operation = "GetObject", .action = emulator::FaultAction::ShortBody, .after_bytes = 10});
  auto got = run_coro(io_, client_->get_object({.key = "short"}));
  ASSERT_TRUE(got) << got.error().format_message();
  EXPECT_FALSE(run_coro(io_, drain(std::move(got->content))));
}

TEST_F(KivClientTest, BadInputFailsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    // Results of different operations are reduced to success or error, so that one table can hold
    // them.
    std::function<KivResult<void>()> run;
    std::string message;
  };
  auto head = [this](HeadObjectInput in) {
    // The input is captured by copy, because the builder's parameter is gone by the time the loop
    // runs the closure.
    return [this, in] {
      auto r = run_coro(io_, client_->head_object(in));
      return r ? KivResult<void>() : std::unexpected(r.error());
    };
  };
  auto get = [this](GetObjectInput in) {
    return [this, in] {
      auto r = run_coro(io_, client_->get_object(in));
      return r ? KivResult<void>() : std::unexpected(r.error());
    };
  };
  // Each row breaks one rule: a key must not be empty, a range needs its "bytes=" unit, a header
  // name takes no space and a header value no CR. The last message uses the header's name on the
  // wire, x-kiv-if-match, not the field's name.
  const Case cases[] = {
      {"empty key", head({}), "invalid object name"},
      {"bad range", get({.key = "k", .range = "0-99"}), "invalid range format"},
      {"header name with a space", head({.key = "k", .headers = {{"bad name", "v"}}}),
       "invalid request header name"},
      {"guard value with CR", get({.key = "k", .if_match = "e\r"}),
       "invalid value of request header x-kiv-if-match"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().format_message().find(c.message), std::string::npos)
        << c.name << ": " << r.error().format_message();
  }
  // This test stores nothing itself, so an empty journal after the loop shows that none of the
  // four calls reached the emulator.
  EXPECT_TRUE(journal().empty());
}

TEST_F(KivClientTest, IdentityTokenModeAndTheExchangeOfATokenForKeys) {
  const std::string token = jor_inner::testing::jwt_expiring_in(std::chrono::seconds(3600));
  auto by_token = make_client(true, token);
  // The object is written by the fixture's own client and read by the token client, so both modes
  // must lead to the same bucket.
  ASSERT_TRUE(put("t", "x"));
  auto head = run_coro(io_, by_token->head_object({.key = "t"}));
  ASSERT_TRUE(head) << head.error().format_message();

  auto keys = run_coro(io_, by_token->exchange_credentials());
  ASSERT_TRUE(keys) << keys.error().format_message();
  EXPECT_FALSE(keys->access_key.empty());
  // The exchanged keys replace those of the fixture's client; the HEAD that follows shows that the
  // emulator accepts them.
  client_->set_credentials({.kind = CredentialSource::Kind::AccessKey,
                            .access_key = keys->access_key,
                            .secret_key = keys->secret_key});
  EXPECT_TRUE(run_coro(io_, client_->head_object({.key = "t"})));

  auto no_provider = make_client(true);
  auto refused = run_coro(io_, no_provider->head_object({.key = "t"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().format_message(), "message: JOR token provider is not configured");
  // A line break cannot stand in a header value, so this token is refused with an error of its
  // own, different from the one for no token.
  auto bad_token = make_client(true, "a\nb");
  auto bad = run_coro(io_, bad_token->head_object({.key = "t"}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().format_message().find("invalid JOR token header value"), std::string::npos);
}

TEST_F(KivClientTest, ListingPagesAndARepeatedTokenEndsIt) {
  for (const char* key : {"l/1", "l/2", "l/3", "l/4", "l/5"}) ASSERT_TRUE(put(key, "x"));
  // Drops the five puts, so that entry 0 is the first listing request.
  emu_->store().journal().clear();
  auto one = run_coro(
      io_, client_->list_objects_type2({.prefix = "l/", .max_keys = 2, .single_page = true}));
  ASSERT_TRUE(one) << one.error().format_message();
  EXPECT_EQ(one->objects.size(), 2u);
  EXPECT_TRUE(one->is_truncated);
  // The query names appear in alphabetical order, and the slash of the prefix is encoded here,
  // unlike a slash in an object's path.
  EXPECT_EQ(journal().at(0).target, "/e2e-bucket?list-type=2&max-keys=2&prefix=l%2F");

  // Without single_page the client may fetch further pages itself, and max_keys still bounds the
  // total: four of the five objects come back, ending at l/4.
  auto paged = run_coro(io_, client_->list_objects_type2({.prefix = "l/", .max_keys = 4}));
  ASSERT_TRUE(paged) << paged.error().format_message();
  EXPECT_EQ(paged->objects.size(), 4u);
  EXPECT_EQ(paged->objects.back().key, "l/4");

  // The page claims that more follows but hands back token T, the one the request was sent with.
  // As the rule never runs out, a client that simply followed the token would ask for the same
  // page forever.
  fault(
      {.operation = "ListObjectsType2",
       .times = 0,
       .status = 200,
       .body =
           R"({"success":1,"payload":{"isTruncated":true,"nextContinuationToken":"T","keyCount":0}})"});
  auto looping = run_coro(io_, client_->list_objects_type2({.continuation_token = "T"}));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().format_message(), "message: listing repeated its continuation token");
}

// The status is read from the answer's body, so a reset after 3 bytes leaves no usable result and
// the request is sent again after 100 ms. This differs from a reset before the status, which ends
// the HEAD in the retry table at one attempt.
TEST_F(KivClientTest, FileStatusIsRetriedAfterAResetInsideItsBody) {
  ASSERT_TRUE(put("fs", "12345"));
  emu_->store().journal().clear();
  fault({.operation = "GetFileStatus",
         .action = emulator::FaultAction::ResetAfterBytes,
         .after_bytes = 3});
  auto status = run_coro(io_, client_->get_file_status({.key = "fs"}));
  ASSERT_TRUE(status) << status.error().format_message();
  EXPECT_EQ(status->status.key, "fs");
  EXPECT_EQ(status->status.size, 5);
  EXPECT_TRUE(status->last_modified.has_value());
  EXPECT_EQ(journal().size(), 2u);
  EXPECT_EQ(journal().at(0).target, "/e2e-bucket/fs?stat=");
  EXPECT_EQ(waits_, (std::vector<milliseconds>{milliseconds(100)}));
}

// A port nobody listens on: connecting to it is refused.
std::uint16_t refusing_port(boost::asio::io_context& io) {
  // Port 0 lets the system choose a free port. The acceptor closes when the function returns,
  // which leaves that port without a listener.
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// A refused connection has carried nothing to a server, so even operations that must not be sent
// twice may be tried again. Each case starts at the refusing address and must end at the emulator
// with exactly one request.
TEST_F(KivClientTest, RefusedConnectionsAreRetriedOnTheOtherAddress) {
  const std::uint16_t refused_port = refusing_port(io_);
  static_addresses_ = fmt::format("127.0.0.1:{};127.0.0.1:{}", refused_port, emu_->port());
  const std::string streamed = "a streamed body sent whole on the second address";
  struct Case {
    const char* name;
    // Runs the operation on `key`; the error text, empty on success.
    std::function<std::string(InternalKivClient&, const std::string& key)> run;
  };
  const auto text_of = [](const auto& result) {
    return result ? std::string() : result.error().format_message();
  };
  const Case cases[] = {
      {"stream put, never retried otherwise",
       [&](InternalKivClient& c, const std::string& key) {
         PutObjectInput in;
         in.key = key;
         in.content_length = static_cast<std::int64_t>(streamed.size());
         in.set_content(
             platform::http::buffers_body({platform::bytes::Bytes::from_string(streamed)}));
         return text_of(run_coro(io_, c.put_object(in)));
       }},
      {"create multipart, not idempotent",
       [&](InternalKivClient& c, const std::string& key) {
         CreateMultipartUploadInput in;
         in.key = key;
         return text_of(run_coro(io_, c.create_multipart_upload(in)));
       }},
      {"append, not idempotent",
       [&](InternalKivClient& c, const std::string& key) {
         AppendObjectFromBufferInput in;
         in.key = key;
         in.content = std::vector<std::uint8_t>{'a', 'b'};
         return text_of(run_coro(io_, c.append_object_from_buffer(in)));
       }},
  };
  const boost::asio::ip::tcp::endpoint refused(boost::asio::ip::make_address("127.0.0.1"),
                                               refused_port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->store().journal().clear();
    waits_.clear();
    // Each case makes its own client, because the case before ended with the refusing address out
    // of service.
    auto client = make_client(false);
    ASSERT_TRUE(transport_ && transport_->address_manager());
    const auto& selector = transport_->address_manager()->selector();
    std::string key;
    // The address is picked from bucket and key, so names are tried until one lands on the
    // refusing address. The case's index is part of the name: k0-0, k0-1 and so on for the first
    // case, k1-0 for the second.
    for (int i = 0; i < 64 && key.empty(); ++i) {
      const std::string candidate = fmt::format("k{}-{}", &c - cases, i);
      if (selector.pick_rendezvous(kBucket, candidate)->addr == refused) key = candidate;
    }
    ASSERT_FALSE(key.empty());

    EXPECT_EQ(c.run(*client, key), "");
    // Three refusals take the address out of service; the fourth attempt,
    // after the usual back-off, reaches the server once.
    EXPECT_EQ(waits_,
              (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400)}));
    // Refused attempts never reach the emulator, so four attempts leave a single entry.
    ASSERT_EQ(journal().size(), 1u);
    const auto in_service = selector.snapshot();
    ASSERT_EQ(in_service.size(), 1u);
    EXPECT_EQ(in_service[0].addr.port(), emu_->port());
    // Only the first case sends the streamed text. Its full length and content show that the three
    // refused attempts used up none of the stream.
    if (&c == &cases[0]) {
      EXPECT_EQ(journal()[0].body_length, streamed.size());
      auto stored = run_coro(io_, client->get_object({.key = key}));
      ASSERT_TRUE(stored) << stored.error().format_message();
      EXPECT_EQ(run_coro(io_, drain(std::move(stored->content))), streamed);
    }
  }
}

TEST_F(KivClientTest, AppendsContinueTheCrcAndAreNotResentAfterAReset) {
  AppendObjectFromBufferInput in;
  in.key = "ap";
  in.content = std::vector<std::uint8_t>{'a', 'b', 'c'};
  ASSERT_TRUE(run_coro(io_, client_->append_object_from_buffer(in)));
  in.offset = 3;
  // The checksum of the three bytes already stored is the starting value, so the result covers the
  // whole object "abcde" and not just the appended "de".
  in.pre_hash_crc64 = platform::crc::crc64(std::string_view("abc"));
  in.content = std::vector<std::uint8_t>{'d', 'e'};
  auto appended = run_coro(io_, client_->append_object_from_buffer(in));
  ASSERT_TRUE(appended) << appended.error().format_message();
  EXPECT_EQ(appended->next_append_offset, 5);
  EXPECT_EQ(appended->hash_crc64ecma, platform::crc::crc64(std::string_view("abcde")));

  emu_->store().journal().clear();
  in.offset = 5;
  in.pre_hash_crc64 = appended->hash_crc64ecma;
  // After a reset the client cannot know whether the bytes were added, and a second send could add
  // them twice. The second rule answers any resend with 500, so a resend could not pass for a
  // success.
  fault({.operation = "AppendObject", .action = emulator::FaultAction::ResetBeforeStatus});
  fault({.operation = "AppendObject", .times = 0, .status = 500});
  auto lost = run_coro(io_, client_->append_object_from_buffer(in));
  ASSERT_FALSE(lost);
  EXPECT_EQ(journal().size(), 1u) << lost.error().debug_string();
  EXPECT_TRUE(waits_.empty()) << lost.error().debug_string() << " " << waits_.size();
}

}  // namespace
}  // namespace kiv_sdk
