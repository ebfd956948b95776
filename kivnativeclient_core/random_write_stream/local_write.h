// One write into a part's local data at a position within the part.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "kivnativeclient_core/random_write_stream/part_error.h"
#include "kivnativeclient_core/random_write_stream/types.h"
#include "platform/bytes/bytes.h"

namespace kivnativeclient_core::random_write_stream {

// Memory grows with zeros up to the write's end; a file first takes the bytes
// it does not hold yet from the write quota (a yield when none is granted).
boost::asio::awaitable<PartResult<void>> write_local(PartInnerData& local,
                                                     std::shared_ptr<WriteContext> wc,
                                                     platform::bytes::Bytes bytes,
                                                     std::int64_t position);

}  // namespace kivnativeclient_core::random_write_stream

namespace kivnativeclient_core::random_write_stream {

// Creates (or truncates) the private (0600) local data file at `path` and its
// slot in the stream's file-slot pool; the error text is the system's.
boost::asio::awaitable<KivResult<FileData>> create_local_file(std::string path,
                                                              std::shared_ptr<WriteContext> wc);

}  // namespace kivnativeclient_core::random_write_stream
