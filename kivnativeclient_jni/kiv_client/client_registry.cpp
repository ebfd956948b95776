/*
 * Keeps the registries that turn Java handles into clients and streams, and takes a client down in
 * a fixed order. Lookups hand out shared pointers, so a caller's client object outlives its
 * removal from the registry. Destroying first takes the client's streams out and ends them, then
 * removes and closes the client, and reports errors from both stages only at the end.
 */
#include "kivnativeclient_jni/kiv_client/client_registry.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/list_stream/stream.h"
#include "kivnativeclient_core/list_version_stream/stream.h"
#include "kivnativeclient_core/walk_stream.h"
#include "platform/log/log.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

// The handle travels with its entry so that a failed abort can be logged by number.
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
  // Generic because each registry holds another entry type. On an error it returns before touching
  // the target, which then stays empty.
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

constexpr std::string_view kTarget = "kivnativeclient_jni::kiv_client";

// Closes what was taken; returns the first failure of the write-stream aborts
// and logs the others.
std::optional<NativeErrorInfo> end_streams(TakenStreams& taken) {
  // The result of ending a read is dropped on purpose; only write streams can make this function
  // return an error.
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
  std::optional<NativeErrorInfo> first;
  // A failure does not stop the loop, so each write stream gets its turn. If three aborts fail,
  // the first error is returned and the other two are logged.
  for (auto& [handle, entry] : taken.writes) {
    if (!entry || !entry->end) continue;
    auto ended = entry->end();
    if (ended) continue;
    if (!first) {
      first = std::move(ended.error());
    } else {
      platform::log::warn(kTarget, "abort of write stream {} failed: {}", handle,
                          ended.error().to_text());
    }
  }
  return first;
}

}  // namespace

// Built on the first call, which C++ guarantees to happen once even when threads race for it.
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
  // Copied before the entry is moved away, because the client must still be reachable for closing
  // if the insert fails.
  auto client = entry.client;
  auto entry_ptr = std::make_shared<ClientEntry>(std::move(entry));
  auto handle = registries().clients.insert(client_handle_counter(), std::move(entry_ptr));
  if (!handle && client) client->close();
  return handle;
}

// A handle below 1 counts as already done. The registries and the closing step are parameters, so
// a caller can supply its own of each.
std::expected<void, NativeErrorInfo> destroy_client(Registries& registries, std::int64_t handle,
                                                    const ClientCloser& close_client) {
  if (handle < 1) return {};

  std::optional<NativeErrorInfo> stream_error;
  {
    // The scope ends before the client is removed, so these references to its streams are dropped
    // first.
    TakenStreams taken;
    // A poisoned registry leaves what was taken released without being closed:
    // the registries are no longer trustworthy.
    stream_error = take_streams(registries, handle, taken);
    if (!stream_error) stream_error = end_streams(taken);
  }

  std::optional<NativeErrorInfo> registry_error;
  // Runs even when the stream stage failed, so a stream error cannot keep the client registered. A
  // removal that finds no entry is not an error.
  auto removed = registries.clients.remove(handle);
  if (!removed) {
    registry_error = std::move(removed.error());
  } else if (*removed && (*removed)->client) {
    // A supplied closer replaces the plain close; the two are never both run.
    if (close_client) {
      close_client(*(*removed)->client);
    } else {
      (*removed)->client->close();
    }
  }

  // The registry error leads and a stream error is appended to its message, as in "A; stream
  // cleanup error: B". A stream error is returned by itself only when the removal succeeded.
  if (registry_error) {
    NativeErrorInfo info = std::move(*registry_error);
    if (stream_error)
      info.message =
          fmt::format("{}; stream cleanup error: {}", info.message, stream_error->to_text());
    return std::unexpected(std::move(info));
  }
  if (stream_error) return std::unexpected(std::move(*stream_error));
  return {};
}

}  // namespace kivnativeclient_jni::kiv_client
