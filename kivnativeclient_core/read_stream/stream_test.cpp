#include "kivnativeclient_core/read_stream/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "kivnativeclient_core/cache/block_cache.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/testing/memory_byte_stream.h"
#include "platform/crc/crc64.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core {
namespace {

using test_support::FakeUniClient;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;

std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  return data;
}

struct Fixture {
  std::shared_ptr<FakeUniClient> backend;
  test_support::ClientUnderTest made;
  std::string data;
  std::string etag;

  explicit Fixture(std::size_t size, std::shared_ptr<FakeUniClient> fake = nullptr,
                   KivClientConfig config = test_support::small_config())
      : backend(fake ? std::move(fake) : std::make_shared<FakeUniClient>()),
        made(test_support::make_client(backend, std::move(config))),
        data(random_bytes(size)) {
    backend->add_bucket("b");
    etag = backend->put("b", "k", data).etag;
  }

  read_stream::ReadStreamOptions options(bool known) const {
    read_stream::ReadStreamOptions o;
    o.bucket = "b";
    o.key = "k";
    if (known) {
      o.etag = etag;
      o.size = static_cast<std::int64_t>(data.size());
      o.crc64 = platform::crc::crc64(data);
    }
    o.fetch_resources.buffer_pool = made.client->buffer_pool();
    o.read_stream_retry_count = 2;
    o.crc_check = true;
    return o;
  }

  std::shared_ptr<ReadStream> open(read_stream::ReadStreamOptions o, bool start = true) {
    auto stream = ReadStream::create(made.client, std::move(o));
    if (start)
      (void)made.client->runtime()->try_block_on(ReadStream::open_async(stream, std::nullopt));
    return stream;
  }

  int gets() const { return backend->call_count("get_object"); }
};

std::string text(const std::optional<platform::bytes::Bytes>& bytes) {
  return bytes ? bytes->to_string() : std::string();
}

// Reads the stream from 0 in `step` pieces until it reports the end.
std::string read_all(ReadStream& stream, std::int64_t step) {
  std::string out;
  for (;;) {
    auto got = stream.read(static_cast<std::int64_t>(out.size()), step, false);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().format_message());
    if (!got || !*got) break;
    EXPECT_FALSE((*got)->empty());
    out += (*got)->to_string();
  }
  return out;
}

// The same through read_into: bytes reach the sink in order while the read runs.
std::string read_all_into(ReadStream& stream, std::int64_t step) {
  std::string out;
  for (;;) {
    const std::size_t before = out.size();
    auto got = stream.read_into(
        static_cast<std::int64_t>(before), step, false, [&](std::span<const std::uint8_t> bytes) {
          out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        });
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().format_message());
    if (!got || !*got) break;
    EXPECT_GT(out.size(), before);
  }
  return out;
}

struct SequentialCase {
  std::size_t size;
  std::int64_t step;
  bool known;
  bool opened;
};

class SequentialRead : public ::testing::TestWithParam<SequentialCase> {};

