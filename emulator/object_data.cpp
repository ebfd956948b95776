/*
 * Turns the body of an object write into Bytes, within a limit taken from the object size and,
 * without a data folder, from the memory left. A declared length over the limit is refused before
 * the body is read. After that the body goes either through read_body into a string, or chunk by
 * chunk into an unlinked file whose read-only mapping the returned Bytes keep alive.
 */
#include "emulator/object_data.h"

#include "platform/text/os_error.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <charconv>

namespace emulator {

namespace asio = boost::asio;
using platform::bytes::Bytes;

namespace {

// Owns one mapped region. It is held through a shared_ptr, because a plain copy would unmap the
// same region twice.
struct Mapping {
  void* address = nullptr;
  std::size_t length = 0;
  ~Mapping() {
    if (address) ::munmap(address, length);
  }
};

// Closes the descriptor on each way out of the coroutine. A mapping made from it stays valid after
// the close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

ServiceError io_error(std::string what) {
  return ServiceError{500, "InternalError", "data folder: " + what, ""};
}

// With 8 GiB allowed and 6 GiB used, at most 2 GiB may come in, or less if max_object_size is
// smaller. The test for used >= max keeps the unsigned subtraction from wrapping to a huge limit.
std::uint64_t limit_for(const Call& call) {
  const auto& config = call.config();
  std::uint64_t limit = config.max_object_size;
  if (config.data_dir.empty()) {
    const std::uint64_t used =
        call.service.store().bytes_in_memory.load();  // the store checks again
    limit = std::min(limit, used >= config.max_memory_bytes ? 0 : config.max_memory_bytes - used);
  }
  return limit;
}

asio::awaitable<std::expected<Bytes, ServiceError>> read_to_file(Call& call, std::uint64_t limit) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string path =
      fmt::format("{}/obj-{}-{}", call.config().data_dir, ::getpid(), counter.fetch_add(1));
  // The process id and a counter shared by all calls make the name distinct, and O_EXCL refuses a
  // file that is already there.
  Fd file{::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (file.fd < 0) co_return std::unexpected(io_error("cannot create a file"));
  // The name goes at once; the data stays reachable through the descriptor and the mapping.
  ::unlink(path.c_str());
  std::uint64_t total = 0;
  if (call.request.body) {
    for (;;) {
      auto chunk = co_await call.request.body->next();
      if (!chunk)
        co_return std::unexpected(ServiceError{
            400, "IncompleteBody", "the request body ended early: " + chunk.error(), ""});
      if (!*chunk) break;
      // Counted and checked before the write, so the file does not grow past the limit even when
      // no length was declared.
      total += (*chunk)->size();
      if (total > limit)
        co_return std::unexpected(
            ServiceError{400, "EntityTooLarge",
                         "your proposed upload exceeds the maximum allowed size", "0017-00000020"});
      auto view = (*chunk)->view();
      // write may take only part of the data; the rest is offered again.
      while (!view.empty()) {
        const auto n = ::write(file.fd, view.data(), view.size());
        if (n < 0) co_return std::unexpected(io_error("write failed"));
        view.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }
  call.body_length = total;
  // mmap refuses a length of zero, so an empty body gets empty Bytes and no mapping.
  if (total == 0) co_return Bytes();
  auto mapping = std::make_shared<Mapping>();
  mapping->address = ::mmap(nullptr, total, PROT_READ, MAP_SHARED, file.fd, 0);
  if (mapping->address == MAP_FAILED) {
    // MAP_FAILED is not null; left in place, the destructor would try to unmap it.
    mapping->address = nullptr;
    co_return std::unexpected(io_error("mmap failed"));
  }
  mapping->length = total;
  const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(mapping->address),
                                           total);
  co_return Bytes::from_owner(std::move(mapping), data);
}

}  // namespace

asio::awaitable<std::expected<Bytes, ServiceError>> read_object_data(Call& call) {
  const auto limit = limit_for(call);
  // A length that cannot be parsed is passed over here, since the limit also goes to the code that
  // reads the body.
  if (auto cl = call.header("content-length")) {
    std::uint64_t n = 0;
    auto r = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (r.ec == std::errc{} && n > limit) {
      // The size itself is allowed, so the memory bound is what refused it. With 5 GiB per object
      // and 2 GiB of memory left, a declared 3 GiB answers 507 and 6 GiB answers 400.
      if (n <= call.config().max_object_size)
        co_return std::unexpected(
            ServiceError{507, "InsufficientStorage", "the emulator's memory limit is reached", ""});
      co_return std::unexpected(
          ServiceError{400, "EntityTooLarge",
                       "your proposed upload exceeds the maximum allowed size", "0017-00000020"});
    }
  }
  if (!call.config().data_dir.empty()) co_return co_await read_to_file(call, limit);
  auto body = co_await read_body(call, limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return Bytes::from_string(std::move(*body));
}

}  // namespace emulator
