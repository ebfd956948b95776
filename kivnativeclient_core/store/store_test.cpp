/*
 * Runs a Store against a real runtime, a real temporary folder and real quotas, and checks what is
 * left after each way a part can end. The fixture keeps one quota for pool buffers and another for
 * staged files, so the two counters tell where a part's bytes are held at any moment. Most tests
 * push, take and release in turn on the test thread; those about waiting spawn one side as a task
 * and let the other side act once the first is seen to wait.
 */
#include "kivnativeclient_core/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/testing/recording_metrics_sink.h"
#include "platform/async/notify.h"
#include "platform/crc/crc64.h"

namespace kivnativeclient_core::store {
namespace {

namespace fs = std::filesystem;
using test_support::RecordingMetricsSink;

// Sizes below are multiples of this, so quota use can be read as a number of buffers.
constexpr std::int64_t kBuffer = 1024;

// Waits for the whole quota, then tells whether `file` still exists.
boost::asio::awaitable<bool> file_left_once_quota_is_free(std::shared_ptr<QuotaLimiter> quota,
                                                          fs::path file) {
  // The full capacity can only be had once nobody else holds any of it, so the check below runs
  // after the staged file's permit has come back.
  co_await quota->acquire(quota->capacity());
  const bool still_there = fs::exists(file);
  quota->release(quota->capacity());
  co_return still_there;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = kiv_client::build_runtime(2);
    ASSERT_TRUE(runtime);
    runtime_ = *runtime;
    // Only the name is chosen here. The folder appears when a store is created with it, and the
    // fresh id keeps concurrent runs apart.
    temp_ = fs::temp_directory_path() / ("store_test_" + kiv_client::uuid_v7());
  }
  // Removing a path that does not exist is no error, so tests that stay in memory need no special
  // case.
  void TearDown() override { fs::remove_all(temp_); }

  // Blocks the test thread until the task ends. A task that waits for something the test does
  // later must be spawned instead, or the test hangs.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  std::shared_ptr<Store> make_store(bool with_folder, std::int64_t part_size,
                                    std::int64_t first_number = 1, std::int64_t first_offset = 0) {
    auto made =
        run(Store::create(runtime_, with_folder ? std::optional(temp_.string()) : std::nullopt,
                          write_quota_, sink_, part_size, first_number, first_offset));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(made) << made.error().format_message();
    return made ? *made : nullptr;
  }

  // A data part holding `text`, filled in pool buffers of kBuffer bytes.
  WritePart data_part(const std::string& text) { return data_part(text, pool_); }
  // Cuts the text into buffers as a writer would: 2051 bytes become pieces of 1024, 1024 and 3.
  // The last piece still occupies a whole buffer, which is why quota checks on buffers count 1024
  // for it. An empty text gets no buffer at all.
  WritePart data_part(const std::string& text, const std::shared_ptr<BufferPool>& pool) {
    WritePart part;
    part.upload_part_context.emplace(UploadPartContext{PartBuffers(pool), 0, 0});
    auto& context = *part.upload_part_context;
    for (std::size_t at = 0; at < text.size(); at += kBuffer) {
      auto buffer = pool->try_allocate();
      EXPECT_TRUE(buffer);
      const auto piece = std::string_view(text).substr(at, kBuffer);
      buffer->data().assign(piece.begin(), piece.end());
      context.buffers.buffers().push_back(std::move(*buffer));
    }
    // The size counts bytes of text, not the buffer space taken.
    context.size = static_cast<std::int64_t>(text.size());
    context.crc64 = platform::crc::crc64(text);
    return part;
  }

  bool push(Store& store, WritePart part, QuotaCancel cancel = {}) {
    return run(store.push_part(std::move(part), "bucket", "key", std::move(cancel)));
  }

  std::vector<fs::path> staged_files() const {
    std::vector<fs::path> files;
    // Iterating a missing folder would throw, and a store without a folder never creates one.
    if (!fs::exists(temp_)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(temp_))
      if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
  }

  std::shared_ptr<ClientRuntime> runtime_;
  fs::path temp_;
  // Must stay above the pool, whose initializer uses it: members are initialized in declaration
  // order.
  std::shared_ptr<QuotaLimiter> buffer_quota_ = QuotaLimiter::create(64 * kBuffer);
  std::shared_ptr<BufferPool> pool_ =
      std::make_shared<BufferPool>(kBuffer, 8 * kBuffer, buffer_quota_);
  std::shared_ptr<QuotaLimiter> write_quota_ = QuotaLimiter::create(16 * kBuffer);
  std::shared_ptr<RecordingMetricsSink> sink_ = std::make_shared<RecordingMetricsSink>();
};

