// Giving a part's local data back: the pooled buffer to its pool, the local
// file to the disk and its bytes to the write quota.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "kivnativeclient_core/random_write_stream/types.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core::random_write_stream {

// Drops the part's local data whatever its status; Uploaded becomes Initial.
boost::asio::awaitable<KivResult<void>> front_recycle(PartRef part);
// front_recycle, skipped while the stream is Opened.
boost::asio::awaitable<KivResult<void>> do_background_recycle(PartRef part);
// Takes the local data out of `data` (emptying both range sets) and deletes
// it; false when there was none.
boost::asio::awaitable<bool> remove_local_file(std::shared_ptr<PartData> data,
                                               std::shared_ptr<WriteContext> wc);
// Returns a buffer to its pool, or removes a file (two attempts) and gives its
// quota bytes back. A file that cannot be removed keeps its bytes counted and
// is handed to the context's left-over files for a later retry.
boost::asio::awaitable<void> delete_local_data(PartInnerData local,
                                               std::shared_ptr<WriteContext> wc);

// Drops the local copies of the parts whose bytes a written object holds
// (Uploaded outside any open upload); they stay Uploaded and read from that
// object. A stream nobody will write again (a truncate's, once closed) gives
// its memory and disk back this way instead of keeping them until the
// background recycle removes it. Returns the parts that held local data.
boost::asio::awaitable<std::uint64_t> drop_written_local_copies(StreamRef stream);

// How a set of parts is recycled, and the failure log each job writes.
enum class RecycleJob {
  // Parts beyond the end (truncate, front flush, forced close) and aborts.
  Front,
  // The same in a background abort: skipped while the stream is Opened.
  Background,
  // Every part at the context's close.
  Invalidate,
};
// Recycles all `parts` concurrently and waits for them; failures are logged only.
boost::asio::awaitable<void> recycle_parts(std::shared_ptr<WriteContext> wc,
                                           std::vector<PartRef> parts, RecycleJob job);

}  // namespace kivnativeclient_core::random_write_stream
