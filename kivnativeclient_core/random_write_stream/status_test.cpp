/*
 * Checks the status functions on bare write contexts, with no service or parts behind them.
 * stream_in builds a context in a chosen status and can attach a counting failure hook; the tests
 * then call one function and read back the status record, the error text or the hook count. Tables
 * of cases cover the functions that only read, while the marks are also run in sequence and from
 * several threads. The last test covers the guard that fails a stream when an operation is dropped
 * midway.
 */
#include "kivnativeclient_core/random_write_stream/status.h"

#include <gtest/gtest.h>

#include <thread>

namespace kivnativeclient_core::random_write_stream {
namespace {

// Atomic because the racing test may call the hook from several threads; the hook's lambda shares
// ownership, so the counter lives as long as the context.
struct HookCalls {
  std::atomic<int> count{0};
};

// The key is "k", which the write condition and attribute tests match against the remote object's
// key. Without `calls` no hook is installed, so marks on such a stream also take the path that
// skips it.
std::shared_ptr<WriteContext> stream_in(StreamStatus status,
                                        std::shared_ptr<HookCalls> calls = nullptr) {
  auto wc = std::make_shared<WriteContext>();
  wc->bucket = "b";
  wc->key.set("k");
  wc->number = 7;
  wc->stream_id = "id";
  wc->status.store(make_status(std::move(status)));
  if (calls)
    wc->failure_hook = [calls](const std::string&, const std::string&, std::int64_t,
                               const std::string&) { calls->count.fetch_add(1); };
  return wc;
}

// One payload for all Closed and Detached records, so that two records built separately from it
// compare equal.
const CloseResult kClosed{"etag", 5, {1, 2}};

// The first three statuses must pass. Detached has a fixed text, while Failed and Invalid must
// return exactly the text they were given.
TEST(StreamStatusTest, EnsureAttachedByKind) {
  struct Case {
    StreamStatus status;
    std::optional<std::string> error;
  } cases[] = {
      {StatusOpened{}, std::nullopt},
      {StatusClosed{kClosed}, std::nullopt},
      {StatusPendingDelete{}, std::nullopt},
      {StatusDetached{kClosed}, "write stream detached from context, please reload from context"},
      {StatusFailed{"boom"}, "boom"},
      {StatusInvalid{"stale"}, "stale"},
  };
  for (const auto& c : cases) {
    auto wc = stream_in(c.status);
    auto attached = ensure_attached(*wc);
    if (!c.error) {
      EXPECT_TRUE(attached) << c.status.index();
    } else {
      ASSERT_FALSE(attached) << c.status.index();
      EXPECT_EQ(attached.error().client()->message, *c.error);
    }
  }
}

TEST(StreamStatusTest, MarkFailedMovesLiveStatusesOnceAndCallsTheHook) {
  auto calls = std::make_shared<HookCalls>();
  auto wc = stream_in(StatusClosed{kClosed}, calls);
  // A nonzero mark is needed to see that the failure resets it to 0.
  wc->writeback_close_mark.store(123);
  mark_failed(*wc, "first");
  EXPECT_EQ(*wc->status.load(), StreamStatus(StatusFailed{"first"}));
  EXPECT_EQ(wc->writeback_close_mark.load(), 0u);
  EXPECT_EQ(calls->count.load(), 1);

  // The status is already Failed, so both calls must leave the text "first" and the hook count at
  // 1, whichever final status they ask for.
  mark_failed(*wc, "second");
  mark_precondition_failed(*wc, "third");
  EXPECT_EQ(ensure_attached(*wc).error().client()->message, "first");
  EXPECT_EQ(calls->count.load(), 1);

  // Shares the counter with the first stream: a count still at 1 shows that the refused mark on a
  // Detached stream called no hook.
  auto detached = stream_in(StatusDetached{kClosed}, calls);
  mark_failed(*detached, "x");
  EXPECT_EQ(kind_of(*detached->status.load()), StatusKind::Detached);
  EXPECT_EQ(calls->count.load(), 1);
}

// Only the status code separates the two outcomes. The client error has no cause, so its message
// is recorded unchanged.
TEST(StreamStatusTest, A412MakesTheStreamInvalidAndOtherErrorsFailed) {
  auto invalid = stream_in(StatusOpened{});
  mark_failed_by(*invalid, KivError::server_error({.message = "m", .status_code = 412}));
  EXPECT_EQ(kind_of(*invalid->status.load()), StatusKind::Invalid);
  auto failed = stream_in(StatusOpened{});
  mark_failed_by(*failed, KivError::client_error("network down"));
  EXPECT_EQ(*failed->status.load(), StreamStatus(StatusFailed{"network down"}));
}

TEST(StreamStatusTest, ReplaceStatusComparesByRecordOrByValue) {
  auto wc = stream_in(StatusClosed{kClosed});
  // Fails on the kind: Opened is expected, Closed is current.
  EXPECT_FALSE(replace_status(*wc, make_status(StatusOpened{}), StatusFailed{"x"}));
  // Same kind, but the etag "other" makes the payload differ, so this must fail too.
  EXPECT_FALSE(
      replace_status(*wc, make_status(StatusClosed{{"other", 5, {1, 2}}}), StatusOpened{}));
  // The expected record is a new allocation with an equal payload, which is enough to win.
  EXPECT_TRUE(replace_status(*wc, make_status(StatusClosed{kClosed}), StatusOpened{}));
  EXPECT_TRUE(is_status_initial(*wc));
}

// Which of the eight reasons wins depends on scheduling, so the test checks the kind and not the
// text. A hook count of 1 shows that the seven losers stopped before after_mark.
TEST(StreamStatusTest, RacingMarksLetOneReasonWin) {
  auto calls = std::make_shared<HookCalls>();
  auto wc = stream_in(StatusOpened{}, calls);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([wc, i] { mark_failed(*wc, "reason " + std::to_string(i)); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(calls->count.load(), 1);
  EXPECT_EQ(kind_of(*wc->status.load()), StatusKind::Failed);
}

// Without a remote object either setting alone asks for a new object. With one under the stream's
// key, no_overwrite has no effect and etag_check yields its etag "e1".
TEST(StreamStatusTest, WriteConditionFollowsTheRemoteObjectAndSettings) {
  struct Case {
    bool remote;
    std::string remote_key;
    bool etag_check, no_overwrite;
    WriteCondition expected;
  } cases[] = {
      {false, "", false, false, {false, ""}},
      {false, "", false, true, {true, ""}},
      {false, "", true, false, {true, ""}},
      {true, "k", false, true, {false, ""}},
      {true, "k", true, false, {false, "e1"}},
      // Renamed since: the destination is a new object.
      {true, "old", true, false, {true, ""}},
  };
  for (const auto& c : cases) {
    auto wc = stream_in(StatusOpened{});
    wc->etag_check = c.etag_check;
    wc->no_overwrite = c.no_overwrite;
    if (c.remote) set_remote_object(*wc, RemoteObject{c.remote_key, "e1", 3, std::nullopt});
    EXPECT_EQ(write_condition(*wc), c.expected) << c.remote_key << c.etag_check << c.no_overwrite;
  }
}

// Starts with attribute version 2 against synchronised version 1, then breaks one condition at a
// time, so each false answer has a single cause.
TEST(StreamStatusTest, AttributesNeedASyncOnlyForTheSameKeyWithoutAnUpload) {
  auto wc = stream_in(StatusOpened{});
  wc->attributes.store(std::make_shared<const StreamAttrs>(StreamAttrs{ObjectMeta{}, 2}));
  wc->synced_attr_version.store(1);
  EXPECT_FALSE(needs_attr_sync(*wc)) << "no remote object";
  set_remote_object(*wc, RemoteObject{"k", "e", 1, std::nullopt});
  EXPECT_TRUE(needs_attr_sync(*wc));
  wc->upload_id.set("u");
  EXPECT_FALSE(needs_attr_sync(*wc)) << "an upload is open";
  // The upload id is emptied before the key changes, and the key is restored before the version is
  // raised; otherwise an earlier condition would hide the one under test.
  wc->upload_id.set("");
  wc->key.set("renamed");
  EXPECT_FALSE(needs_attr_sync(*wc)) << "the remote object is the old key";
  wc->key.set("k");
  wc->synced_attr_version.store(2);
  EXPECT_FALSE(needs_attr_sync(*wc)) << "already synchronised";
}

// The inner scopes make the guard's destructor run before the status is read. After finish() the
// stream stays Opened; without it the destructor marks it Failed with the operation's name in the
// text.
TEST(StreamStatusTest, ACancelSafetyGuardDroppedUnfinishedFailsTheStream) {
  auto finished = stream_in(StatusOpened{});
  {
    CancelSafetyGuard guard(finished, "front_flush");
    guard.finish();
  }
  EXPECT_TRUE(is_status_initial(*finished));
  auto dropped = stream_in(StatusOpened{});
  { CancelSafetyGuard guard(dropped, "front_flush"); }
  EXPECT_EQ(*dropped->status.load(),
            StreamStatus(StatusFailed{"cancel-safety: front_flush was cancelled or panicked"}));
}

}  // namespace
}  // namespace kivnativeclient_core::random_write_stream
