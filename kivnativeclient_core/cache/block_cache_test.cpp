/*
 * Drives the block cache against a real folder under the system's temporary directory and checks
 * both the returned results and what is left on disk. A fixture owns a one-thread runtime, a cache
 * of 1 MiB blocks and a metrics sink, and its blocking get and put run the cache's coroutines to
 * completion. Tests damage or replace files between those calls, then compare error texts,
 * counters, total size and surviving files. The sink can also run a callback in the middle of a
 * cache operation, which is how one test reaches a temporary file before its cleanup.
 */
#include "kivnativeclient_core/cache/block_cache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "kivnativeclient_core/testing/recording_metrics_sink.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core {
namespace {

namespace fs = std::filesystem;

// Lower-case hex in 8-4-4-4-12 groups, version 4, variant 10xx.
bool is_v4_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where the
  // bits 10xx leave only 8, 9, a or b. The length check above keeps both reads in range.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}
using platform::bytes::Bytes;

constexpr std::int64_t MiB = 1 << 20;

// Records like RecordingMetricsSink and lets a test act at the moment a counter is recorded,
// which is a fixed point inside the cache's own sequence of steps.
class ReactingSink final : public MetricsSink {
 public:
  std::shared_ptr<test_support::RecordingMetricsSink> recorded =
      std::make_shared<test_support::RecordingMetricsSink>();
  std::function<void(std::string_view)> on_counter;

  boost::asio::awaitable<void> counter(std::string_view name, std::int64_t value,
                                       MetricLabels labels) override {
    // Runs before the count is recorded and without suspending, so the cache operation stands
    // still until the callback returns. Calling an empty std::function would throw, hence the
    // test.
    if (on_counter) on_counter(name);
    co_await recorded->counter(name, value, labels);
  }
  boost::asio::awaitable<void> histogram(std::string_view name, std::int64_t value,
                                         MetricLabels labels) override {
    co_await recorded->histogram(name, value, labels);
  }
  boost::asio::awaitable<void> gauge(std::string_view name, std::string_view value,
                                     MetricLabels labels) override {
    co_await recorded->gauge(name, value, labels);
  }
};

struct CacheFixture {
  // The process id and test name keep concurrent runs apart. Fixtures within one test share this
  // path, so they must live one after another; the constructor clears what an earlier one left.
  fs::path folder =
      fs::temp_directory_path() / ("kiv-cache-test-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  platform::async::Runtime runtime{{.worker_threads = 1}};
  std::shared_ptr<ReactingSink> reacting = std::make_shared<ReactingSink>();
  // Shares the recorder inside `reacting`, so it has to be declared after it: members are
  // initialised in declaration order.
  std::shared_ptr<test_support::RecordingMetricsSink> sink = reacting->recorded;
  std::shared_ptr<BlockCache> cache;
  BlockCacheKey key{.bucket = "b", .key = "dir/k", .etag = "e1", .last_modified = std::nullopt};

  explicit CacheFixture(std::int64_t capacity = 0) {
    fs::remove_all(folder);
    cache = BlockCache::create((folder / "read_stream").string(), MiB, 0, capacity, reacting);
  }
  ~CacheFixture() { fs::remove_all(folder); }

  KivResult<Bytes> get(std::uint64_t n) {
    return runtime.block_on(cache->get(runtime, key, n, n * MiB));
  }
  KivResult<std::optional<cache::CacheEntryHeader>> put(std::uint64_t n, std::string data) {
    return runtime.block_on(
        cache->put(runtime, key, Bytes::from_string(std::move(data)), n, n * MiB));
  }
  std::string path(std::uint64_t n) const { return cache::entry_path(cache->folder(), key, n); }
  // The entry write's temporary files now in the cache folder.
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> out;
    // Not recursive: entries lie in subdirectories and are not visited. The iterator throws if the
    // folder does not exist, so a put must have come first.
    for (const auto& entry : fs::directory_iterator(cache->folder()))
      if (entry.path().extension() == ".temp") out.push_back(entry.path());
    return out;
  }
  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (const auto& r : sink->named("kivclient.cache.request.count"))
      out.push_back(*r.label("result"));
    return out;
  }
};

std::string message(const KivError& error) { return error.client() ? error.client()->message : ""; }

// A file (or, as here, a directory with something in it) that unlink cannot remove, even as root.
void make_undeletable(const fs::path& path) {
  // The file has to go first, because create_directories cannot make a directory where a regular
  // file stands.
  fs::remove(path);
  fs::create_directories(path / "inside");
}

