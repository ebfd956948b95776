#include "kivnativeclient_core/common/streaming_copy.h"

#include <emmintrin.h>

#include <cstring>

namespace kivnativeclient_core {

namespace {
// Below this a plain copy costs less: the digest of a small write reads it
// back from the cache at once, and the store fence is paid per call.
constexpr std::size_t kMinStreamed = 64 * 1024;
constexpr std::size_t kLine = 64;
}  // namespace

void copy_streaming(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
  if (count < kMinStreamed) {
    std::memcpy(to, from, count);
    return;
  }
  // Streaming stores need a 16-byte aligned destination: the head up to the
  // next cache line and the tail are copied plainly.
  const std::size_t head = (kLine - reinterpret_cast<std::uintptr_t>(to) % kLine) % kLine;
  std::memcpy(to, from, head);
  to += head;
  from += head;
  count -= head;
  const std::size_t body = count - count % kLine;
  for (std::size_t at = 0; at < body; at += kLine) {
    const auto* in = reinterpret_cast<const __m128i*>(from + at);
    auto* out = reinterpret_cast<__m128i*>(to + at);
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    const __m128i d = _mm_loadu_si128(in + 3);
    _mm_stream_si128(out, a);
    _mm_stream_si128(out + 1, b);
    _mm_stream_si128(out + 2, c);
    _mm_stream_si128(out + 3, d);
  }
  // Streaming stores are weakly ordered: the fence makes them visible before
  // the buffer is handed on (and before the digest reads it back).
  _mm_sfence();
  std::memcpy(to + body, from + body, count - body);
}

}  // namespace kivnativeclient_core