TEST_P(SequentialRead, ReturnsEveryByteInOrderAndPassesTheChecksum) {
  const auto c = GetParam();
  Fixture f(c.size);
  auto stream = f.open(f.options(c.known), c.opened);
  const std::string got = read_all(*stream, c.step);
  ASSERT_EQ(got.size(), f.data.size());
  EXPECT_TRUE(got == f.data);
  // Past the end: nothing, and the position stays.
  auto past = stream->read(static_cast<std::int64_t>(c.size) + 10, 100, false);
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(past->has_value());
  EXPECT_EQ(stream->size(), static_cast<std::int64_t>(c.size));
  EXPECT_TRUE(f.made.sink->named("kivclient.read.mismatch.crc").empty());
  EXPECT_TRUE(read_all_into(*f.open(f.options(c.known), c.opened), c.step) == f.data);
  EXPECT_TRUE(f.made.sink->named("kivclient.read.mismatch.crc").empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SequentialRead,
                         ::testing::Values(SequentialCase{0, 4 * KiB, true, true},
                                           SequentialCase{0, 4 * KiB, false, false},
                                           SequentialCase{1, 4 * KiB, false, true},
                                           SequentialCase{1, 8 * MiB, true, false},
                                           SequentialCase{MiB - 1, 128 * KiB, true, true},
                                           SequentialCase{MiB + 1, 4 * KiB, false, false},
                                           SequentialCase{MiB + 1, MiB, true, true},
                                           SequentialCase{12 * MiB + 17, 8 * MiB, true, true},
                                           SequentialCase{12 * MiB + 17, 64 * KiB, false, false},
                                           SequentialCase{3 * MiB + 5, 300 * KiB, true, false}));

TEST(ReadStream, ReadNearTheEndIsShortAndReadAtOrPastItIsEmpty) {
  Fixture f(100);
  auto stream = f.open(f.options(true));
  auto tail = stream->read(96, 10, false);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(text(*tail), f.data.substr(96));
  for (std::int64_t offset : {100, 101, 1 << 30}) {
    auto none = stream->read(offset, 10, false);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(ReadStream, FirstReadOfAnUnopenedStreamWithoutSizeStartsTheFetchThatLearnsIt) {
  // The range-read path: no etag, no size, never opened, first read far in.
  Fixture f(5 * MiB);
  auto stream = f.open(f.options(false), false);
  auto got = stream->read(3 * MiB + 7, 1000, true);
  ASSERT_TRUE(got.has_value()) << got.error().format_message();
  EXPECT_EQ(text(*got), f.data.substr(3 * MiB + 7, 1000));
  EXPECT_EQ(stream->size(), 5 * MiB);
  EXPECT_EQ(stream->etag(), f.etag);
  // Past the end of an object whose size nobody gave: the end, not an error.
  auto other = f.open(f.options(false), false);
  auto past = other->read(6 * MiB, 10, true);
  ASSERT_TRUE(past.has_value()) << past.error().format_message();
  EXPECT_FALSE(past->has_value());
}

TEST(ReadStream, SeeksServeFromHistoryOrSkipForwardAndResetWhenFar) {
  Fixture f(40 * MiB);
  auto o = f.options(true);
  o.keep_history = true;
  auto stream = f.open(std::move(o));
  auto at = [&](std::int64_t offset, std::int64_t length) {
    auto got = stream->read(offset, length, false);
    EXPECT_TRUE(got.has_value());
    EXPECT_TRUE(got && *got && text(*got) == f.data.substr(offset, length)) << offset;
  };
  const auto starts_at = [&](std::int64_t offset) {
    for (const auto& call : f.backend->calls("get_object"))
      if (call.args.at("range").starts_with(fmt::format("bytes={}-", offset))) return true;
    return false;
  };
  at(0, MiB);
  at(MiB - 100 * KiB, 200 * KiB);             // backward, replayed from the history
  at(MiB + 100 * KiB + 512 * KiB, 64 * KiB);  // forward, skipping inside what is fetched
  EXPECT_FALSE(starts_at(MiB - 100 * KiB));
  EXPECT_FALSE(starts_at(MiB + 100 * KiB + 512 * KiB));
  at(38 * MiB, 4 * KiB);  // beyond the reach: reset and fetch there
  EXPECT_TRUE(starts_at(38 * MiB));
  at(100, 10);  // far back, outside the history: reset
  EXPECT_TRUE(starts_at(100));
}

TEST(ReadStream, ChecksumMismatchNamesTheComputedFirstAndTheObjectsSecond) {
  Fixture f(3 * MiB);
  auto o = f.options(true);
  const std::uint64_t computed = platform::crc::crc64(f.data);
  o.crc64 = computed ^ 1;
  auto stream = f.open(std::move(o));
  platform::log::ScopedCapture logs(platform::log::Level::Error);
  std::string error;
  for (std::int64_t offset = 0;; offset += MiB) {
    auto got = stream->read(offset, MiB, false);
    if (!got) {
      error = got.error().format_message();
      break;
    }
    ASSERT_TRUE(got->has_value());
  }
  EXPECT_EQ(error, fmt::format("message: [read_stream] mismatched crc64, expected {}, actual {}, "
                               "bucket b with key k",
                               computed, computed ^ 1));
  EXPECT_TRUE(logs.sink().contains(
      fmt::format("[read_stream] mismatched crc64, expected {}, actual {}, bucket b, key k",
                  computed, computed ^ 1)));
  auto counted = f.made.sink->named("kivclient.read.mismatch.crc");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].label("bucket"), "b");
  // A stream with the check off reads the same bytes without complaint.
  auto unchecked = f.options(true);
  unchecked.crc64 = computed ^ 1;
  unchecked.crc_check = false;
  EXPECT_TRUE(read_all(*f.open(std::move(unchecked)), MiB) == f.data);
}

TEST(ReadStream, BrokenBodiesAreRetriedFromTheCurrentOffsetUpToTheRetryCount) {
  Fixture f(2 * MiB + 3);
  const auto& backend = f.backend;
  // Each broken body resets after its first two pieces.
  const auto break_bodies = [&](int times) {
    backend->break_bodies("get_object", 64 * KiB, 2, "connection reset by peer", times);
  };
  break_bodies(2);
  auto stream = f.open(f.options(true));
  EXPECT_TRUE(read_all(*stream, 256 * KiB) == f.data);
  auto ranges = backend->calls("get_object");
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_EQ(ranges[1].args["range"], fmt::format("bytes={}-{}", 128 * KiB, MiB - 1));

  // More breaks than retries: the reader gets the failure, named with key and bucket.
  break_bodies(10);
  auto failing = f.open(f.options(true));
  auto got = failing->read(0, MiB, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(
      got.error().format_message(),
      ::testing::HasSubstr("read object [k] in bucket [b] failed, connection reset by peer"));
  // Through read_into the failure comes after the bytes before it were handed on.
  break_bodies(10);
  auto failing_into = f.open(f.options(true));
  std::size_t handed = 0;
  auto into = failing_into->read_into(
      0, 2 * MiB, false, [&](std::span<const std::uint8_t> bytes) { handed += bytes.size(); });
  ASSERT_FALSE(into.has_value());
  EXPECT_THAT(into.error().format_message(), ::testing::HasSubstr("read object [k] in bucket [b]"));
  EXPECT_LT(handed, 2 * static_cast<std::size_t>(MiB));
}

TEST(ReadStream, RequestFailuresReachTheReader) {
  Fixture f(MiB);
  f.backend->fail("get_object", KivError::client_error("service unavailable"));
  for (bool known : {true, false}) {
    auto stream = f.open(f.options(known));
    auto got = stream->read(0, 100, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().format_message(), "message: service unavailable");
    if (!known) {
      EXPECT_EQ(stream->size(), -1);
    }
  }
}

TEST(ReadStream, CloseAndAbort) {
  Fixture f(MiB);
  auto stream = f.open(f.options(true));
  stream->abort();
  EXPECT_FALSE(stream->is_closed());
  stream->close();
  stream->close();
  EXPECT_TRUE(stream->is_closed());
  auto got = stream->read(0, 10, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().format_message(), "message: read on closed object fetcher");
  EXPECT_EQ(stream->size(), static_cast<std::int64_t>(MiB));
  EXPECT_EQ(stream->id().size(), 36u);
  EXPECT_NE(stream->id(), f.open(f.options(true))->id());
}

TEST(ReadStream, CloseReturnsWhileARequestIsHeld) {
  Fixture f(MiB);
  auto gate = f.backend->gate("get_object");
  auto stream = f.open(f.options(false), false);
  auto reader = std::async(std::launch::async, [&] { return stream->read(0, 100, false); });
  ASSERT_TRUE(gate->wait_for_arrivals(1, std::chrono::seconds(10)));
  stream->close();
  auto got = reader.get();
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(stream->is_closed());
  gate->open();
}

// The ranges the fake was asked for, in request order.
std::vector<std::pair<std::int64_t, std::int64_t>> asked_ranges(const FakeUniClient& backend) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (const auto& call : backend.calls("get_object")) {
    std::int64_t first = 0;
    std::int64_t last = 0;
    EXPECT_EQ(std::sscanf(call.args.at("range").c_str(), "bytes=%ld-%ld", &first, &last), 2);
    ranges.emplace_back(first, last);
  }
  return ranges;
}

TEST(ReadStream, WindowGrowsEightfoldAndReadAheadStopsAtTheQueueLimit) {
  Fixture f(40 * MiB + 5);
  auto stream = f.open(f.options(true));
  std::string got;
  const auto read_next = [&] {
    auto piece = stream->read(static_cast<std::int64_t>(got.size()), MiB, false);
    ASSERT_TRUE(piece && *piece);
    got += (*piece)->to_string();
  };
  const auto queued = [&] {
    return stream->inspect([](read_stream::FetchState* state) {
      return state ? static_cast<int>(state->queue.size()) : -1;
    });
  };
  read_next();
  read_next();
  EXPECT_EQ(queued(), 0);  // no read-ahead before the third read in order
  read_next();
  // Three queued, and one more once a queued range is complete in memory.
  EXPECT_GE(queued(), 3);
  EXPECT_LE(queued(), 4);
  while (got.size() < f.data.size()) read_next();
  EXPECT_TRUE(got == f.data);
  EXPECT_LE(queued(), 4);

  // One request per fetcher: 1 MiB first, then eight times the last window up
  // to the 8 MiB maximum, the last one cut at the end of the object.
  auto ranges = asked_ranges(*f.backend);
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> expected{{0, MiB - 1}};
  for (std::int64_t start = MiB; start < 40 * MiB + 5; start += 8 * MiB)
    expected.emplace_back(start, std::min(start + 8 * MiB, 40 * MiB + 5) - 1);
  EXPECT_EQ(ranges, expected);
}

// The first byte a ranged read asks for (0 without a range).
std::int64_t range_start(const std::optional<std::string>& range) {
  std::int64_t start = 0;
  if (range) {
    EXPECT_EQ(std::sscanf(range->c_str(), "bytes=%ld-", &start), 1);
  }
  return start;
}

// A fake whose bodies come in 256 KiB pieces: the body of the range starting
// at `held_start` stops after `held_after` bytes until `body_gate` opens. The
// test can wait for a range to be asked for and for bodies read to their end.
class HoldingBackend : public FakeUniClient {
 public:
  std::int64_t held_start = -1;
  std::size_t held_after = 0;
  const std::shared_ptr<test_support::FakeGate> body_gate =
      std::make_shared<test_support::FakeGate>();

  UniTask<UniGetObjectOutput> get_object(std::string bucket, std::string key,
                                         std::optional<std::string> version_id,
                                         std::optional<std::string> if_match,
                                         std::optional<std::string> range, OptionalRateLimiter rl,
                                         std::optional<Sse> sse) override {
    const std::int64_t start = range_start(range);
    auto out = co_await FakeUniClient::get_object(std::move(bucket), std::move(key),
                                                  std::move(version_id), std::move(if_match),
                                                  std::move(range), std::move(rl), std::move(sse));
    if (!out) co_return out;
    auto body = co_await test_support::read_all(*out->body);
    out->body = std::make_unique<Body>(*this, start, std::move(*body));
    note([&] { asked_.push_back(start); });
    co_return out;
  }

  // Returns once `done` holds (checked under the lock on every change). No time
  // limit: under TSan on a loaded machine the ranges take seconds to move, and a
  // hang is the test runner's to end.
  template <class Done>
  void wait_until(Done done) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done(asked_, ended_); });
  }
  std::vector<std::int64_t> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  static bool has(const std::vector<std::int64_t>& starts, std::int64_t start) {
    return std::find(starts.begin(), starts.end(), start) != starts.end();
  }

 private:
  class Body final : public platform::bytes::ByteStream {
   public:
    Body(HoldingBackend& owner, std::int64_t start, std::string data)
        : owner_(owner), start_(start), data_(std::move(data)) {}
    boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>> next()
        override {
      if (start_ == owner_.held_start && offset_ == owner_.held_after)
        (void)co_await owner_.body_gate->pass();
      if (offset_ == data_.size()) {
        if (!ended_) owner_.note([&] { owner_.ended_.push_back(start_); });
        ended_ = true;
        co_return std::optional<platform::bytes::Bytes>{};
      }
      std::size_t end = std::min(offset_ + 256 * KiB, data_.size());
      if (start_ == owner_.held_start && offset_ < owner_.held_after)
        end = std::min(end, owner_.held_after);
      auto piece =
          platform::bytes::Bytes::copy_of(std::string_view(data_).substr(offset_, end - offset_));
      offset_ = end;
      co_return std::optional<platform::bytes::Bytes>{std::move(piece)};
    }

   private:
    HoldingBackend& owner_;
    const std::int64_t start_;
    const std::string data_;
    std::size_t offset_ = 0;
    bool ended_ = false;
  };

  template <class Change>
  void note(Change change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> asked_;
  std::vector<std::int64_t> ended_;
};

