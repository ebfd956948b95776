// Test double: a read-ahead opener that records every stream it is asked to open
// and either ends the stream's first fetch at once or holds its permit until the
// test ends it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "kivnativeclient_core/list_stream/read_ahead.h"

namespace kivnativeclient_core::test_support {

class FakeReadAheadOpener : public ReadAheadOpener {
 public:
  struct Opened {
    ReadAheadTarget target;
    platform::async::OwnedPermit permit;
  };

  // With `hold_permits` every stream keeps its permit (its first fetch runs) until
  // finish_fetches().
  explicit FakeReadAheadOpener(bool hold_permits = false) : hold_permits_(hold_permits) {}

  boost::asio::awaitable<std::shared_ptr<ReadStream>> open(
      ReadAheadTarget target, platform::async::OwnedPermit permit) override {
    auto record = std::make_shared<Opened>(Opened{std::move(target), std::move(permit)});
    if (!hold_permits_) record->permit.release();
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(record);
    }
    // The stream handed out only identifies its record (aliasing, no object).
    co_return std::shared_ptr<ReadStream>(record, nullptr);
  }

  std::vector<std::shared_ptr<Opened>> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  void finish_fetches() {
    std::lock_guard lock(mutex_);
    for (auto& record : opened_) record->permit.release();
  }

  // The record a stream of a batch stands for; null when it is not one of ours.
  std::shared_ptr<Opened> record_of(const std::shared_ptr<ReadStream>& stream) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : opened_) {
      if (!stream.owner_before(record) && !record.owner_before(stream)) return record;
    }
    return nullptr;
  }

 private:
  const bool hold_permits_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Opened>> opened_;
};

}  // namespace kivnativeclient_core::test_support
