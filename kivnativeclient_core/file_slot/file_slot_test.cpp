/*
 * Runs slots, their pool and the quota-aware local write against real files in a temporary folder.
 * The pool tests use tiny capacities so that one more slot forces an eviction, then check which
 * descriptors are open. The quota tests fill or release a limiter by hand and look at the write's
 * result and the bytes reserved. Coroutines are mostly driven to their end on the test's thread,
 * except in the quota wait test, where the write has to run beside the releases.
 */
#include "kivnativeclient_core/file_slot/file_slot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kivnativeclient_core/file_slot/write_at.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/testing/recording_metrics_sink.h"

namespace kivnativeclient_core::file_slot {
namespace {

namespace fs = std::filesystem;
namespace rws = random_write_stream;
using test_support::RecordingMetricsSink;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives each test its own runtime, folder and metrics sink. Pools are made inside the tests, since
// their capacity is what differs.
class FileSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = kiv_client::build_runtime(2);
    ASSERT_TRUE(runtime);
    runtime_ = *runtime;
    // The unique suffix keeps tests running at the same time out of each other's files.
    temp_ = fs::temp_directory_path() / ("file_slot_test_" + kiv_client::uuid_v7());
    fs::create_directories(temp_);
  }
  void TearDown() override { fs::remove_all(temp_); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test until the coroutine finishes, so locals passed by reference or as spans stay
    // valid throughout.
    return runtime_->block_on(std::move(task));
  }

  std::shared_ptr<FileSlot> create(const std::shared_ptr<FileSlotPool>& pool, std::string name) {
    auto made = run(FileSlot::create((temp_ / name).string(), pool));
    EXPECT_TRUE(made) << made.error().format_message();
    return made ? *made : nullptr;
  }

  // A write context over a write quota of `capacity` bytes.
  std::shared_ptr<rws::WriteContext> stream(std::uint64_t capacity, std::int64_t wait_secs) {
    auto wc = std::make_shared<rws::WriteContext>();
    wc->bucket = "bucket";
    wc->key.set("key");
    wc->handles.write_quota = QuotaLimiter::create(capacity);
    wc->handles.metrics = sink_;
    wc->quota_wait_secs = wait_secs;
    wc->recycle_trigger = std::make_shared<platform::async::Notify>();
    return wc;
  }

  std::shared_ptr<ClientRuntime> runtime_;
  fs::path temp_;
  std::shared_ptr<RecordingMetricsSink> sink_ = std::make_shared<RecordingMetricsSink>();
};

