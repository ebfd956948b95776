// The two background tasks of a write stream: the dispatch task stages the
// writer's parts in the store; the upload task appends them or starts one part
// task per staged part, which puts a lone part or uploads it into the
// multipart upload that the first part creates.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "kivnativeclient_core/store/part_channel.h"
#include "kivnativeclient_core/store/store.h"
#include "kivnativeclient_core/write_stream/shared.h"
#include "platform/async/runtime.h"
#include "platform/async/semaphore.h"

namespace kivnativeclient_core::write_stream {

boost::asio::awaitable<void> dispatch_loop(std::shared_ptr<store::PartChannel> channel,
                                           std::shared_ptr<store::Store> store,
                                           std::shared_ptr<ObjectWriterShared> shared);

struct UploadLoopArgs {
  std::shared_ptr<platform::async::Runtime> runtime;
  std::shared_ptr<store::PartChannel> channel;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<ObjectWriterShared> shared;
  std::shared_ptr<platform::async::Semaphore> stream_semaphore;
  // The client's, when it has one.
  std::shared_ptr<platform::async::Semaphore> shared_semaphore;
  std::shared_ptr<TaskSignal> signal;
};

boost::asio::awaitable<void> upload_loop(UploadLoopArgs args);

}  // namespace kivnativeclient_core::write_stream
