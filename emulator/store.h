// The emulator's state: buckets, objects with their versions, multipart
// uploads. Plain data guarded by one mutex; the service locks it only for
// synchronous work, never across a suspension.
#pragma once

#include "emulator/content.h"
#include "platform/time/utc_time.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emulator {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct ObjectVersion {
  std::string version_id;  // empty on a bucket without versioning
  bool delete_marker = false;
  Content data;
  std::uint64_t crc64 = 0;
  std::uint32_t crc32c = 0;
  std::string etag;  // with its quotation marks
  platform::time::UtcTime last_modified{};
  std::string object_type = "Normal";  // "Normal", "Appendable", "Symlink"
  std::string storage_class = "STANDARD";
  bool is_dir = false;
  // "Content-Type", "Cache-Control", ... as received.
  TextPairs http_headers;
  // User metadata: the name after "x-kiv-meta-" (lower case) and the value, as received.
  std::map<std::string, std::string> meta;
  TextPairs tags;
  std::string symlink_target;  // as received (percent-encoded)
  std::string symlink_bucket;
  std::optional<platform::time::UtcTime> expires_at;
};

struct ObjectEntry {
  std::vector<ObjectVersion> versions;  // oldest first; the last is the current one

  const ObjectVersion* current() const {
    return versions.empty() || versions.back().delete_marker ? nullptr : &versions.back();
  }
};

struct UploadedPart {
  Content data;
  std::uint64_t crc64 = 0;
  std::uint32_t crc32c = 0;
  std::string etag;
  platform::time::UtcTime last_modified{};
};

struct MultipartUpload {
  std::string key;
  std::string upload_id;
  platform::time::UtcTime initiated{};
  ObjectVersion prototype;  // metadata the completed object gets
  std::map<std::int64_t, UploadedPart> parts;
};

struct Bucket {
  std::string name;
  std::string type = "fns";  // "fns" or "hns"
  std::string acl = "private";
  std::string storage_class = "STANDARD";
  std::string az_redundancy = "single-az";
  std::string project_name;
  bool versioning = false;
  platform::time::UtcTime created{};
  std::map<std::string, ObjectEntry> objects;
  std::map<std::string, MultipartUpload> uploads;  // by upload id

  bool hns() const { return type == "hns"; }
  bool public_read() const { return acl == "public-read" || acl == "public-read-write"; }
  bool public_write() const { return acl == "public-read-write"; }
};

struct Store {
  std::mutex mutex;
  std::map<std::string, Bucket> buckets;
  // Approximate: bytes of every stored version and part. Atomic so that a
  // size check before a body is read needs no lock.
  std::atomic<std::uint64_t> bytes_in_memory{0};
  std::uint64_t next_id = 1;

  std::string new_id() { return fmt_id(next_id++); }
  static std::string fmt_id(std::uint64_t n);
};

}  // namespace emulator