TEST(ReadStream, ACompleteQueuedRangeLetsTheNextRangeStartWhileAStreamingReaderWaits) {
  // Ranges: [0, 1 MiB), [1, 9), then 8 MiB each from 9 MiB on; the one at
  // 33 MiB is held after 2 MiB, once the reader has streamed 34 MiB in order
  // (more than the 32 MiB a full queue and the current range cover).
  auto backend = std::make_shared<HoldingBackend>();
  backend->held_start = 33 * MiB;
  backend->held_after = 2 * MiB;
  Fixture f(81 * MiB, backend);
  auto stream = f.open(f.options(true));
  std::string got;
  while (got.size() < static_cast<std::size_t>(35 * MiB)) {
    auto piece = stream->read(static_cast<std::int64_t>(got.size()), MiB, false);
    ASSERT_TRUE(piece && *piece);
    got += (*piece)->to_string();
  }
  // The three queued ranges arrive in full while the reader's range is held.
  backend->wait_until([](const auto&, const auto& ended) {
    return HoldingBackend::has(ended, 41 * MiB) && HoldingBackend::has(ended, 49 * MiB) &&
           HoldingBackend::has(ended, 57 * MiB);
  });
  // The next read waits on the held range; read-ahead goes on past the full
  // queue, by one range, since the complete ones no longer take places.
  auto rest = std::async(std::launch::async, [&] {
    std::string out;
    for (;;) {
      auto piece = stream->read(35 * MiB + static_cast<std::int64_t>(out.size()), 8 * MiB, false);
      if (!piece || !*piece) return out;
      out += (*piece)->to_string();
    }
  });
  backend->wait_until(
      [](const auto& asked, const auto&) { return HoldingBackend::has(asked, 65 * MiB); });
  // One complete range at most waits beyond the queue limit.
  EXPECT_FALSE(HoldingBackend::has(backend->asked(), 73 * MiB));
  backend->body_gate->open();
  got += rest.get();
  EXPECT_TRUE(got == f.data);
}

