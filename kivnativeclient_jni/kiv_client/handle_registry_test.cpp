/*
 * Checks how a handle registry numbers, shares and gives up its entries, and how a write stream
 * abort is judged. Registries of a plain struct draw numbers from counters owned by each test, so
 * the expected handles can be written as literals. A registry is poisoned by letting an exception
 * unwind through its lock, after which operations that need the lock must fail with a message
 * fixed per kind. The abort cases use a fake stream whose state before and after the abort decides
 * the outcome.
 */
#include "kivnativeclient_jni/kiv_client/handle_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kivnativeclient_jni::kiv_client {
namespace {

struct StandIn {
  int id = 0;
};

// Its abort reports failure every time, so any success the helper returns must come from the
// closed and end_succeeds flags, not from the abort result.
struct FakeWriteStream {
  bool closed = false;
  // Plays a close or finish that ends the stream between the helper's first look and the return of
  // abort().
  bool closes_while_aborting = false;
  // Whether the close or finish that took the stream succeeded.
  bool end_succeeds = false;
  int aborts = 0;
  bool is_closed() const { return closed; }
  KivResult<void> abort() {
    ++aborts;
    if (closes_while_aborting) closed = true;
    return std::unexpected(KivError::client_error("abort failed"));
  }
  bool end_succeeded() const { return closed && end_succeeds; }
};

// The callback throws while the lock is held; the exception is swallowed here because only the
// state it leaves in the registry matters.
void poison(HandleRegistry<StandIn>& registry) {
  try {
    registry.with_lock_held([] { throw std::runtime_error("unwinds while holding the lock"); });
  } catch (const std::runtime_error&) {
  }
}

TEST(HandleRegistryTest, CountersStartAtOneAndAreSharedAcrossStreamKinds) {
  HandleCounter clients;
  HandleCounter streams;
  HandleRegistry<StandIn> client_registry(RegistryKind::Client);
  HandleRegistry<StandIn> reads(RegistryKind::ReadStream);
  HandleRegistry<StandIn> writes(RegistryKind::WriteStream);
  EXPECT_EQ(client_registry.insert(clients, std::make_shared<StandIn>()).value(), 1);
  EXPECT_EQ(writes.insert(streams, std::make_shared<StandIn>(), 1).value(), 1);
  // The write stream took 1 from the same counter, so the first read stream gets 2; the client
  // inserted next also gets 2, from its own counter.
  EXPECT_EQ(reads.insert(streams, std::make_shared<StandIn>(), 1).value(), 2);
  EXPECT_EQ(client_registry.insert(clients, std::make_shared<StandIn>()).value(), 2);
  // A read handle is not a write handle.
  EXPECT_EQ(writes.lookup(2).error().message, "write stream handle not found");
  EXPECT_NE(&client_handle_counter(), &stream_handle_counter());
}

struct KindCase {
  RegistryKind kind;
  const char* invalid;
  const char* not_found;
  const char* poisoned;
};

TEST(HandleRegistryTest, FixedMessagesOfEveryKind) {
  const KindCase cases[] = {
      {RegistryKind::Client, "invalid native client handle", "native client handle not found",
       "client registry lock poisoned"},
      {RegistryKind::ReadStream, "invalid read stream handle", "read stream handle not found",
       "read stream registry lock poisoned"},
      {RegistryKind::WriteStream, "invalid write stream handle", "write stream handle not found",
       "write stream registry lock poisoned"},
      {RegistryKind::ListStream, "invalid list stream handle", "list stream handle not found",
       "list stream registry lock poisoned"},
      {RegistryKind::ListVersionStream, "invalid list version stream handle",
       "list version stream handle not found", "list version stream registry lock poisoned"},
      {RegistryKind::WalkStream, "invalid walk stream handle", "walk stream handle not found",
       "walk stream registry lock poisoned"},
  };
  for (const auto& c : cases) {
    HandleRegistry<StandIn> registry(c.kind);
    HandleCounter counter;
    // Handles below 1 are an error for lookup, while remove treats them as nothing to remove and
    // succeeds with null.
    for (std::int64_t bad : {0, -1}) {
      EXPECT_EQ(registry.lookup(bad).error(), NativeErrorInfo::local(c.invalid));
      EXPECT_EQ(registry.remove(bad).value(), nullptr);
    }
    // 7 is well formed but was not registered, so lookup has a different message from the one for
    // 0 or -1.
    EXPECT_EQ(registry.lookup(7).error().message, c.not_found);
    EXPECT_EQ(registry.remove(7).value(), nullptr);
    poison(registry);
    // Below 1 is refused before the lock; everything else meets the poisoned lock.
    EXPECT_EQ(registry.lookup(0).error().message, c.invalid);
    EXPECT_EQ(registry.lookup(1).error().message, c.poisoned);
    EXPECT_EQ(registry.remove(1).error().message, c.poisoned);
    EXPECT_EQ(registry.insert(counter, std::make_shared<StandIn>()).error().message, c.poisoned);
    EXPECT_EQ(registry.take_owned_by(1).error().message, c.poisoned);
  }
}

TEST(HandleRegistryTest, FailedRegistrationUsesUpItsNumberAndReleasesTheValue) {
  HandleCounter counter;
  HandleRegistry<StandIn> poisoned(RegistryKind::ReadStream);
  poison(poisoned);
  auto value = std::make_shared<StandIn>();
  std::weak_ptr<StandIn> watch = value;
  // The failed insert has already drawn 1 from the counter, which is why the healthy registry
  // below hands out 2.
  EXPECT_FALSE(poisoned.insert(counter, std::move(value)));
  // The value was moved in, so an expired watch proves that the failed insert kept no reference to
  // it.
  EXPECT_TRUE(watch.expired());
  HandleRegistry<StandIn> healthy(RegistryKind::ReadStream);
  EXPECT_EQ(healthy.insert(counter, std::make_shared<StandIn>()).value(), 2);
}

TEST(HandleRegistryTest, LookupSharesRemovalHandsOverAndOwnerDrainTakesOnlyItsOwn) {
  HandleCounter counter;
  HandleRegistry<StandIn> registry(RegistryKind::ListStream);
  auto a = registry.insert(counter, std::make_shared<StandIn>(StandIn{10}), 1).value();
  auto b = registry.insert(counter, std::make_shared<StandIn>(StandIn{20}), 2).value();
  auto c = registry.insert(counter, std::make_shared<StandIn>(StandIn{30}), 1).value();
  auto looked = registry.lookup(b).value();
  EXPECT_EQ(looked->id, 20);
  EXPECT_EQ(registry.remove(b).value().get(), looked.get());
  EXPECT_EQ(registry.remove(b).value(), nullptr);  // second close: nothing, no failure
  EXPECT_EQ(looked->id, 20);                       // the caller's reference outlives removal
  // Owner 1 registered a and c; b belonged to owner 2. The drain returns handle and value pairs,
  // expected here in registration order.
  auto owned = registry.take_owned_by(1).value();
  ASSERT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned[0].first, a);
  EXPECT_EQ(owned[1].first, c);
  EXPECT_FALSE(registry.lookup(a));
  // Both handles were drained above and -5 was never valid; the call only has to get through them.
  remove_read_streams(registry, {a, c, -5});
}

