/*
 * Exercises the pool against a real QuotaLimiter, checking two balances side by side: how many
 * idle buffers the pool keeps and how many bytes the quota counts as used. The first tests only
 * take and release uncharged buffers, while the fixture tests allocate charged ones from a pool
 * whose two buffers exactly fill its quota. Coroutines are driven by a TestLoop, either run to
 * their result or spawned and polled when the test has to see them still waiting.
 */
#include "kivnativeclient_core/common/buffer_pool.h"

#include "kivnativeclient_core/common/test_loop.h"

#include <gtest/gtest.h>

namespace kivnativeclient_core {
namespace {

using test_support::TestLoop;

constexpr std::int64_t kMiB = 1024 * 1024;

// The count is total / size with the corrected size: -1 becomes 4 MiB, so 12 MiB gives 3. Half a
// MiB over 1 MiB divides to 0, which falls back to 5.
TEST(BufferPoolTest, SizesAndCountsFollowTheSettings) {
  const struct {
    std::int64_t buffer_size;
    std::int64_t total;
    std::int64_t size;
    std::int64_t count;
  } cases[] = {
      {0, 0, 4 * kMiB, 5},
      {-1, 12 * kMiB, 4 * kMiB, 3},
      {kMiB, 3 * kMiB, kMiB, 3},
      {kMiB, kMiB / 2, kMiB, 5},
  };
  for (const auto& c : cases) {
    BufferPool pool(c.buffer_size, c.total, QuotaLimiter::create(0));
    EXPECT_EQ(pool.buffer_size(), c.size);
    EXPECT_EQ(pool.count(), c.count);
    EXPECT_EQ(pool.pooled(), static_cast<std::size_t>(c.count));
  }
}

TEST(BufferPoolTest, OnDemandStorageIsMadeOnlyAsBuffersAreTaken) {
  BufferPool pool(kMiB, 3 * kMiB, QuotaLimiter::create(0), BufferPool::Storage::OnDemand);
  EXPECT_EQ(pool.count(), 3);
  EXPECT_EQ(pool.pooled(), 0u);
  PooledBuffer buffer = pool.take();
  EXPECT_EQ(buffer.capacity(), static_cast<std::size_t>(kMiB));
  // The storage is kept because its capacity is still the pool's size and 0 idle buffers is below
  // the count of 3.
  pool.release(std::move(buffer));
  EXPECT_EQ(pool.pooled(), 1u);
}

TEST(BufferPoolTest, TakenBuffersAreEmptyWithThePoolCapacity) {
  BufferPool pool(1024, 2048, QuotaLimiter::create(0));
  PooledBuffer first = pool.take();
  PooledBuffer second = pool.take();
  EXPECT_EQ(pool.pooled(), 0u);
  // Handed out empty, with room for the pool's size that growing into needs
  // no new storage.
  for (PooledBuffer* b : {&first, &second}) {
    EXPECT_EQ(b->size(), 0u);
    EXPECT_EQ(b->capacity(), 1024u);
    EXPECT_EQ(b->charged(), 0u);
    const std::uint8_t* storage = b->data().data();
    b->data().resize(1024);
    EXPECT_EQ(b->data().data(), storage);
  }
  PooledBuffer fresh = pool.take();  // the pool is empty: a new buffer
  EXPECT_EQ(fresh.size(), 0u);
  EXPECT_EQ(fresh.capacity(), 1024u);
  EXPECT_EQ(pool.pooled(), 0u);
}

// The pool starts with 8 MiB / 4 MiB = 2 idle buffers, and two charged buffers use up the whole
// quota. quota_ must stay declared before pool_, whose initializer reads it.
class ChargedPoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<QuotaLimiter> quota_ = QuotaLimiter::create(8 * kMiB);
  BufferPool pool_{4 * kMiB, 8 * kMiB, quota_};
  TestLoop loop_;
};

TEST_F(ChargedPoolTest, ThirdAllocationWaitsForARelease) {
  auto first = loop_.run(pool_.allocate());
  auto second = loop_.run(pool_.allocate());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->charged(), static_cast<std::uint64_t>(4 * kMiB));
  EXPECT_EQ(quota_->used(), static_cast<std::uint64_t>(8 * kMiB));

  // Spawned rather than run, since this allocation cannot finish until a buffer is given back.
  auto third = loop_.spawn(pool_.allocate());
  loop_.poll();
  EXPECT_FALSE(third->done());

  pool_.release(std::move(*first));
  loop_.poll();
  ASSERT_TRUE(third->done());
  ASSERT_TRUE(third->value->has_value());
  // Still 8 MiB: the 4 MiB given back by the first buffer were charged again for the third.
  EXPECT_EQ(quota_->used(), static_cast<std::uint64_t>(8 * kMiB));
}