TEST(ReadStream, AReaderOfAShortSliceQueuesNoRangeBeyondTheQueueLimit) {
  // 16 MiB read in order from 8 MiB, every range asked for in memory before
  // the next read: the queue stays at the limit.
  auto backend = std::make_shared<HoldingBackend>();
  Fixture f(64 * MiB, backend);
  auto stream = f.open(f.options(true), false);
  for (std::int64_t offset = 8 * MiB; offset < 24 * MiB; offset += MiB) {
    auto piece = stream->read(offset, MiB, false);
    ASSERT_TRUE(piece && *piece);
    EXPECT_TRUE(text(*piece) == f.data.substr(offset, MiB));
    backend->wait_until([](const auto& asked, const auto& ended) {
      return std::ranges::all_of(asked,
                                 [&](auto start) { return HoldingBackend::has(ended, start); });
    });
    EXPECT_LE(stream->inspect([](read_stream::FetchState* state) {
      return state ? static_cast<int>(state->queue.size()) : -1;
    }),
              3);
  }
}

// A fake that notes the shard each ranged read runs on and holds the reads
// starting at or after `held_from` until `gate` opens, so their ranges stay on
// the wire together.
class ShardNotingBackend : public FakeUniClient {
 public:
  std::int64_t held_from = 0;
  std::shared_ptr<platform::async::Runtime> runtime;
  const std::shared_ptr<test_support::FakeGate> gate = std::make_shared<test_support::FakeGate>();