TEST_F(FileSlotTest, CreateTruncatesAnExistingFileAndMakesItPrivate) {
  const auto path = temp_ / "part.temp";
  // The file exists before the slot does, so its mode comes from this stream and 0600 can only be
  // the result of the fchmod.
  std::ofstream(path) << "old content";
  auto pool = FileSlotPool::create(4, runtime_);
  auto slot = create(pool, "part.temp");
  ASSERT_TRUE(slot);
  EXPECT_EQ(fs::file_size(path), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(FileSlotTest, CreateInAMissingFolderFailsWithTheSystemText) {
  auto pool = FileSlotPool::create(4, runtime_);
  auto made = run(FileSlot::create((temp_ / "missing" / "part.temp").string(), pool));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().client()->message, "No such file or directory (os error 2)");
  // The slot is made and registered only after a successful open, so a failure leaves nothing in
  // the pool.
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(FileSlotTest, ThePoolClosesTheLeastRecentlyUsedSlotAndItReopensOnUse) {
  auto pool = FileSlotPool::create(2, runtime_);
  auto first = create(pool, "1");
  auto second = create(pool, "2");
  EXPECT_TRUE(first->is_open());
  // The order was 2, 1; adding the third pushes out the first, which nobody is using.
  auto third = create(pool, "3");
  EXPECT_FALSE(first->is_open());
  EXPECT_TRUE(second->is_open());

  const auto data = bytes_of("abc");
  // The write reopens the first slot and registers it again. The order goes from 3, 2 to 1, 3, so
  // now the second is closed.
  auto written = run(first->write_at(data, 2, "bucket", "key", sink_));
  ASSERT_TRUE(written) << written.error().format_message();
  EXPECT_TRUE(first->is_open());
  EXPECT_FALSE(second->is_open());
  // Bytes 0 and 1 were never written and read back as zeros. The explicit length 5 is needed
  // because the text begins with NUL characters.
  EXPECT_EQ(file_text(temp_ / "1"), std::string("\0\0abc", 5));

  // Using a slot already in the pool closes nothing.
  ASSERT_TRUE(run(third->acquire_handle()));
  EXPECT_TRUE(first->is_open());
  EXPECT_TRUE(third->is_open());
  EXPECT_EQ(pool->size(), 2u);
}

TEST_F(FileSlotTest, ASlotInUseIsNotClosedByEviction) {
  auto pool = FileSlotPool::create(1, runtime_);
  auto first = create(pool, "1");
  // Holding the handle brings its use count to 2, which is what makes the slot count as in use.
  auto held = run(first->acquire_handle());
  ASSERT_TRUE(held);
  auto second = create(pool, "2");
  // The first slot has left the pool but its descriptor is still open, because eviction skips a
  // handle in use.
  EXPECT_TRUE(first->is_open());
  held->reset();
  // Eviction does not try again by itself; once the held reference is gone, an explicit call
  // closes the slot.
  EXPECT_TRUE(first->close_if_idle());
  EXPECT_FALSE(first->is_open());
}

TEST_F(FileSlotTest, AnUnlimitedPoolNeverCloses) {
  auto pool = FileSlotPool::create(0, runtime_);
  std::vector<std::shared_ptr<FileSlot>> slots;
  for (int i = 0; i < 5; ++i) slots.push_back(create(pool, std::to_string(i)));
  for (auto& slot : slots) EXPECT_TRUE(slot->is_open());
  slots.clear();
  // Destroying the slots is enough to empty the pool, since each destructor unregisters its own
  // id.
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(FileSlotTest, ALongWriteLandsWholeAcrossChunks) {
  auto pool = FileSlotPool::create(4, runtime_);
  auto slot = create(pool, "big");
  // 614400 bytes need three chunks, the last one partial, so this covers both chunk borders and
  // the short tail.
  std::vector<std::uint8_t> data(600 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(run(slot->write_at(data, 100, "bucket", "key", sink_)));
  const auto text = file_text(temp_ / "big");
  // Starting at 100 makes the file 100 bytes longer than the data and shows that the offset is
  // added in every chunk.
  ASSERT_EQ(text.size(), data.size() + 100);
  EXPECT_EQ(0, std::memcmp(text.data() + 100, data.data(), data.size()));
}

TEST_F(FileSlotTest, WriteFailuresAreCountedExceptANegativeOffset) {
  auto pool = FileSlotPool::create(1, runtime_);
  auto slot = create(pool, "gone");
  auto other = create(pool, "other");  // closes "gone"
  ASSERT_FALSE(slot->is_open());
  // The reopen does not create files, so deleting this one makes the slot's next use fail.
  fs::remove(temp_ / "gone");

  const auto data = bytes_of("x");
  auto negative = run(slot->write_at(data, -1, "bucket", "key", sink_));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().client()->message, "invalid negative local write offset -1");
  // A negative offset is refused before the write starts and so is not counted as a file failure.
  EXPECT_EQ(sink_->counter_total("kivclient.write.file.failed"), 0);

  auto reopened = run(slot->write_at(data, 0, "bucket", "key", sink_));
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().client()->message, "No such file or directory (os error 2)");
  EXPECT_EQ(sink_->counter_total("kivclient.write.file.failed"), 1);

  // One byte at the highest offset would wrap. The positional function is called directly because
  // the slot's own write takes a signed offset and could not express this one.
  auto overflow = run(positional::write_at(other, data, UINT64_MAX));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().client()->message, "positional write offset overflow");
}

TEST(UncoveredBytes, CountsTheBytesNoRangeHolds) {
  rws::CoveredRanges covered;
  // Ranges are given as start and end, with the end excluded: 20 to 50 covers 30 bytes and 70 to
  // 80 covers 10.
  covered.insert(20, 50);
  covered.insert(70, 80);
  struct Case {
    std::int64_t offset, length, missing;
  } cases[] = {{0, 100, 60}, {20, 30, 0}, {10, 20, 10}, {45, 30, 20}, {0, 0, 0}, {90, 10, 10}};
  for (const auto& c : cases)
    EXPECT_EQ(uncovered_bytes(covered, c.offset, c.length), c.missing)
        << c.offset << "+" << c.length;
}

TEST_F(FileSlotTest, AFileWriteReservesOnlyTheUncoveredBytes) {
  auto pool = FileSlotPool::create(4, runtime_);
  auto wc = stream(1000, 0);
  rws::PartInnerData storage = rws::FileData{(temp_ / "p").string(), create(pool, "p"), {}, 0};
  auto& file = std::get<rws::FileData>(storage);
  // Marks 30 bytes as already written without reserving quota for them, so the 100-byte write
  // below needs only 70.
  file.written.insert(20, 50);
  const std::vector<std::uint8_t> data(100, 'a');
  auto first = run(write_at(storage, *wc, data, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, LocalWrite::Written);
  EXPECT_EQ(file.reserved, 70);
  EXPECT_EQ(wc->handles.write_quota->used(), 70u);
  // The same write again finds all its bytes covered: the reservation stays at 70, and the written
  // ranges have merged into one.
  ASSERT_TRUE(run(write_at(storage, *wc, data, 0)));
  EXPECT_EQ(file.reserved, 70);
  EXPECT_EQ(file.written.ranges().size(), 1u);
}

TEST_F(FileSlotTest, AFullQuotaGivesWayAtOnceForABusyStreamOrNoWaitTime) {
  auto pool = FileSlotPool::create(4, runtime_);
  // Each round isolates one reason for not waiting: a busy stream that would have 5 seconds to
  // wait, then an idle one with no wait time.
  for (const bool busy : {true, false}) {
    auto wc = stream(10, busy ? 5 : 0);
    wc->busy.store(busy);
    // Uses up the whole quota, so even four bytes cannot be granted.
    ASSERT_TRUE(wc->handles.write_quota->try_acquire(10));
    // Registered before the write, so that a notification sent while it runs is not missed.
    auto notified = wc->recycle_trigger->registration();
    rws::PartInnerData storage = rws::FileData{(temp_ / "q").string(), create(pool, "q"), {}, 0};
    const std::vector<std::uint8_t> data(4, 'a');
    auto result = run(write_at(storage, *wc, data, 0));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, LocalWrite::NotWritten);
    // A refused write must leave no reservation behind, or the part would account for quota it
    // never got.
    EXPECT_EQ(std::get<rws::FileData>(storage).reserved, 0);
    EXPECT_TRUE(notified.is_notified()) << "the recycle is asked to give quota back";
  }
}

TEST_F(FileSlotTest, TheQuotaWaitGrantsAsSoonAsBytesAreReleased) {
  auto pool = FileSlotPool::create(4, runtime_);
  // A long wait limit: the write must finish by the release, not by time.
  auto wc = stream(10, 3600);
  auto& quota = *wc->handles.write_quota;
  ASSERT_TRUE(quota.try_acquire(10));
  rws::PartInnerData storage = rws::FileData{(temp_ / "w").string(), create(pool, "w"), {}, 0};
  const std::vector<std::uint8_t> data(4, 'a');
  // Spawned rather than run, because this thread has to release the quota while the write waits.
  // The storage, context and data stay in scope until the join below.
  auto handle = runtime_->spawn(write_at(storage, *wc, data, 0));
  // Releases until the waiter took its bytes; each release wakes it.
  while (quota.used() != 4) {
    // Releases only while the full 10 bytes are in use. Usage then goes from 10 to 0 and on to 4
    // once the write has its bytes; a second release at 0 would give back more than was taken.
    if (quota.used() == 10) quota.release(10);
    std::this_thread::yield();
  }
  auto result = runtime_->block_on(handle.join());
  // Two layers are checked before the value is read: that the task completed, and that the write
  // returned no error.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, LocalWrite::Written);
}

TEST(MemoryWrite, GrowsWithZerosUpToTheEnd) {
  rws::PartInnerData storage = rws::MemoryData{};
  // A reference into the storage, so the growth made by the write is visible through it
  // afterwards.
  auto& data = std::get<rws::MemoryData>(storage).buffer.data();
  data.assign(10, 'x');
  rws::WriteContext wc;
  auto runtime = kiv_client::build_runtime(1);
  ASSERT_TRUE(runtime);
  const auto bytes = bytes_of("hello");
  // Writing 5 bytes at 20 into a 10-byte buffer leaves a gap from 10 to 20, which must be filled
  // with zeros, for 25 bytes in all.
  auto result = (*runtime)->block_on(write_at(storage, wc, bytes, 20));
  ASSERT_TRUE(result);
  EXPECT_EQ(std::string(data.begin(), data.end()),
            std::string(10, 'x') + std::string(10, '\0') + "hello");
}

}  // namespace
}  // namespace kivnativeclient_core::file_slot
