/*
 * Keeps a stream's numbered parts in step with its current size. Part numbers start at 1, and a
 * part's byte range follows from its number and the context's part size. The part map and the
 * highest part number are shared state, used here under the map's mutex. Two small helpers count a
 * metric per bucket and report a part whose status is gone.
 */
#include "kivnativeclient_core/random_write_stream/parts.h"

#include "kivnativeclient_core/random_write_stream/part_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "kivnativeclient_core/random_write_stream/status.h"

namespace kivnativeclient_core::random_write_stream {

// With part size 4, size 8 gives 7 / 4 + 1 = 2 and size 9 gives 3. Size 0 still gives one part.
std::int64_t part_count(std::int64_t size, std::int64_t part_size) {
  return size <= 0 ? 1 : (size - 1) / part_size + 1;
}

PartRef new_part(const std::shared_ptr<WriteContext>& wc, std::int64_t part_number) {
  auto part = std::make_shared<PartWriteStream>();
  part->write_context = wc;
  part->part_number = part_number;
  // Both offsets are inclusive: with part size 100, part 2 spans 100 to 199.
  part->first_offset = wc->part_size * (part_number - 1);
  part->last_offset = wc->part_size * part_number - 1;
  auto data = std::make_shared<PartData>();
  // A remote object of 100 bytes reaches part 1 but not part 2, which starts at offset 100 and so
  // gets no remote source.
  if (auto remote = remote_object(*wc); remote && remote->size > part->first_offset)
    data->remote_source = RemoteObjectSource{remote->key, remote->etag, remote->size};
  part->status = PartStatus{PartInitial{}, std::move(data)};
  return part;
}

PartSets get_or_create_part_streams(RandomWriteStream& stream, bool create, std::int64_t count) {
  const auto& wc = stream.write_context;
  const std::int64_t k = part_count(wc->size.load(), wc->part_size);
  std::unique_lock lock(stream.part_map_mutex);
  auto ensure = [&](std::int64_t n) -> PartRef& {
    // Indexing inserts an empty slot for a new number, which the next line fills at once, so no
    // null part stays in the map.
    auto& slot = stream.parts[n];
    if (!slot) slot = new_part(wc, n);
    return slot;
  };
  if (create && count > 0) {
    for (std::int64_t n = 1; n <= count; ++n) {
      if (stream.parts.contains(n)) continue;
      stream.highest_part_number = std::max(stream.highest_part_number, n);
      ensure(n);
    }
  }
  PartSets sets;
  const std::int64_t highest = std::max<std::int64_t>(stream.highest_part_number, 1);
  // With `k` 2 and a highest number of 4, parts 1 and 2 are valid, created if absent, while 3 and
  // 4 leave the map. Removed parts are only handed over; their local data is still to be recycled.
  for (std::int64_t n = 1; n <= std::max(highest, k); ++n) {
    if (n <= k) {
      sets.valid.push_back(ensure(n));
    } else if (auto found = stream.parts.find(n); found != stream.parts.end()) {
      sets.removed.push_back(std::move(found->second));
      stream.parts.erase(found);
    }
  }
  stream.highest_part_number = k;
  return sets;
}

// Returns shared copies, so callers can await on each part without holding the map mutex.
std::vector<PartRef> all_parts(RandomWriteStream& stream) {
  std::unique_lock lock(stream.part_map_mutex);
  std::vector<PartRef> parts;
  parts.reserve(stream.parts.size());
  for (const auto& [number, part] : stream.parts) parts.push_back(part);
  return parts;
}

boost::asio::awaitable<void> count_for_bucket(const WriteContext& wc, std::string_view name) {
  if (!wc.handles.metrics) co_return;
  const std::array<MetricLabel, 1> labels{MetricLabel{"bucket", wc.bucket}};
  co_await wc.handles.metrics->counter(name, 1, labels);
}

KivError status_none(WriteContext& wc, std::string_view operation) {
  // Beyond building an error, this marks the whole stream failed; only that mark names the
  // operation.
  mark_failed(wc, fmt::format("{}: status is None, likely cancelled", operation));
  return KivError::client_error("PartWriteStream status is None, operation cannot proceed");
}

}  // namespace kivnativeclient_core::random_write_stream
