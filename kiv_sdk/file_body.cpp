/*
 * Opens a range of a file as an upload body, through the asynchronous reader when there is a
 * runtime and through FileSource otherwise, and reports how many bytes will be sent.
 */
#include "kiv_sdk/file_body.h"

#include "kiv_sdk/body_source.h"
#include "orv_kiv_sdk/asynchronous/file.h"

namespace kiv_sdk {

boost::asio::awaitable<KivResult<OpenedFileBody>> open_file_body(platform::async::Runtime* runtime,
                                                                 std::string path,
                                                                 std::int64_t offset,
                                                                 std::int64_t length) {
  namespace file = orv_kiv_sdk::asynchronous::file;
  if (runtime) {
    auto opened = co_await file::open_file_range(*runtime, std::move(path), offset, length);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // Copied first, because the braces below are evaluated left to right and `opened` is moved
    // from by then.
    const std::optional<std::uint64_t> send = opened->length;
    co_return OpenedFileBody{file::body_stream(std::move(*opened)), send};
  }
  auto opened = FileSource::open(path, offset, 0);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::optional<std::uint64_t> send;
  if (length >= 0) {
    send = static_cast<std::uint64_t>(length);
  } else if (opened->file_size) {
    // With 100 bytes and offset 30 this gives 70. The unsigned subtraction needs an offset within
    // the file size, or it would wrap.
    send = *opened->file_size - static_cast<std::uint64_t>(offset);
  }
  opened->source->set_expected(send);
  co_return OpenedFileBody{std::move(opened->source), send};
}

}  // namespace kiv_sdk
