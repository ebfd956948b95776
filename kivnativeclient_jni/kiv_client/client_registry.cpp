#include "kivnativeclient_jni/kiv_client/client_registry.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/list_stream/stream.h"
#include "kivnativeclient_core/list_version_stream/stream.h"
#include "kivnativeclient_core/walk_stream.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

template <class T>
using Taken = std::vector<std::pair<std::int64_t, std::shared_ptr<T>>>;

// What step one of the destroy took out of the stream registries.
struct TakenStreams {
  Taken<ReadStreamEntry> reads;
  Taken<WriteStreamEntry> writes;
  Taken<kivnativeclient_core::ListStream> lists;
  Taken<kivnativeclient_core::ListVersionStream> list_versions;
  Taken<kivnativeclient_core::WalkStream> walks;
};

// Takes every stream of `owner` out, registry by registry; the first poisoned
// registry ends the taking and is returned (what was taken is then released).
std::optional<NativeErrorInfo> take_streams(Registries& registries, std::int64_t owner,
                                            TakenStreams& taken) {
  auto take = [owner](auto& registry, auto& into) -> std::optional<NativeErrorInfo> {
    auto entries = registry.take_owned_by(owner);
    if (!entries) return entries.error();
    into = std::move(*entries);
    return std::nullopt;
  };
  if (auto failed = take(registries.read_streams, taken.reads)) return failed;
  if (auto failed = take(registries.write_streams, taken.writes)) return failed;
  if (auto failed = take(registries.list_streams, taken.lists)) return failed;
  if (auto failed = take(registries.list_version_streams, taken.list_versions)) return failed;
  if (auto failed = take(registries.walk_streams, taken.walks)) return failed;
  return std::nullopt;
}

// Closes what was taken; returns the failures of the write-stream aborts.
std::vector<NativeErrorInfo> end_streams(TakenStreams& taken) {
  for (auto& [handle, entry] : taken.reads) {
    if (entry && entry->end) (void)entry->end();
  }
  for (auto& [handle, stream] : taken.lists) {
    if (stream) stream->close();
  }
  for (auto& [handle, stream] : taken.list_versions) {
    if (stream) stream->close();
  }
  for (auto& [handle, stream] : taken.walks) {
    if (stream) stream->close();
  }
  std::vector<NativeErrorInfo> failures;
  for (auto& [handle, entry] : taken.writes) {
    if (!entry || !entry->end) continue;
    if (auto ended = entry->end(); !ended) failures.push_back(std::move(ended.error()));
  }
  return failures;
}

// "{}; stream cleanup error: {}" once per stream failure after the first text.
std::string with_cleanup_errors(std::string message, const std::vector<NativeErrorInfo>& errors,
                                std::size_t first) {
  for (std::size_t i = first; i < errors.size(); ++i)
    message = fmt::format("{}; stream cleanup error: {}", message, errors[i].to_text());
  return message;
}

}  // namespace

Registries& registries() {
  static Registries instance;
  return instance;
}

std::expected<std::shared_ptr<ClientEntry>, NativeErrorInfo> lookup_client_entry(
    std::int64_t handle) {
  return registries().clients.lookup(handle);
}

std::expected<std::shared_ptr<kivnativeclient_core::KivClient>, NativeErrorInfo> lookup_client(
    std::int64_t handle) {
  auto entry = lookup_client_entry(handle);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return (*entry)->client;
}

std::expected<std::int64_t, NativeErrorInfo> register_client(ClientEntry entry) {
  auto client = entry.client;
  auto entry_ptr = std::make_shared<ClientEntry>(std::move(entry));
  auto handle = registries().clients.insert(client_handle_counter(), std::move(entry_ptr));
  if (!handle && client) client->close();
  return handle;
}

std::expected<void, NativeErrorInfo> destroy_client(Registries& registries, std::int64_t handle,
                                                    const ClientCloser& close_client) {
  if (handle < 1) return {};

  std::vector<NativeErrorInfo> stream_errors;
  {
    TakenStreams taken;
    if (auto poisoned = take_streams(registries, handle, taken)) {
      // Released without being closed: the registries are no longer trustworthy.
      stream_errors.push_back(std::move(*poisoned));
    } else {
      stream_errors = end_streams(taken);
    }
  }

  std::optional<NativeErrorInfo> registry_error;
  auto removed = registries.clients.remove(handle);
  if (!removed) {
    registry_error = std::move(removed.error());
  } else if (*removed && (*removed)->client) {
    if (close_client) {
      close_client(*(*removed)->client);
    } else {
      (*removed)->client->close();
    }
  }

  if (registry_error) {
    NativeErrorInfo info = std::move(*registry_error);
    info.message = with_cleanup_errors(std::move(info.message), stream_errors, 0);
    return std::unexpected(std::move(info));
  }
  if (stream_errors.empty()) return {};
  NativeErrorInfo info = stream_errors.front();
  info.message = with_cleanup_errors(std::move(info.message), stream_errors, 1);
  return std::unexpected(std::move(info));
}

}  // namespace kivnativeclient_jni::kiv_client
