// The file-space emulator's data: spaces of instances with their quota,
// files with their metadata and CRC-64, and unfinished multipart uploads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pel_emulator {

struct StoredFile {
  std::shared_ptr<const std::string> data;
  std::string content_type;
  std::map<std::string, std::string> meta;
  std::string etag;
  std::uint64_t crc64 = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string version_id;
};

struct StoredPart {
  std::shared_ptr<const std::string> data;
  std::string etag;
  std::uint64_t crc64 = 0;
};

struct Upload {
  std::string path;
  std::string content_type;
  std::map<std::string, std::string> meta;
  std::map<std::int32_t, StoredPart> parts;
};

struct Space {
  std::string quota = "107374182400";
  std::map<std::string, StoredFile> files;  // by path; a folder is implied by its files
  std::map<std::string, Upload> uploads;    // by upload id
  std::int64_t created_at = 0;
};

// All state under one mutex; callers hold `lock()` while they work on it.
// `next_id` alone needs no lock: requests take their ids before they lock.
class Store {
 public:
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // Creates the space on first use, as the service's console would.
  Space& space(const std::string& instance, const std::string& space);
  Space* find_space(const std::string& instance, const std::string& space);
  std::vector<std::pair<std::string, Space*>> spaces_of(const std::string& instance);
  std::string next_id(std::string_view prefix);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Space> spaces_;
  std::atomic<std::uint64_t> next_{1};
};

}  // namespace pel_emulator