// Lowers the open-file limit so that the next open fails, until the guard ends.
class NoMoreFiles {
 public:
  NoMoreFiles() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // dup returns the lowest free descriptor. If that is 7, then 0 to 6 are in use, and a limit of
    // 7 allows no number above 6, so the next open fails while files already open keep working.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // Only the soft limit was lowered, so raising it back needs no privilege.
  ~NoMoreFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoMoreFiles(const NoMoreFiles&) = delete;
  NoMoreFiles& operator=(const NoMoreFiles&) = delete;

 private:
  rlimit saved_{};
};

TEST(CacheEntry, HeaderChecksumAndLayout) {
  cache::CacheEntryHeader header;
  header.block_index = 3;
  // Block 3 of 4 MiB blocks: 3 × 4,194,304.
  header.block_start = 12582912;
  header.expire_at = platform::time::from_unix_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::sys_days{std::chrono::year{2026} / 12 / 21}.time_since_epoch() +
          std::chrono::hours(14))
          .count());
  header.data_crc = 0x12345678;
  // The checksummed text is the fields run together: 3, 12582912, dir/file.bin, e1, the unset
  // time's text, 2026-12-21T14:00:00Z and 305419896 (0x12345678 in decimal). A different result
  // here means that entries already on disk would fail their check.
  EXPECT_EQ(header.compute_checksum("dir/file.bin", "e1"), 0x592A5B1Au);
  const auto bytes = header.to_bytes();
  auto parsed = cache::CacheEntryHeader::from_bytes(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->block_start, 12582912u);
  EXPECT_EQ(parsed->expire_at, header.expire_at);
  EXPECT_EQ(message(cache::CacheEntryHeader::from_bytes({bytes.data(), 59}).error()),
            "invalid input");
}

TEST(BlockCache, PutThenGetHitsAndMissesAreCounted) {
  CacheFixture f;
  auto missing = f.get(1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "path not found");
  // Exactly one block, the largest size put accepts; the last line of this test shows one byte
  // more being refused.
  const std::string data(MiB, 'x');
  ASSERT_TRUE(f.put(1, data));
  auto hit = f.get(1);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->to_string() == data);
  EXPECT_EQ(f.cache->total_size(), static_cast<std::uint64_t>(MiB));
  EXPECT_EQ(f.results(), (std::vector<std::string>{"miss", "hit"}));
  // Private: the entry holds object data in the clear.
  struct stat info {};
  ASSERT_EQ(::stat(f.path(1).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(f.path(1)).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(f.cache->folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Block 1 must start at 1 × 1 MiB, so a start of 1 is rejected.
  EXPECT_EQ(message(f.runtime.block_on(f.cache->get(f.runtime, f.key, 1, 1)).error()),
            "invalid block start");
  EXPECT_EQ(message(f.put(2, std::string(MiB + 1, 'y')).error()), "invalid block content");
}

TEST(BlockCache, DamagedEntriesAreRefusedAndDeleted) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* error;
  };
  // Offsets count from the 8-byte length prefix. Header byte 3 belongs to the block index, so 1
  // becomes 2^32 + 1 and fails the field comparison, which precedes the checksum. Prefix byte 4
  // weighs 2^24, and 0x40 there makes 1 GiB. The data length starts at header byte 44 and is not
  // part of the checksummed text, so damage to it surfaces as a length mismatch.
  const std::vector<Case> cases{
      {"flipped data byte", [](std::string& file) { file[8 + 60 + 5] ^= 1; }, "checksum mismatch"},
      {"flipped header byte", [](std::string& file) { file[8 + 3] ^= 1; }, "field mismatch"},
      {"truncated", [](std::string& file) { file.resize(file.size() - 10); }, "data len mismatch"},
      {"header length 1 GiB", [](std::string& file) { file[4] = 0x40; }, "invalid input"},
      {"data length beyond a block", [](std::string& file) { file[8 + 44 + 3] = 0x7F; },
       "data len mismatch"},
  };
  for (const auto& c : cases) {
    CacheFixture f;
    ASSERT_TRUE(f.put(1, std::string(1000, 'd')));
    std::string file;
    {
      std::ifstream in(f.path(1), std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), {});
    }
    c.damage(file);
    // The stream is a temporary, destroyed at the end of the statement, so the damaged file is
    // flushed and closed before get reads it.
    std::ofstream(f.path(1), std::ios::binary | std::ios::trunc) << file;
    auto got = f.get(1);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(message(got.error()), c.error) << c.name;
    EXPECT_FALSE(fs::exists(f.path(1))) << c.name;
    EXPECT_EQ(f.cache->total_size(), 0u) << c.name;
    EXPECT_EQ(f.results().back(), "error") << c.name;
  }
}