  UniTask<UniGetObjectOutput> get_object(std::string bucket, std::string key,
                                         std::optional<std::string> version_id,
                                         std::optional<std::string> if_match,
                                         std::optional<std::string> range, OptionalRateLimiter rl,
                                         std::optional<Sse> sse) override {
    const std::int64_t start = range_start(range);
    if (start >= held_from) {
      {
        std::lock_guard lock(mutex_);
        shards_[start] = runtime->current_shard();
      }
      (void)co_await gate->pass();
    }
    co_return co_await FakeUniClient::get_object(std::move(bucket), std::move(key),
                                                 std::move(version_id), std::move(if_match),
                                                 std::move(range), std::move(rl), std::move(sse));
  }

  std::map<std::int64_t, std::optional<std::size_t>> shards() {
    std::lock_guard lock(mutex_);
    return shards_;
  }

 private:
  std::mutex mutex_;
  std::map<std::int64_t, std::optional<std::size_t>> shards_;
};

TEST(ReadStream, EveryRangeOnTheWireHasAShardOfItsOwnWhateverTheQueueLimit) {
  // Ranges: [0, 1 MiB), [1, 9), then 8 MiB each; those from 9 MiB on are held
  // on the wire while the reader streams the first 9 MiB, and a queue of 7
  // fills with them.
  auto backend = std::make_shared<ShardNotingBackend>();
  backend->held_from = 9 * MiB;
  auto config = test_support::small_config();
  config.worker_threads = 10;
  Fixture f(65 * MiB + 3, backend, config);
  backend->runtime = f.made.client->runtime();
  auto o = f.options(true);
  o.max_queued_fetchers = 7;
  auto stream = f.open(std::move(o));
  std::string got;
  while (got.size() < static_cast<std::size_t>(9 * MiB)) {
    auto piece = stream->read(static_cast<std::int64_t>(got.size()), MiB, false);
    ASSERT_TRUE(piece && *piece);
    got += (*piece)->to_string();
  }
  ASSERT_TRUE(backend->gate->wait_for_arrivals(7, std::chrono::seconds(10)));
  std::set<std::size_t> shards;
  for (const auto& [start, shard] : backend->shards()) {
    ASSERT_TRUE(shard.has_value()) << start;
    shards.insert(*shard);
  }
  EXPECT_EQ(shards.size(), 7u);
  EXPECT_FALSE(shards.contains(f.made.client->runtime()->caller_shard()));
  backend->gate->open();
  while (got.size() < f.data.size()) {
    auto piece = stream->read(static_cast<std::int64_t>(got.size()), 8 * MiB, false);
    ASSERT_TRUE(piece && *piece);
    got += (*piece)->to_string();
  }
  EXPECT_TRUE(got == f.data);
}

