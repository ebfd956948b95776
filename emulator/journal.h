// The request journal: what arrived, in order, for tests that assert exact
// request sequences. Bounded; the oldest entries go first.
#pragma once

#include "platform/http/headers.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace emulator {

struct JournalEntry {
  std::uint64_t seq = 0;
  std::string method;
  std::string target;
  std::string operation;
  std::string bucket;
  std::string key;
  platform::http::Headers headers;  // secrets masked
  std::uint64_t body_length = 0;
  std::string attempt;  // "x-sdk-retry-count", empty when absent
  unsigned status = 0;
  std::string fault;  // the fault action applied, if any
};

class Journal {
 public:
  explicit Journal(std::size_t capacity = 10'000) : capacity_(capacity) {}
  std::uint64_t add(JournalEntry entry);
  // Fills in what is known only after the answer.
  void finish(std::uint64_t seq, std::uint64_t body_length, unsigned status, std::string fault);
  std::vector<JournalEntry> entries() const;
  void clear();
  // The entries as a JSON array.
  std::string to_json() const;

 private:
  mutable std::mutex mutex_;
  std::deque<JournalEntry> entries_;
  std::size_t capacity_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace emulator
