/*
 * Encodes through OpenSSL and decodes through lookup tables built at compile time. Both decoders
 * share one symbol loop but treat padding differently: the standard one strips it first, the
 * URL-safe one rejects it as a foreign character. URL-safe encoding rewrites the standard output.
 */
#include "platform/crypto/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace platform::crypto {
namespace {

// Entries are 0 to 63 for alphabet characters and -1 for the rest, '=' included, so padding left
// in the text fails the lookup.
constexpr std::array<std::int8_t, 256> make_decode_table(char c62, char c63) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}

constexpr auto kStandard = make_decode_table('+', '/');
constexpr auto kUrlSafe = make_decode_table('-', '_');

// Decodes unpadded symbols; a lone trailing symbol or set unused bits fail.
std::optional<std::vector<std::uint8_t>> decode_symbols(std::string_view text,
                                                        const std::array<std::int8_t, 256>& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    // For "Zm", acc is 25 << 6 | 38 = 1638 with 12 bits: 1638 >> 4 = 102 ('f') goes out, and the
    // low 4 bits, value 6, wait for the next symbol.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1U << bits) - 1;
    }
  }
  // Up to 4 unused bits remain here: "Zh" leaves the value 1 and fails, "Zg" leaves 0 and passes.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  // OpenSSL takes an int length; pieces of a multiple of 3 bytes concatenate.
  constexpr std::size_t kPiece = std::size_t{3} << 28;
  // The extra byte takes the NUL that EVP_EncodeBlock writes after its text. The returned count
  // leaves it out, so the next piece overwrites it and the final resize drops it.
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kPiece);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written), data.data(), static_cast<int>(n)));
    data = data.subspan(n);
  }
  out.resize(written);
  return out;
}

std::string base64_encode(std::string_view data) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' come off, so "Z===" still holds one and fails in the table.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_symbols(text.substr(0, text.size() - pad), kStandard);
}

std::string base64url_encode_nopad(std::span<const std::uint8_t> data) {
  std::string out = base64_encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string base64url_encode_nopad(std::string_view data) {
  return base64url_encode_nopad(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<std::vector<std::uint8_t>> base64url_decode_nopad(std::string_view text) {
  return decode_symbols(text, kUrlSafe);
}

}  // namespace platform::crypto