TEST(ReadStream, ReadsAtRandomOffsetsFetchOnlyTheRangesTheyReturn) {
  // Each jump resets the state: one fetcher of the starting window at the
  // target, no successor started behind the read, no read-ahead.
  const std::int64_t targets[] = {10 * MiB, 3 * MiB + 3, 14 * MiB, 6 * MiB, 12 * MiB + 1, MiB};
  Fixture f(16 * MiB);
  for (bool opened : {false, true}) {
    for (bool known : {false, true}) {
      SCOPED_TRACE(fmt::format("opened {} known {}", opened, known));
      const auto before = asked_ranges(*f.backend);
      auto stream = f.open(f.options(known), opened);
      std::vector<std::pair<std::int64_t, std::int64_t>> expected;
      for (const std::int64_t offset : targets) {
        auto got = stream->read(offset, MiB, false);
        ASSERT_TRUE(got && *got);
        EXPECT_TRUE(text(*got) == f.data.substr(offset, MiB)) << offset;
        expected.emplace_back(offset, offset + MiB - 1);
        EXPECT_EQ(stream->inspect([](read_stream::FetchState* state) {
          return state ? static_cast<int>(state->queue.size()) : -1;
        }),
                  0);
      }
      const auto asked = asked_ranges(*f.backend);
      std::vector after(asked.begin() + static_cast<std::ptrdiff_t>(before.size()), asked.end());
      // The fetch an opened stream starts at once may be cancelled by the first
      // jump before it reaches the service: then it asked for nothing.
      if (opened && !after.empty() &&
          after.front() == std::pair<std::int64_t, std::int64_t>{0, MiB - 1})
        after.erase(after.begin());
      EXPECT_EQ(after, expected);
    }
  }
}