TEST(BlockCache, EvictsTheLeastRecentlyUsedBeyondTheCapacity) {
  // With room for 1.5 MiB, the second put finds 1 MiB held and evicts nothing. The third finds 2
  // MiB, drops block 2 and then adds its own, so the total ends at 2 MiB: the limit applies to
  // what is held before the new block counts.
  CacheFixture f(MiB + MiB / 2);
  ASSERT_TRUE(f.put(1, std::string(MiB, 'a')));
  ASSERT_TRUE(f.put(2, std::string(MiB, 'b')));
  ASSERT_TRUE(f.get(1));  // 1 is now the most recent
  ASSERT_TRUE(f.put(3, std::string(MiB, 'c')));
  EXPECT_TRUE(f.get(1));
  EXPECT_FALSE(f.get(2));
  EXPECT_EQ(f.cache->total_size(), static_cast<std::uint64_t>(2 * MiB));
}

TEST(BlockCache, AWriteThatCannotCreateItsTemporaryFileEvictsNothing) {
  CacheFixture f(MiB / 2);
  ASSERT_TRUE(f.put(1, std::string(MiB, 'a')));
  // Declared outside the inner scope so that the descriptor limit is restored before the checks
  // below open files again.
  KivResult<std::optional<cache::CacheEntryHeader>> refused;
  {
    NoMoreFiles limit;
    refused = f.put(2, std::string(MiB, 'b'));
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "Too many open files (os error 24)");
  EXPECT_EQ(f.sink->named("kivclient.create.file.failed").size(), 1u);
  EXPECT_TRUE(fs::exists(f.path(1)));
  EXPECT_EQ(f.cache->total_size(), static_cast<std::uint64_t>(MiB));
  EXPECT_TRUE(f.get(1));
  EXPECT_TRUE(f.temp_files().empty());
}

TEST(BlockCache, AFailedEvictionRemovesTheTemporaryFileOrCountsAndLogsIt) {
  for (const bool temp_stays : {false, true}) {
    SCOPED_TRACE(temp_stays ? "temporary file stays" : "temporary file removed");
    CacheFixture f(MiB / 2);
    platform::log::ScopedCapture logs(platform::log::Level::Error);
    ASSERT_TRUE(f.put(1, std::string(MiB, 'a')));
    // Block 1 exceeds the 0.5 MiB capacity, so the next put has to evict it, and now cannot.
    make_undeletable(f.path(1));
    std::vector<fs::path> temps;
    f.reacting->on_counter = [&](std::string_view name) {
      // Acts on the first failure only. When the temporary file cannot be deleted either, the same
      // counter fires again and must not overwrite `temps`.
      if (name != "kivclient.delete.file.failed" || !temps.empty()) return;
      // The eviction has failed; the write's temporary file exists at this point.
      temps = f.temp_files();
      if (temp_stays)
        for (const auto& temp : temps) make_undeletable(temp);
    };
    auto refused = f.put(2, std::string(MiB, 'b'));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(message(refused.error()).starts_with("try to remove cache path failed: "));
    // Named by a random version-4 UUID.
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_TRUE(is_v4_uuid(temps[0].stem().string())) << temps[0];
    // An entry whose file could not be deleted stays in the total, and the refused block adds
    // nothing.
    EXPECT_EQ(f.cache->total_size(), static_cast<std::uint64_t>(MiB));
    const auto failed = f.sink->named("kivclient.delete.file.failed");
    // One count for the failed eviction, and a second when the temporary file stays too.
    EXPECT_EQ(failed.size(), temp_stays ? 2u : 1u);
    for (const auto& record : failed) EXPECT_EQ(record.label("bucket"), "b");
    EXPECT_EQ(fs::exists(temps[0]), temp_stays);
    EXPECT_EQ(logs.sink().contains(fmt::format(
                  "[cache] try to remove temp_path {} failed, bucket b, key dir/k, Is a directory",
                  temps[0].string())),
              temp_stays);
  }
}

}  // namespace
}  // namespace kivnativeclient_core