// The division rounds up: 104857600 / 8388608 is 12.5 and gives 13, and a part size of 3 gives
// 34952534. Parts larger than the whole allowance still get one slot.
TEST(StoreCapacityTest, MemoryQueuesHoldAHundredMebibytesOfParts) {
  const struct {
    std::int64_t part_size;
    std::size_t capacity;
  } cases[] = {{8388608, 13}, {104857600, 1}, {5368709120, 1}, {1048576, 100}, {3, 34952534}};
  for (const auto& c : cases) EXPECT_EQ(memory_capacity(c.part_size), c.capacity) << c.part_size;
}

TEST_F(StoreTest, MemoryPartsAreNumberedAndPlacedInPushOrder) {
  auto store = make_store(false, 3 * kBuffer, 1, 0);
  EXPECT_EQ(store->capacity(), memory_capacity(3 * kBuffer));
  ASSERT_TRUE(push(*store, data_part(std::string(3 * kBuffer, 'a'))));
  WritePart empty_context;  // neither copy nor data: refused, numbering unchanged
  EXPECT_FALSE(push(*store, std::move(empty_context)));
  ASSERT_TRUE(push(*store, data_part("tail")));
  // The second call shows that closing twice is harmless and that both queued parts can still be
  // taken.
  store->close();
  store->close();

  auto first = run(store->next_staged_part());
  auto second = run(store->next_staged_part());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->part_number(), 1);
  EXPECT_EQ(first->offset(), 0);
  EXPECT_EQ(first->end(), 3 * kBuffer);
  // The refused part used up neither a number nor a range, so this one is number 2 and starts at
  // 3072.
  EXPECT_EQ(second->part_number(), 2);
  EXPECT_EQ(second->offset(), 3 * kBuffer);
  EXPECT_EQ(second->crc64(), platform::crc::crc64("tail"));
  EXPECT_TRUE(std::holds_alternative<UploadPartContext>(*second->data()));
  // Closed and drained, the store answers with none instead of waiting.
  EXPECT_FALSE(run(store->next_staged_part()));
  // Three buffers for the first part and a whole one for the four bytes of "tail".
  EXPECT_EQ(buffer_quota_->used(), 4u * kBuffer);
  run(first->release(*runtime_));
  second.reset();  // dropping gives the buffers back too
  EXPECT_EQ(buffer_quota_->used(), 0u);
  EXPECT_TRUE(staged_files().empty());
}

TEST_F(StoreTest, FilePartsArePrivateExactAndRemovedOnRelease) {
  // Starting at part 3 and offset 16777216, as a stream that continues an object would, makes both
  // values visible in the file name checked below.
  auto store = make_store(true, 4 * kBuffer, 3, 16777216);
  EXPECT_EQ(store->capacity(), Store::kFileCapacity);
  ASSERT_TRUE(fs::is_directory(temp_ / "write_stream"));
  // The mask leaves out the set-id and sticky bits, so only the access rights are compared.
  EXPECT_EQ(fs::status(temp_ / "write_stream").permissions() & fs::perms::all,
            fs::perms::owner_all);
  const std::string text = std::string(2 * kBuffer, 'x') + "end";
  ASSERT_TRUE(push(*store, data_part(text)));
  EXPECT_EQ(buffer_quota_->used(), 0u);  // buffers went back once written
  // The file is charged its exact 2051 bytes, not the 3072 of the buffers it came from.
  EXPECT_EQ(write_quota_->used(), text.size());

  auto part = run(store->next_staged_part());
  ASSERT_TRUE(part);
  auto* file = std::get_if<StagedFile>(&*part->data());
  ASSERT_NE(file, nullptr);
  const fs::path path = file->path;
  EXPECT_TRUE(path.filename().string().starts_with("3_16777216_"));
  EXPECT_TRUE(path.filename().string().ends_with(".temp"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), text);

  run(part->release(*runtime_));
  // The repeated release must not give the quota back twice.
  run(part->release(*runtime_));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(write_quota_->used(), 0u);
}