TEST(ReadStream, DroppingAStreamGivesBackItsClientWideReadAheadSlots) {
  auto config = test_support::small_config();
  config.shared_prefetch_tasks = 4;
  Fixture f(30 * MiB, nullptr, config);
  auto o = f.options(true);
  o.max_window = MiB;
  auto stream = f.open(std::move(o));
  const auto shared = f.made.client->shared_prefetch();
  for (std::int64_t offset = 0; offset < 8 * 64 * KiB; offset += 64 * KiB) {
    auto got = stream->read(offset, 64 * KiB, false);
    ASSERT_TRUE(got && *got);
  }
  EXPECT_GT(shared->in_use.load(), 0);
  stream.reset();
  EXPECT_EQ(shared->in_use.load(), 0);
}

// With the quota taken by others, the fetcher a reader consumes still serves
// every read (unreserved), but keeps at most one such chunk queued ahead of its
// reader instead of running through its whole range outside the quota.
TEST(ReadStream, FetcherAheadOfItsReaderWaitsForQuotaInsteadOfQueueingUnreservedChunks) {
  auto config = test_support::small_config();
  config.buffer_quota_bytes = 10 * MiB;
  platform::log::ScopedCapture logs(platform::log::Level::Warn);
  Fixture f(MiB, nullptr, config);
  const auto quota = f.made.client->buffer_quota();
  const std::uint64_t held = quota->capacity();
  ASSERT_TRUE(quota->try_acquire(held));
  auto stream = f.open(f.options(true));
  std::string got;
  std::int64_t most_queued = 0;
  while (got.size() < f.data.size()) {
    auto read = stream->read(static_cast<std::int64_t>(got.size()), 128 * KiB, false);
    ASSERT_TRUE(read && *read);
    got += (*read)->to_string();
    stream->inspect([&](read_stream::FetchState* state) {
      ASSERT_TRUE(state);
      if (state->current)
        most_queued = std::max(most_queued, state->current->parts().budget->in_flight.load());
    });
  }
  EXPECT_EQ(got, f.data);
  EXPECT_LE(most_queued, 1);
  EXPECT_TRUE(logs.sink().contains("[read_stream] try reserve quota failed, skill this time"));
  EXPECT_EQ(quota->used(), held) << "only what the test holds";
  quota->release(held);
  stream->close();
  EXPECT_EQ(quota->used(), 0u);
}

}  // namespace
}  // namespace kivnativeclient_core