TEST_F(ChargedPoolTest, DroppedBufferGivesItsQuotaBack) {
  {
    auto buffer = loop_.run(pool_.allocate());
    ASSERT_TRUE(buffer);
    EXPECT_EQ(quota_->used(), static_cast<std::uint64_t>(4 * kMiB));
  }
  EXPECT_EQ(quota_->used(), 0u);
  EXPECT_EQ(pool_.pooled(), 1u);  // the storage is freed, not pooled
}

TEST_F(ChargedPoolTest, ReleaseGivesBackExactlyWhatWasCharged) {
  auto charged = loop_.run(pool_.allocate());
  // Taking and releasing leaves the idle count at 1, the buffer that the charged allocation did
  // not use.
  ASSERT_TRUE(charged);
  // A buffer taken without quota gives nothing back, even while others hold some.
  pool_.release(pool_.take());
  EXPECT_EQ(quota_->used(), static_cast<std::uint64_t>(4 * kMiB));

  // A charged buffer that grew past the pool size is freed, and its charge
  // still goes back.
  charged->data().resize(5 * kMiB);
  pool_.release(std::move(*charged));
  EXPECT_EQ(quota_->used(), 0u);
  EXPECT_EQ(pool_.pooled(), 1u);  // the taken buffer went back
}

TEST_F(ChargedPoolTest, ReleaseIntoAFullPoolFreesTheBufferButReturnsTheQuota) {
  PooledBuffer extra = pool_.take();  // pool: 1 of 2
  auto a = loop_.run(pool_.allocate());
  auto b = loop_.run(pool_.allocate());  // new buffer: the pool is empty
  ASSERT_TRUE(a && b);
  pool_.release(std::move(extra));
  pool_.release(std::move(*a));
  EXPECT_EQ(pool_.pooled(), 2u);
  // Both slots are already filled by extra and a, so this third buffer finds no room and only its
  // charge survives the release.
  pool_.release_blocking(std::move(*b));
  EXPECT_EQ(pool_.pooled(), 2u);
  EXPECT_EQ(quota_->used(), 0u);
}

// The half is inclusive: the first buffer brings usage to 4 of 8 MiB and is granted, while a
// second would bring it to 8 MiB and is refused although the quota itself has room.
TEST_F(ChargedPoolTest, TryAllocateMustFitUnderHalfTheQuota) {
  auto first = pool_.try_allocate();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->charged(), static_cast<std::uint64_t>(4 * kMiB));
  EXPECT_FALSE(pool_.try_allocate());
  EXPECT_EQ(quota_->used(), static_cast<std::uint64_t>(4 * kMiB));
}

TEST_F(ChargedPoolTest, AbortedOrImpossibleAllocationGivesNoBuffer) {
  auto cancel = std::make_shared<platform::async::Notify>();
  auto a = loop_.run(pool_.allocate());
  auto b = loop_.run(pool_.allocate());
  // With a and b holding all 8 MiB this request would have to wait. The Notify is never signalled
  // here; the predicate returning true is what ends the wait.
  EXPECT_FALSE(loop_.run(pool_.allocate(QuotaCancel{{cancel}, [] { return true; }})));

  // A 16 MiB buffer exceeds the 8 MiB quota even when nothing is in use, so waiting could never
  // help and the result is none at once.
  BufferPool oversized(16 * kMiB, 16 * kMiB, quota_);
  EXPECT_FALSE(loop_.run(oversized.allocate()));
  EXPECT_EQ(quota_->used(), static_cast<std::uint64_t>(8 * kMiB));
}

TEST_F(ChargedPoolTest, ChunkQuotaIsChargedAndReleasedThroughThePool) {
  EXPECT_EQ(
      loop_.run(pool_.acquire_quota(kMiB, std::make_shared<std::atomic<bool>>(true), std::nullopt)),
      AcquireOutcome::Acquired);
  EXPECT_EQ(quota_->used(), static_cast<std::uint64_t>(kMiB));
  // No PooledBuffer carries this charge, so nothing returns it on destruction; the caller has to
  // give back the same amount itself.
  pool_.release_quota(kMiB);
  EXPECT_EQ(quota_->used(), 0u);
}

TEST_F(ChargedPoolTest, CopiesShareBuffersAndQuota) {
  BufferPool copy = pool_;
  auto buffer = loop_.run(copy.allocate());
  ASSERT_TRUE(buffer);
  EXPECT_EQ(pool_.pooled(), 1u);
  EXPECT_EQ(pool_.quota()->used(), static_cast<std::uint64_t>(4 * kMiB));
  pool_.release(std::move(*buffer));
  EXPECT_EQ(copy.pooled(), 2u);
}

}  // namespace
}  // namespace kivnativeclient_core
