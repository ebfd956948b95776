/*
 * Holds one object's information behind a mutex and lets coroutines wait for it. The first publish
 * settles the etag, size and any error for good; afterwards only a missing CRC-32C can still be
 * filled in. Readers get copies, so nobody holds a reference into the cell once the lock is
 * released.
 */
#include "kivnativeclient_core/read_stream/object_info.h"

#include <utility>

namespace kivnativeclient_core::read_stream {

ObjectInfoCell::ObjectInfoCell(std::string bucket, std::string key,
                               std::optional<UploadedPart> uploaded_part,
                               std::optional<std::string> version_id,
                               std::optional<ObjectInfo> object)
    : bucket_(std::move(bucket)),
      key_(std::move(key)),
      uploaded_part_(std::move(uploaded_part)),
      version_id_(std::move(version_id)),
      object_(std::move(object)) {}

std::optional<ObjectInfo> ObjectInfoCell::get() const {
  std::lock_guard lock(mutex_);
  return object_;
}

bool ObjectInfoCell::is_set() const {
  std::lock_guard lock(mutex_);
  return object_.has_value();
}

void ObjectInfoCell::publish(ObjectInfo info) {
  {
    std::lock_guard lock(mutex_);
    if (!object_) {
      object_ = std::move(info);
    } else if (!object_->crc32c) {
      object_->crc32c = info.crc32c;
    }
  }
  ready_.notify_waiters();
}

void ObjectInfoCell::fill_crc32c(std::optional<std::uint32_t> crc32c) {
  if (!crc32c) return;
  std::lock_guard lock(mutex_);
  // Wakes nobody: wait() needs only the information itself, which is already set here.
  if (object_ && !object_->crc32c) object_->crc32c = crc32c;
}

boost::asio::awaitable<ObjectInfo> ObjectInfoCell::wait() {
  for (;;) {
    // Registered before get(), so a publish falling between the check and the wait still wakes
    // this coroutine.
    auto registration = ready_.registration();
    if (auto info = get()) co_return std::move(*info);
    co_await registration.wait();
  }
}

}  // namespace kivnativeclient_core::read_stream
