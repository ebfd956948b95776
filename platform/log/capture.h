// A sink that keeps every record in memory, for tests that check log lines.
#pragma once

#include "platform/log/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace platform::log {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

class CaptureSink : public Sink {
 public:
  explicit CaptureSink(Level min_level = Level::Trace) : min_level_(min_level) {}

  bool enabled(Level level, std::string_view) const override { return level >= min_level_; }
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool contains(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
      if (r.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  Level min_level_;
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

// Installs a CaptureSink for the lifetime of the guard and restores the old sink.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level min_level = Level::Trace)
      : sink_(std::make_shared<CaptureSink>(min_level)), previous_(set_sink(sink_)) {}
  ~ScopedCapture() { set_sink(previous_); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace platform::log