// Buffers charged to the write quota hand their charge to the file: a full
// quota does not make the part wait for itself, and the file keeps exactly
// its size.
TEST_F(StoreTest, FilePartsTakeOverTheWriteQuotaOfTheirBuffers) {
  auto store = make_store(true, 4 * kBuffer);
  auto pool = std::make_shared<BufferPool>(kBuffer, 16 * kBuffer, write_quota_,
                                           BufferPool::Storage::OnDemand);
  const std::string text = std::string(2 * kBuffer, 'y') + "tail";
  WritePart part = data_part(text, pool);
  EXPECT_EQ(write_quota_->used(), 3u * kBuffer);
  // 16384 - 3072 leaves 13312. Taking it below fills the quota, so a push that asked for fresh
  // quota while its buffers kept theirs would never finish.
  const std::uint64_t rest = write_quota_->capacity() - write_quota_->used();
  ASSERT_TRUE(write_quota_->try_acquire(rest));
  ASSERT_TRUE(push(*store, std::move(part)));
  // 13312 held by the test plus 2052 for the file: the 1020 bytes of unused buffer space are free
  // again.
  EXPECT_EQ(write_quota_->used(), rest + text.size());
  EXPECT_EQ(pool->pooled(), 3u);  // the storage stays for reuse, charged nothing
  auto staged = run(store->next_staged_part());
  ASSERT_TRUE(staged);
  run(staged->release(*runtime_));
  EXPECT_EQ(write_quota_->used(), rest);
  // This is the test's own share, taken by hand, so no part gives it back.
  write_quota_->release(rest);
}

// Whoever waits for the write quota a staged file gives back finds the file
// gone: the quota bounds the bytes on disk at every moment.
TEST_F(StoreTest, AReleasedFileIsGoneBeforeItsQuotaIsFree) {
  auto store = make_store(true, 4 * kBuffer);
  ASSERT_TRUE(push(*store, data_part(std::string(3 * kBuffer, 'q'))));
  auto part = run(store->next_staged_part());
  ASSERT_TRUE(part);
  const fs::path path = std::get<StagedFile>(*part->data()).path;
  // Spawned so that it waits beside the test. The loop below holds the release back until the
  // waiter is queued; otherwise the wait might never overlap it.
  auto waiter = runtime_->spawn(file_left_once_quota_is_free(write_quota_, path));
  while (write_quota_->waiting() == 0) std::this_thread::yield();
  run(part->release(*runtime_));
  auto still_there = waiter.join_blocking();
  // The first check says that the task ran to its end, the second looks at its answer.
  ASSERT_TRUE(still_there);
  EXPECT_FALSE(*still_there);
}

TEST_F(StoreTest, DroppedUnreleasedFilePartsLeaveNothing) {
  auto store = make_store(true, 4 * kBuffer);
  ASSERT_TRUE(push(*store, data_part("abc")));
  ASSERT_TRUE(push(*store, data_part("def")));
  EXPECT_EQ(staged_files().size(), 2u);
  // Drops the last reference, so the queued parts are destroyed with the store and each removes
  // its own file.
  store.reset();  // both parts still queued
  EXPECT_TRUE(staged_files().empty());
  EXPECT_EQ(write_quota_->used(), 0u);
}

// Every object folder under "write_stream/{h[0..2]}", i.e. below the first level.
std::vector<fs::path> object_folders(const fs::path& temp) {
  std::vector<fs::path> folders;
  const fs::path root = temp / "write_stream";
  if (!fs::exists(root)) return folders;
  for (const auto& first : fs::directory_iterator(root)) {
    if (!first.is_directory()) continue;
    // Takes entries of every kind, so a stray file at this level also fails the comparisons with
    // an empty list.
    for (const auto& entry : fs::directory_iterator(first.path())) folders.push_back(entry.path());
  }
  return folders;
}

// Takes shared pointers by value, so the coroutine keeps the store and runtime alive while it
// runs. The loop ends only after the store is closed and drained.
boost::asio::awaitable<std::size_t> release_every_part(std::shared_ptr<Store> store,
                                                       std::shared_ptr<ClientRuntime> runtime) {
  std::size_t released = 0;
  while (auto part = co_await store->next_staged_part()) {
    co_await part->release(*runtime);
    ++released;
  }
  co_return released;
}

// However a stream's parts end (released after upload, taken and dropped, or
// dropped while still queued), the object's folder goes with its last file.
TEST_F(StoreTest, ClosedStreamsOfDistinctKeysLeaveNoObjectFolder) {
  for (int i = 0; i < 300; ++i) {
    auto store = make_store(true, 4 * kBuffer);
    const std::string key = "key-" + std::to_string(i);
    ASSERT_TRUE(run(store->push_part(data_part("abc"), "bucket", key, {})));
    ASSERT_TRUE(run(store->push_part(data_part("def"), "bucket", key, {})));
    store->close();
    if (i % 3 == 2) continue;  // both parts dropped with the store, still queued
    auto first = run(store->next_staged_part());
    ASSERT_TRUE(first);
    run(first->release(*runtime_));
    auto second = run(store->next_staged_part());
    ASSERT_TRUE(second);
    // With i % 3 == 0 both parts are released. With 1 the second is dropped unreleased at the end
    // of this pass.
    if (i % 3 == 0) run(second->release(*runtime_));
  }
  EXPECT_TRUE(staged_files().empty());
  EXPECT_EQ(object_folders(temp_), std::vector<fs::path>{});
  EXPECT_EQ(write_quota_->used(), 0u);
}

