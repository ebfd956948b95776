// Read and write streams of a core client built for the file-space backend,
// against a running file-space emulator: one object written through a write
// stream in 8 MiB writes, then read back through a read stream in 8 MiB reads
// with the CRC-64 check on; 4 part-upload tasks. Prints "name value" lines (seconds, CPU seconds,
// bytes); bench/pel_stream_bench.sh sets curl beside them.
// usage: pel_stream_bench ENDPOINT AK SK BUCKET KEY SIZE
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/transfer_support.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/read_stream/stream.h"
#include "kivnativeclient_core/write_stream/writer.h"
#include "platform/crc/crc64.h"

namespace core = kivnativeclient_core;

int main(int argc, char** argv) {
  if (argc != 7) {
    fmt::print(stderr, "usage: pel_stream_bench ENDPOINT AK SK BUCKET KEY SIZE\n");
    return 2;
  }
  const std::string bucket = argv[4];
  const std::string key = argv[5];
  const std::int64_t size = std::strtoll(argv[6], nullptr, 10);
  constexpr std::size_t kPiece = 8 << 20;

  core::KivClientConfig config;
  config.backend_type = core::BackendType::OrvanePel;
  config.auth = core::AccessKeyAuth{argv[2], argv[3], ""};
  config.service_domain = core::EndpointDomain{.endpoint = argv[1], .region = "cn-beijing"};
  config.part_sizes = {
      .read_part_size = 8 << 20, .write_part_size = 8 << 20, .copy_part_size = 8 << 20};
  config.enable_crc = true;
  config.max_retry_count = 3;
  // As the public-cloud write benchmark runs its streams.
  config.max_upload_part_tasks = 4;
  auto client = core::KivClient::create(std::move(config));
  if (!client) {
    fmt::print(stderr, "client: {}\n", client.error().format_message());
    return 1;
  }

  std::vector<std::uint8_t> piece(kPiece);
  std::mt19937_64 random(7);
  for (auto& byte : piece) byte = static_cast<std::uint8_t>(random());
  // The expected CRC-64 is worked out before the clock starts, so that the
  // figures hold only the client's own work.
  std::uint64_t written_crc = 0;
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(kPiece)) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kPiece, size - at));
    written_crc = platform::crc::crc64(std::span<const std::uint8_t>(piece.data(), n), written_crc);
  }

  double cpu = bench::cpu_seconds();
  auto started = bench::Clock::now();
  auto writer = (*client)->open_put_stream(bucket, key, {}, std::nullopt);
  if (!writer) {
    fmt::print(stderr, "open write stream: {}\n", writer.error().format_message());
    return 1;
  }
  for (std::int64_t at = 0; at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kPiece, size - at));
    const std::span<const std::uint8_t> bytes(piece.data(), n);
    if (auto wrote = (*writer)->write(bytes); !wrote) {
      fmt::print(stderr, "write: {}\n", wrote.error().format_message());
      return 1;
    }
    at += static_cast<std::int64_t>(n);
  }
  if (auto closed = (*writer)->close(); !closed) {
    fmt::print(stderr, "close: {}\n", closed.error().format_message());
    return 1;
  }
  fmt::print("write_seconds {:.3f}\nwrite_cpu_seconds {:.3f}\n", bench::seconds_since(started),
             bench::cpu_seconds() - cpu);
  if ((*writer)->crc64() != written_crc) {
    fmt::print(stderr, "write: CRC-64 {} of the service, {} written\n", (*writer)->crc64(),
               written_crc);
    return 1;
  }

  cpu = bench::cpu_seconds();
  started = bench::Clock::now();
  auto reader =
      (*client)->open_read_stream(core::KivClient::ReadStreamRequest{.bucket = bucket, .key = key});
  if (!reader) {
    fmt::print(stderr, "open read stream: {}\n", reader.error().format_message());
    return 1;
  }
  std::int64_t moved = 0;
  for (;;) {
    auto got = (*reader)->read_into(moved, static_cast<std::int64_t>(kPiece), false,
                                    [&](std::span<const std::uint8_t> bytes) {
                                      moved += static_cast<std::int64_t>(bytes.size());
                                    });
    if (!got) {
      fmt::print(stderr, "read: {}\n", got.error().format_message());
      return 1;
    }
    if (!*got) break;
  }
  // The stream's own CRC-64 of what it delivered.
  const std::uint64_t read_crc = (*reader)->crc64();
  (*reader)->close();
  fmt::print("read_seconds {:.3f}\nread_cpu_seconds {:.3f}\nbytes {}\n",
             bench::seconds_since(started), bench::cpu_seconds() - cpu, moved);
  (*client)->close();
  if (moved != size || read_crc != written_crc) {
    fmt::print(stderr, "read: {} bytes with CRC-64 {}, expected {} with {}\n", moved, read_crc,
               size, written_crc);
    return 1;
  }
  return 0;
}
