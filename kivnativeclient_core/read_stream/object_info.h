// The object information a read stream shares with its fetch tasks: etag, size
// and checksums (or the failure to learn them), set once and waited on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "orv_kiv_sdk/error.h"
#include "platform/async/notify.h"

namespace kivnativeclient_core::read_stream {

using orv_kiv_sdk::KivError;

struct ObjectInfo {
  std::string etag;
  std::optional<KivError> error;
  std::optional<std::uint32_t> crc32c;
  std::int64_t size = 0;
  // 0 when not known.
  std::uint64_t crc64 = 0;
};

// A part of a multipart upload still in progress, read instead of the object.
struct UploadedPart {
  std::string upload_id;
  std::int64_t part_number = 0;
};

class ObjectInfoCell {
 public:
  ObjectInfoCell(std::string bucket, std::string key, std::optional<UploadedPart> uploaded_part,
                 std::optional<std::string> version_id, std::optional<ObjectInfo> object);

  const std::string& bucket() const { return bucket_; }
  const std::string& key() const { return key_; }
  const std::optional<UploadedPart>& uploaded_part() const { return uploaded_part_; }
  const std::optional<std::string>& version_id() const { return version_id_; }

  std::optional<ObjectInfo> get() const;
  bool is_set() const;
  // The first publish sets the information; later ones only fill a missing
  // CRC-32C. Every publish wakes the waiters.
  void publish(ObjectInfo info);
  void fill_crc32c(std::optional<std::uint32_t> crc32c);
  // Waits until the information is set.
  boost::asio::awaitable<ObjectInfo> wait();
  platform::async::Notify& ready() { return ready_; }

 private:
  const std::string bucket_;
  const std::string key_;
  const std::optional<UploadedPart> uploaded_part_;
  const std::optional<std::string> version_id_;
  mutable std::mutex mutex_;
  std::optional<ObjectInfo> object_;
  platform::async::Notify ready_;
};

}  // namespace kivnativeclient_core::read_stream
