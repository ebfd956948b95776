/*
 * Works out a part's length in either of its forms and hands pooled buffers back.
 */
#include "kivnativeclient_core/store/write_part.h"

namespace kivnativeclient_core::store {

void PartBuffers::release_all() {
  if (pool_) {
    for (auto& buffer : buffers_) pool_->release(std::move(buffer));
  }
  // Drops the moved-from entries, so a later call, such as the destructor's, releases nothing
  // twice.
  buffers_.clear();
}

KivResult<std::int64_t> WritePart::size() const {
  // Both ends count: 0 to 99 is 100 bytes.
  if (copy) return copy->last - copy->first + 1;
  if (!upload_part_context) {
    return orv_kiv_sdk::fail("size is not supported since upload_part_context is empty");
  }
  return upload_part_context->size;
}

void WritePart::release_all_buffers() {
  if (upload_part_context) upload_part_context->buffers.release_all();
}

}  // namespace kivnativeclient_core::store
