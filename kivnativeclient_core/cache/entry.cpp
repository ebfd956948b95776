/*
 * Computes where a cached block lives on disk, encodes and decodes its header, and decides whether
 * a stored block may be handed out. make() fills a header from key and data, and to_bytes() lays
 * it out. On the way back from_bytes() only decodes, so check() has to follow with the requested
 * key, block and data. Both the path and the header checksum depend on time_text(), so changing
 * that text makes existing entries impossible to find or verify.
 */
#include "kivnativeclient_core/cache/entry.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "platform/crc/crc32.h"
#include "platform/crypto/sha256.h"

namespace kivnativeclient_core::cache {

namespace {

using platform::time::UtcTime;

// Big-endian, filled from the last byte backwards: 3 at width 4 gives 00 00 00 03. Bits beyond the
// width are dropped.
void put_be(std::uint8_t* out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

std::uint64_t get_be(const std::uint8_t* in, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | in[i];
  return value;
}

// Zero stands for an absent time, so a time exactly at the Unix epoch reads back as absent.
std::int64_t stored_nanos(const std::optional<UtcTime>& time) {
  return time ? platform::time::unix_nanos(*time) : 0;
}

std::optional<UtcTime> from_stored(std::int64_t nanos) {
  if (nanos == 0) return std::nullopt;
  return platform::time::from_unix_nanos(nanos);
}

KivError failure(std::string_view text) { return KivError::client_error(text); }

}  // namespace

std::string time_text(const std::optional<UtcTime>& time) {
  if (!time) return "-262143-01-01T00:00:00Z";
  // Rounds down rather than towards zero, so one nanosecond before 1970 falls on
  // 1969-12-31T23:59:59. Fractions of a second are lost from the text.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*time);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{seconds - days};
  const int year = static_cast<int>(date.year());
  // Years outside four digits carry a sign: 12026 becomes +12026 and -5 becomes -0005.
  const std::string year_text =
      year >= 0 && year <= 9999 ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::string entry_path(std::string_view folder, const BlockCacheKey& key,
                       std::uint64_t block_index) {
  platform::crypto::Sha256 digest;
  const auto feed = [&](std::string_view text) {
    digest.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  // The parts enter one digest with no separators; their order is part of the on-disk layout.
  feed(key.bucket);
  feed(key.key);
  feed(key.etag);
  feed(time_text(key.last_modified));
  const auto hash = digest.finish();
  std::string hex;
  for (const auto byte : hash) hex += fmt::format("{:02x}", byte);
  // A hash starting ab12 puts block 3 at folder/ab/12…/3, so all blocks of one object version
  // share a directory.
  return fmt::format("{}/{}/{}/{}", folder, hex.substr(0, 2), hex.substr(2), block_index);
}

CacheEntryHeader CacheEntryHeader::make(const BlockCacheKey& key, std::uint64_t block_index,
                                        std::uint64_t block_start,
                                        std::span<const std::uint8_t> data, std::int64_t ttl_secs) {
  CacheEntryHeader header;
  header.block_index = block_index;
  header.block_start = block_start;
  header.bucket_crc = platform::crc::crc32(key.bucket);
  header.key_crc = platform::crc::crc32(key.key);
  header.etag_crc = platform::crc::crc32(key.etag);
  header.last_modified = key.last_modified;
  // A time to live past what the stored form can hold means "never expires".
  constexpr std::int64_t kMaxTtl = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 / 2;
  // The limit is 4,611,686,018 seconds, about 146 years. Taking half the nanosecond range leaves
  // room to add the present time without overflow.
  if (ttl_secs > 0 && ttl_secs < kMaxTtl)
    header.expire_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() + std::chrono::seconds(ttl_secs));
  header.data_len = data.size();
  header.data_crc = platform::crc::crc32(data);
  // Must come last, since it reads the fields set above.
  header.checksum = header.compute_checksum(key.key, key.etag);
  return header;
}

std::uint32_t CacheEntryHeader::compute_checksum(std::string_view key,
                                                 std::string_view etag) const {
  // The data length and the three identity CRCs are left out; check() compares those directly.
  const std::string text = fmt::format("{}{}{}{}{}{}{}", block_index, block_start, key, etag,
                                       time_text(last_modified), time_text(expire_at), data_crc);
  return platform::crc::crc32(text);
}

std::array<std::uint8_t, kHeaderLength> CacheEntryHeader::to_bytes() const {
  std::array<std::uint8_t, kHeaderLength> out{};
  put_be(&out[0], block_index, 8);
  put_be(&out[8], block_start, 8);
  put_be(&out[16], bucket_crc, 4);
  put_be(&out[20], key_crc, 4);
  put_be(&out[24], etag_crc, 4);
  put_be(&out[28], static_cast<std::uint64_t>(stored_nanos(last_modified)), 8);
  put_be(&out[36], static_cast<std::uint64_t>(stored_nanos(expire_at)), 8);
  put_be(&out[44], data_len, 8);
  put_be(&out[52], data_crc, 4);
  put_be(&out[56], checksum, 4);
  return out;
}

KivResult<CacheEntryHeader> CacheEntryHeader::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderLength) return std::unexpected(failure("invalid input"));
  const std::uint8_t* in = bytes.data();
  CacheEntryHeader header;
  // Offsets and widths must mirror to_bytes().
  header.block_index = get_be(in, 8);
  header.block_start = get_be(in + 8, 8);
  header.bucket_crc = static_cast<std::uint32_t>(get_be(in + 16, 4));
  header.key_crc = static_cast<std::uint32_t>(get_be(in + 20, 4));
  header.etag_crc = static_cast<std::uint32_t>(get_be(in + 24, 4));
  header.last_modified = from_stored(static_cast<std::int64_t>(get_be(in + 28, 8)));
  header.expire_at = from_stored(static_cast<std::int64_t>(get_be(in + 36, 8)));
  header.data_len = get_be(in + 44, 8);
  header.data_crc = static_cast<std::uint32_t>(get_be(in + 52, 4));
  header.checksum = static_cast<std::uint32_t>(get_be(in + 56, 4));
  return header;
}

KivResult<std::uint32_t> CacheEntryHeader::check(const BlockCacheKey& key,
                                                 std::uint64_t requested_index,
                                                 std::uint64_t requested_start,
                                                 std::span<const std::uint8_t> data) const {
  // Times are compared in stored form, to the nanosecond, which is finer than the seconds that
  // went into the path.
  if (block_index != requested_index || block_start != requested_start ||
      bucket_crc != platform::crc::crc32(key.bucket) || key_crc != platform::crc::crc32(key.key) ||
      etag_crc != platform::crc::crc32(key.etag) ||
      stored_nanos(last_modified) != stored_nanos(key.last_modified))
    return std::unexpected(failure("field mismatch"));
  // Comes before the expiry test, so an altered expiry second is reported as damage rather than as
  // an expired entry.
  if (compute_checksum(key.key, key.etag) != checksum)
    return std::unexpected(failure("checksum mismatch"));
  // An absent expiry never expires.
  if (expire_at && std::chrono::system_clock::now() > *expire_at)
    return std::unexpected(failure("cache expired"));
  // The cheap length comparison spares a CRC pass over data of the wrong size.
  if (data_len != data.size()) return std::unexpected(failure("data len mismatch"));
  const std::uint32_t crc = platform::crc::crc32(data);
  if (crc != data_crc) return std::unexpected(failure("checksum mismatch"));
  return crc;
}

}  // namespace kivnativeclient_core::cache
