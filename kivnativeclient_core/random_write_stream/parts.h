// The parts of a random-write stream: their creation over the remote object,
// the part map's valid and removed parts for a size, and running one
// operation on many parts at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kivnativeclient_core/random_write_stream/types.h"
#include "orv_kiv_sdk/error.h"
#include "platform/async/runtime.h"
#include "platform/async/spawn.h"

namespace kivnativeclient_core::random_write_stream {

// 1 for size 0, else (size - 1) / part_size + 1.
std::int64_t part_count(std::int64_t size, std::int64_t part_size);

// Part `part_number`, Initial, reading its unwritten bytes from the stream's
// remote object when that reaches past the part's first byte.
PartRef new_part(const std::shared_ptr<WriteContext>& wc, std::int64_t part_number);

struct PartSets {
  // Parts 1 to k for the current size, in order.
  std::vector<PartRef> valid;
  // Parts beyond k, taken out of the part map.
  std::vector<PartRef> removed;
};
// With `create`, parts 1 to `count` are made first where missing.
PartSets get_or_create_part_streams(RandomWriteStream& stream, bool create, std::int64_t count);
// References to every part in the map, in no particular order.
std::vector<PartRef> all_parts(RandomWriteStream& stream);

// Marks the stream failed with "{operation}: status is None, likely cancelled"
// and gives the error the caller returns.
KivError status_none(WriteContext& wc, std::string_view operation);

// Adds 1 to the counter `name` with the stream's bucket as label "bucket".
boost::asio::awaitable<void> count_for_bucket(const WriteContext& wc, std::string_view name);

// Runs every operation as its own task on `runtime` and waits for all of
// them; one failing does not stop the others. Results in the given order.
template <class T>
boost::asio::awaitable<std::vector<std::expected<T, platform::async::JoinError>>> join_part_futures(
    platform::async::Runtime& runtime, std::vector<boost::asio::awaitable<T>> operations) {
  std::vector<platform::async::JoinHandle<T>> handles;
  handles.reserve(operations.size());
  for (auto& operation : operations) handles.push_back(runtime.spawn(std::move(operation)));
  std::vector<std::expected<T, platform::async::JoinError>> results;
  results.reserve(handles.size());
  for (auto& handle : handles) results.push_back(co_await handle.join());
  co_return results;
}

}  // namespace kivnativeclient_core::random_write_stream