TEST_F(StoreTest, AnObjectFolderStaysWhileAnotherStreamOfTheObjectHoldsAFile) {
  // Both stores push under the same bucket and key, so their files share one object folder.
  auto one = make_store(true, 4 * kBuffer);
  auto other = make_store(true, 4 * kBuffer);
  ASSERT_TRUE(push(*one, data_part("abc")));
  ASSERT_TRUE(push(*other, data_part("def")));
  auto first = run(one->next_staged_part());
  auto second = run(other->next_staged_part());
  ASSERT_TRUE(first && second);
  // Read before the release, which empties the part's data.
  const fs::path folder = fs::path(std::get<StagedFile>(*first->data()).path).parent_path();
  run(first->release(*runtime_));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(staged_files().size(), 1u);
  run(second->release(*runtime_));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_directory(folder.parent_path()));  // the first level may stay
}

// The folder comes and goes while one stream's parts are staged and released
// side by side: a part whose folder vanished under it still lands.
TEST_F(StoreTest, PartsStagedWhileEarlierOnesAreReleasedAllLand) {
  constexpr std::size_t kParts = 300;
  auto store = make_store(true, 4 * kBuffer);
  auto consumer = runtime_->spawn(release_every_part(store, runtime_));
  // 300 parts of 3 bytes fit both the queue of 10000 and the quota of 16384, so no push has to
  // wait for the consumer.
  for (std::size_t i = 0; i < kParts; ++i) ASSERT_TRUE(push(*store, data_part("abc"))) << i;
  // Must come before the join, as the consumer would otherwise wait for another part forever.
  store->close();
  const auto released = consumer.join_blocking();
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, kParts);
  EXPECT_EQ(object_folders(temp_), std::vector<fs::path>{});
}

TEST_F(StoreTest, CopyPartsTouchNeitherQuotaNorDisk) {
  auto store = make_store(true, 4 * kBuffer);
  WritePart copy;
  // Both ends are inclusive, so 0 to 8388607 is 8388608 bytes, far more than the store's part size
  // of 4096.
  copy.copy = CopySource{"bucket", "key", "etag", 0, 8388607};
  ASSERT_TRUE(push(*store, std::move(copy)));
  auto part = run(store->next_staged_part());
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), 8388608);
  EXPECT_TRUE(std::holds_alternative<CopySource>(*part->data()));
  EXPECT_EQ(write_quota_->used(), 0u);
  EXPECT_TRUE(staged_files().empty());
}

TEST_F(StoreTest, PushAfterCloseGivesTheBuffersBack) {
  auto store = make_store(false, 4 * kBuffer);
  store->close();
  EXPECT_FALSE(push(*store, data_part("abc")));
  EXPECT_EQ(buffer_quota_->used(), 0u);
  // A push after close uses up no part number.
  EXPECT_EQ(store->next_part_number(), 1);
}

TEST_F(StoreTest, AnAbortEndsTheWaitForWriteQuota) {
  auto store = make_store(true, 4 * kBuffer);
  // With nothing left, the push below has to wait for quota.
  ASSERT_TRUE(write_quota_->try_acquire(write_quota_->capacity()));
  auto cancel = std::make_shared<platform::async::Notify>();
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto pushed = runtime_->spawn(
      store->push_part(data_part("abc"), "bucket", "key",
                       QuotaCancel{{cancel}, [aborted] { return aborted->load(); }}));
  while (write_quota_->waiting() == 0) std::this_thread::yield();
  // Set before the wake-up, so that a waiter checking the condition when woken finds it true.
  aborted->store(true);
  cancel->notify_waiters();
  auto result = pushed.join_blocking();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_TRUE(staged_files().empty());
  EXPECT_EQ(buffer_quota_->used(), 0u);
  // Only the test's own share is still held: the aborted wait took nothing.
  EXPECT_EQ(write_quota_->used(), write_quota_->capacity());
}

TEST_F(StoreTest, AFolderThatCannotBeMadeFailsTheStore) {
  fs::create_directories(temp_);
  // A regular file stands where the folder should be, so creating "write_stream" beneath it fails
  // with the system error expected below.
  std::ofstream(temp_ / "file") << "x";
  auto made = run(Store::create(runtime_, (temp_ / "file").string(), write_quota_, sink_, 1, 1, 0));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().format_message(), "message: Not a directory (os error 20)");
}

}  // namespace
}  // namespace kivnativeclient_core::store
