/*
 * Builds plain responses and request ids, reads request bodies under a size limit, and copies a
 * fault rule's wishes into a body shape. Nothing is kept between calls, and body failures come
 * back as values.
 */
#include "emulator/answer.h"

#include <fmt/format.h>

#include <charconv>

namespace emulator {

platform::http::ServerResponse json_response(unsigned status, std::string body) {
  platform::http::ServerResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

platform::http::ServerResponse empty_response(unsigned status) {
  platform::http::ServerResponse r;
  r.status = status;
  return r;
}

std::string request_id_of(std::uint64_t n) {
  // The product wraps modulo 2^64, so n = 1 gives 9E3779B97F4A7C15 followed by 00000001. From 2^32
  // on, the second part grows past eight digits.
  return fmt::format("{:016X}{:08X}", n * 0x9E3779B97F4A7C15ull, n);
}

boost::asio::awaitable<std::expected<std::string, BodyFailure>> read_whole_body(
    platform::http::ServerRequest& request, std::uint64_t limit, std::uint64_t& body_length) {
  std::string out;
  if (auto cl = request.header("content-length")) {
    std::uint64_t n = 0;
    auto r = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    // The whole header must be a number; "12x" stops early and is refused.
    if (r.ec != std::errc{} || r.ptr != cl->data() + cl->size())
      co_return std::unexpected(BodyFailure{BodyFailure::Kind::BadLength, {}});
    // Checked before reserving, so an oversized declared length allocates nothing.
    if (n > limit) co_return std::unexpected(BodyFailure{BodyFailure::Kind::TooLarge, {}});
    out.reserve(n);
  }
  if (!request.body) co_return out;
  for (;;) {
    auto chunk = co_await request.body->next();
    if (!chunk)
      co_return std::unexpected(BodyFailure{BodyFailure::Kind::EndedEarly, chunk.error()});
    if (!*chunk) break;
    // Counted again per chunk, as the length header may be absent.
    if (out.size() + (*chunk)->size() > limit)
      co_return std::unexpected(BodyFailure{BodyFailure::Kind::TooLarge, {}});
    out.append((*chunk)->view());
  }
  body_length = out.size();
  co_return out;
}

void shape_body(BodyShape& shape, const std::optional<FaultRule>& rule) {
  if (rule && rule->action == FaultAction::ShortBody) shape.cut_after = rule->after_bytes;
  if (rule && rule->action == FaultAction::DelayPerMib) shape.delay_per_mib = rule->delay_per_mib;
}

}  // namespace emulator