TEST(HandleRegistryTest, AbortOfWriteStreamToleratesClosedStreams) {
  // A stream whose close or finish failed is left to the abort.
  FakeWriteStream closed{.closed = true};
  EXPECT_EQ(abort_write_stream_unless_closed(closed).value(), AbortOutcome::Ended);
  EXPECT_EQ(closed.aborts, 0);
  FakeWriteStream closing{.closes_while_aborting = true};
  // The abort itself fails, but the stream is closed afterwards without a successful end, so the
  // helper reports Ended rather than the error.
  EXPECT_EQ(abort_write_stream_unless_closed(closing).value(), AbortOutcome::Ended);
  // One that a close or finish ended for good is not the abort's any more.
  FakeWriteStream ended{.closed = true, .end_succeeds = true};
  EXPECT_EQ(abort_write_stream_unless_closed(ended).value(), AbortOutcome::Superseded);
  EXPECT_EQ(ended.aborts, 0);
  FakeWriteStream taken{.closes_while_aborting = true, .end_succeeds = true};
  // Open at first, then closed by a successful end during the failing abort: the other operation
  // won, hence Superseded.
  EXPECT_EQ(abort_write_stream_unless_closed(taken).value(), AbortOutcome::Superseded);
  // Still open after the failed abort, so the abort's own error comes through.
  FakeWriteStream failing;
  auto result = abort_write_stream_unless_closed(failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "abort failed");
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