namespace kivnativeclient_core {
namespace {

struct CachedFixture {
  std::string folder = fmt::format("/tmp/kiv-read-cache-{}-{}", ::getpid(),
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<Fixture> f;
  explicit CachedFixture(std::size_t size) {
    std::filesystem::remove_all(folder);
    auto config = test_support::small_config();
    config.cache_options = CacheOptions{.folder = folder, .block_size = MiB};
    f = std::make_unique<Fixture>(size, nullptr, config);
  }
  ~CachedFixture() { std::filesystem::remove_all(folder); }

  std::shared_ptr<ReadStream> open(bool known) {
    KivClient::ReadStreamRequest request{.bucket = "b", .key = "k", .open_at_once = true};
    if (known) {
      request.etag = f->etag;
      request.size = static_cast<std::int64_t>(f->data.size());
      request.crc64 = platform::crc::crc64(f->data);
    }
    auto stream = f->made.client->open_read_stream(std::move(request));
    EXPECT_TRUE(stream.has_value());
    return *stream;
  }
};

TEST(ReadStreamWithCache, SecondReadIsServedFromTheCache) {
  CachedFixture c(3 * MiB + 5);
  for (bool known : {false, true}) {
    const int before = c.f->gets();
    EXPECT_TRUE(read_all(*c.open(known), 700 * KiB) == c.f->data);
    if (known) {
      EXPECT_EQ(c.f->gets(), before) << "every block came from the cache";
    }
  }
  EXPECT_GT(c.f->made.client->block_cache()->total_size(), 0u);
  // A part read out of the middle, across block bounds.
  auto stream = c.open(true);
  auto got = stream->read(MiB + 17, MiB, false);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(text(*got) == c.f->data.substr(MiB + 17, MiB));
}

TEST(ReadStreamWithCache, DamagedBlocksAreRefetchedNeverReturned) {
  CachedFixture c(2 * MiB + 5);
  EXPECT_TRUE(read_all(*c.open(true), MiB) == c.f->data);
  const BlockCacheKey key{
      .bucket = "b", .key = "k", .etag = c.f->etag, .last_modified = std::nullopt};
  const std::string path = cache::entry_path(c.f->made.client->block_cache()->folder(), key, 2);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(8 + 60 + 100);
    file.put('\x5a');
  }
  const int before = c.f->gets();
  EXPECT_TRUE(read_all(*c.open(true), MiB) == c.f->data);
  EXPECT_GT(c.f->gets(), before);
}

}  // namespace
}  // namespace kivnativeclient_core

#include "kivnativeclient_core/list_stream/stream.h"

namespace kivnativeclient_core {
namespace {

TEST(ListedReadStreams, ListedObjectsComeWithStreamsThatReadTheirBytes) {
  Fixture f(MiB + 3);
  std::vector<std::string> bodies;
  for (int i = 0; i < 5; ++i) {
    bodies.push_back(random_bytes(100 * KiB + i, 11 + i));
    f.backend->put("b", fmt::format("dir/{}", i), bodies.back());
  }
  for (bool close_unread : {false, true}) {
    auto stream = f.made.client->open_list_stream("b", "dir/", 2, "", false, "", "",
                                                  ListOptions{.read_ahead_limit = 2});
    ASSERT_TRUE(stream.has_value()) << stream.error().format_message();
    std::size_t seen = 0;
    while (!close_unread) {
      auto batch = (*stream)->next_batch();
      ASSERT_TRUE(batch.has_value()) << batch.error().format_message();
      if (!*batch) break;
      ASSERT_TRUE((*batch)->read_streams.has_value());
      for (auto& listed : *(*batch)->read_streams) {
        EXPECT_TRUE(read_all(*listed, 64 * KiB) == bodies[seen]) << seen;
        ++seen;
      }
    }
    if (close_unread) {
      // One batch taken, its streams and the batches behind it left unread:
      // closing never waits for the permits they hold.
      ASSERT_TRUE((*stream)->next_batch().has_value());
    } else {
      EXPECT_EQ(seen, bodies.size());
    }
    (*stream)->close();
  }
}

}  // namespace
}  // namespace kivnativeclient_core
