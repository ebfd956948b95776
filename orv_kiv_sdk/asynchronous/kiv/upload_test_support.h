// Test helpers of the upload operation tests: a local file removed with its
// folder at the end, byte buffers, and the object data the emulator stored.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "emulator/object_model.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/testing/emulator_client.h"

namespace orv_kiv_sdk::test_support {

// A folder of its own holding one file with the given content.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("kiv-upload-test-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "data.bin").string();
    rewrite(content);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void rewrite(std::string_view content) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

inline ChunkList chunks_of(std::initializer_list<std::string_view> parts) {
  ChunkList list;
  for (std::string_view part : parts) list.push_back(platform::bytes::Bytes::copy_of(part));
  return list;
}

// The current data of `key` in the fixture's bucket, if the object exists.
inline std::optional<std::string> stored_object(EmulatorClient& env, std::string_view key) {
  auto& store = env.service().store();
  std::lock_guard lock(store.mutex);
  auto bucket = store.buckets.find(env.bucket());
  if (bucket == store.buckets.end()) return std::nullopt;
  const emulator::ObjectVersion* current = emulator::find_current(bucket->second, key);
  if (current == nullptr) return std::nullopt;
  return current->data.to_string();
}

}  // namespace orv_kiv_sdk::test_support
