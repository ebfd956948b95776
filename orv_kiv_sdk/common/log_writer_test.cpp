/*
 * Runs the writer with an in-memory output to check order, flushing, dropping and the behaviour
 * after shutdown. Promises hold the writer thread inside a write, so the full-queue case does not
 * depend on timing.
 */
#include "orv_kiv_sdk/common/log_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace orv_kiv_sdk::common {
namespace {

// Records what it is given; optionally holds the first record until released.
class RecordingOutput : public RecordOutput {
 public:
  explicit RecordingOutput(bool hold_first) : hold_first_(hold_first) {}
  void write_record(std::string_view record) override {
    if (hold_first_) {
      // Cleared first, because a promise can be set only once and later records must pass straight
      // through.
      hold_first_ = false;
      entered_.set_value();
      release_.get_future().wait();
    }
    std::lock_guard lock(*mutex_);
    records_->emplace_back(record);
  }

  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  // Shared, so a test can still read the records after the output has moved into the writer.
  std::shared_ptr<std::vector<std::string>> records_ = std::make_shared<std::vector<std::string>>();
  std::promise<void> entered_;
  std::promise<void> release_;

 private:
  bool hold_first_;
};

TEST(LogWriterTest, GuardFlushesQueuedRecordsInOrder) {
  auto output = std::make_unique<RecordingOutput>(false);
  auto records = output->records_;
  {
    auto started = start_writer(std::move(output));
    ASSERT_TRUE(started);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(started->writer.try_write(std::to_string(i)));
  }
  // The guard was destroyed with the scope above, which flushed the queue before this read.
  ASSERT_EQ(records->size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ((*records)[i], std::to_string(i));
}

TEST(LogWriterTest, FullQueueDropsWithoutBlockingAndStoppedWriterDiscards) {
  auto output = std::make_unique<RecordingOutput>(true);
  auto* raw = output.get();
  auto records = output->records_;
  auto entered = raw->entered_.get_future();
  auto started = start_writer(std::move(output), /*capacity=*/4);
  ASSERT_TRUE(started);
  NonBlockingWriter writer = started->writer;
  ASSERT_TRUE(writer.try_write("held"));
  entered.wait();  // the writer thread now sits inside the first write
  // The held record has left the queue, so all 4 places are free and the next record is the one
  // dropped.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(writer.try_write("queued"));
  EXPECT_FALSE(writer.try_write("dropped"));
  raw->release_.set_value();
  { WriterGuard guard = std::move(started->guard); }
  // One held record plus four queued ones.
  EXPECT_EQ(records->size(), 5u);
  EXPECT_FALSE(writer.try_write("after shutdown"));
  EXPECT_EQ(records->size(), 5u);
}

}  // namespace
}  // namespace orv_kiv_sdk::common
