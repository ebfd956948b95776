// The process-wide client registry and the five stream registries (each stream
// entry records the handle of the client that opened it), the client lookup every
// entry point starts with, client registration, and the client destroy that takes
// a client's streams out, ends them and removes the client.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "kivnativeclient_core/common/poison_mutex.h"
#include "kivnativeclient_jni/kiv_client/handle_registry.h"
#include "kivnativeclient_jni/kiv_client/native_error.h"

namespace kivnativeclient_core {
class KivClient;
class QuotaLimiter;
class ReadStream;
namespace write_stream {
class WriteStream;
struct PendingUpload;
}  // namespace write_stream
class ListStream;
class ListVersionStream;
class WalkStream;
}  // namespace kivnativeclient_core

namespace kivnativeclient_jni::kiv_client {

// A registered client; `write_quota` only for clients made with write resources.
struct ClientEntry {
  std::shared_ptr<kivnativeclient_core::KivClient> client;
  std::shared_ptr<kivnativeclient_core::QuotaLimiter> write_quota;
};

// How the client destroy ends a registered read or write stream. It is bound at
// registration by the code that knows the stream's type: read streams close and
// report nothing; write streams abort unless closed and report that failure. A
// close or finish another thread runs is waited for, so that its requests are
// done before the destroy releases the backend.
using StreamEnder = std::function<std::expected<void, NativeErrorInfo>()>;

// The enders of the two kinds, for the code that registers a stream. `Stream`
// answers close() (read) or is_closed() and abort() -> KivResult<void> (write).
template <class Stream>
StreamEnder read_stream_ender(std::shared_ptr<Stream> stream) {
  return [stream = std::move(stream)]() -> std::expected<void, NativeErrorInfo> {
    (void)stream->close();
    return {};
  };
}
template <class Stream>
StreamEnder write_stream_ender(std::shared_ptr<Stream> stream) {
  return [stream = std::move(stream)]() -> std::expected<void, NativeErrorInfo> {
    auto ended = abort_write_stream_unless_closed(*stream);
    if (!ended) return std::unexpected(std::move(ended.error()));
    return {};
  };
}

struct ReadStreamEntry {
  std::shared_ptr<kivnativeclient_core::ReadStream> stream;
  StreamEnder end;
};

// A registered write stream and the pending upload its finish obtained. The
// pending-upload lock is taken before the write-stream registry lock, never after.
struct WriteStreamEntry {
  std::shared_ptr<kivnativeclient_core::write_stream::WriteStream> stream;
  StreamEnder end;
  kivnativeclient_core::common::PoisonMutex pending_lock;
  // Guarded by pending_lock; empty until a finish stored its result.
  std::shared_ptr<kivnativeclient_core::write_stream::PendingUpload> pending;
};

// The six registries; the process holds one set (registries()), tests their own.
struct Registries {
  HandleRegistry<ClientEntry> clients{RegistryKind::Client};
  HandleRegistry<ReadStreamEntry> read_streams{RegistryKind::ReadStream};
  HandleRegistry<WriteStreamEntry> write_streams{RegistryKind::WriteStream};
  HandleRegistry<kivnativeclient_core::ListStream> list_streams{RegistryKind::ListStream};
  HandleRegistry<kivnativeclient_core::ListVersionStream> list_version_streams{
      RegistryKind::ListVersionStream};
  HandleRegistry<kivnativeclient_core::WalkStream> walk_streams{RegistryKind::WalkStream};
};

Registries& registries();

// Below 1 "invalid native client handle", unregistered "native client handle not
// found", poisoned "client registry lock poisoned".
std::expected<std::shared_ptr<ClientEntry>, NativeErrorInfo> lookup_client_entry(
    std::int64_t handle);
std::expected<std::shared_ptr<kivnativeclient_core::KivClient>, NativeErrorInfo> lookup_client(
    std::int64_t handle);

// Takes the next client handle, then inserts; a poisoned lock releases the
// client (closed first, so its runtime stops) and fails.
std::expected<std::int64_t, NativeErrorInfo> register_client(ClientEntry entry);

// How destroy closes the client it removed; the default is KivClient::close.
using ClientCloser = std::function<void(kivnativeclient_core::KivClient&)>;

// The client destroy: a handle below 1 or not registered is no error. Streams
// opened by the client are taken out (read, write, list, list version, walk; a
// poisoned registry stops the taking and what was taken is released unclosed),
// then closed, write streams aborted unless closed; then the client is removed
// and closed. Every write-stream abort failure is reported, not only the first.
std::expected<void, NativeErrorInfo> destroy_client(Registries& registries, std::int64_t handle,
                                                    const ClientCloser& close_client = {});

}  // namespace kivnativeclient_jni::kiv_client
