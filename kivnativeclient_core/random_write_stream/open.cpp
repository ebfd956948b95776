// Opening a stream in a context: a registered stream is reused only while the
// object is as it last saw it; otherwise a new stream replaces it and the old
// one waits in the invalid-stream map for its abort.
#include <mutex>

#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"

namespace kivnativeclient_core::random_write_stream_context {
namespace {

using orv_kiv_sdk::fail;

// Whether the stream's view of the object still fits what the caller found.
// The comparison always runs: reusing a stream over a changed object would mix
// its stale bytes with the new ones.
bool still_fits(const std::optional<rws::RemoteObject>& remote, const rws::OpenRequest& request) {
  if (!remote) return request.etag.empty() && request.size == 0;
  if (!request.etag.empty()) return remote->etag == request.etag && remote->size == request.size;
  return request.size != 0 && remote->etag.empty() && remote->size == request.size;
}

// The stream's stored settings and attributes: the context's, with the
// existing object's own metadata and storage class in their place.
void apply_open_request(rws::WriteContext& wc, const std::string& key,
                        const rws::OpenRequest& request) {
  if (!request.exists) return;
  if (request.storage_class) wc.settings.storage_class = request.storage_class;
  wc.attributes.store(std::make_shared<const rws::StreamAttrs>(rws::StreamAttrs{request.meta, 0}));
  wc.size.store(request.size);
  rws::set_remote_object(wc, rws::RemoteObject{key, request.etag, request.size, request.crc64});
}

// Prepares a registered stream to be replaced: a busy stream or one with a
// pending write-back close refuses.
KivResult<void> detach_for_replace(const rws::StreamRef& old, const std::string& reason) {
  auto& wc = *old->write_context;
  auto guard = wc.operation_lock.try_write();
  if (!guard) return fail("cannot replace a busy write stream");
  if (wc.writeback_close_mark.load() != 0)
    return fail("cannot replace a write stream with a pending writeback close");
  const auto current = wc.status_snapshot();
  switch (rws::kind_of(*current)) {
    case rws::StatusKind::Opened:
    case rws::StatusKind::PendingDelete:
      rws::swap_status(wc, rws::StatusFailed{reason});
      break;
    case rws::StatusKind::Closed:
      rws::swap_status(wc, rws::StatusDetached{std::get<rws::StatusClosed>(*current).result});
      break;
    default:
      break;
  }
  return {};
}

}  // namespace

std::optional<OpenedStream> RandomWriteStreamContext::find_open_stream(
    const std::string& identity, const rws::OpenRequest& request) const {
  const auto found = streams.find(identity);
  if (found == streams.end()) return std::nullopt;
  const auto& wc = *found->second->write_context;
  if (!rws::ensure_attached(wc)) return std::nullopt;
  auto remote = rws::remote_object(wc);
  if (!still_fits(remote, request)) return std::nullopt;
  return OpenedStream{found->second, std::move(remote), true};
}

KivResult<OpenedStream> RandomWriteStreamContext::open_write_stream(
    const std::string& bucket, const std::string& key, std::int64_t number,
    const rws::OpenRequest& request) {
  if (is_closed()) return fail("RandomWriteStreamContext is closed");
  const auto identity = rws::stream_identity(bucket, key, number);
  {
    std::shared_lock lock(streams_mutex);
    if (auto found = find_open_stream(identity, request)) return std::move(*found);
  }
  std::unique_lock lock(streams_mutex);
  if (auto found = find_open_stream(identity, request)) return std::move(*found);

  auto wc = new_write_context(bucket, key, number);
  apply_open_request(*wc, key, request);
  auto stream = std::make_shared<rws::RandomWriteStream>(wc);
  stream->highest_part_number =
      request.exists && request.size > 0 ? (request.size + wc->part_size - 1) / wc->part_size : 0;

  auto old = streams.find(identity);
  if (old != streams.end()) {
    if (auto detached = detach_for_replace(old->second, "abort from load"); !detached)
      return std::unexpected(std::move(detached.error()));
    {
      std::lock_guard invalid(invalid_streams_mutex);
      invalid_streams.emplace(std::pair{identity, rws::uuid_v4()}, old->second);
    }
    old->second = stream;
  } else {
    streams.emplace(identity, stream);
  }
  return OpenedStream{stream, rws::remote_object(*wc), false};
}

}  // namespace kivnativeclient_core::random_write_stream_context
