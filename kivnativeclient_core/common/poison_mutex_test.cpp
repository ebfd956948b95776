/*
 * Checks that poisoning depends on an exception starting while the guard is held, not merely on
 * one being in flight.
 */
#include "kivnativeclient_core/common/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kivnativeclient_core::common {
namespace {

TEST(PoisonMutexTest, UnwindingThroughAGuardPoisonsEveryLaterLock) {
  PoisonMutex mutex;
  { ASSERT_TRUE(mutex.lock()); }
  EXPECT_FALSE(mutex.is_poisoned());
  try {
    auto guard = mutex.lock();
    // The guard lives in the try block, so the throw below destroys it during unwinding.
    ASSERT_TRUE(guard);
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock());
  EXPECT_FALSE(mutex.lock());
}

TEST(PoisonMutexTest, ExceptionAlreadyInFlightWhenLockingDoesNotPoison) {
  PoisonMutex mutex;
  struct LocksInDestructor {
    PoisonMutex* m;
    // The guard is taken and dropped with std::uncaught_exceptions() at 1 both times; the count
    // has not risen, so nothing is marked.
    ~LocksInDestructor() { (void)m->lock(); }
  };
  try {
    LocksInDestructor locker{&mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
}

}  // namespace
}  // namespace kivnativeclient_core::common
