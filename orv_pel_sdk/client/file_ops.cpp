// The file, part and space operations of PelClient.
#include <fmt/format.h>

#include "orv_pel_sdk/client/pel_client.h"
#include "orv_pel_sdk/content_type.h"
#include "orv_pel_sdk/file.h"

namespace orv_pel_sdk {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// Must stay lower case, because it is compared with keys that have already been lowered.
constexpr std::string_view kMetaPrefix = "x-pel-meta-";

// The Range value of a read, or an error for a range the request cannot say.
PelResult<std::optional<std::string>> range_value(const GetFileInput& input) {
  // An explicit range wins over range_start and range_end, which are then ignored. It is passed on
  // as given once it is a valid header value; its syntax is not checked here.
  if (input.range) {
    if (!http::is_valid_header_value(*input.range)) {
      return std::unexpected(
          PelSdkError::client("invalid range header: failed to parse header value"));
    }
    return input.range;
  }
  // Success with an empty optional means that no Range header is wanted, which callers must tell
  // apart from an error.
  if (!input.range_start && !input.range_end) return std::optional<std::string>();
  // A bare end bound is the last byte to read, so the range starts at 0; the
  // suffix form "bytes=-N" would read the last N bytes instead.
  const std::uint64_t start = input.range_start.value_or(0);
  // Equal bounds are allowed and ask for a single byte, since the end is inclusive. Start 5 with
  // end 4 is refused.
  if (input.range_end && *input.range_end < start) {
    return std::unexpected(PelSdkError::client(
        fmt::format("invalid range: start {} is after end {}", start, *input.range_end)));
  }
  // A start of 100 alone gives "bytes=100-", an end of 99 alone gives "bytes=0-99", and both
  // together give "bytes=100-199" for 100 and 199.
  return std::optional<std::string>(input.range_end
                                        ? fmt::format("bytes={}-{}", start, *input.range_end)
                                        : fmt::format("bytes={}-", start));
}

// Keys may come with or without the prefix and in any case: "Color" and "X-Pel-Meta-Color" both
// become "x-pel-meta-color". Keys that differ in the map can therefore end up as the same header
// name.
void add_meta_headers(http::Headers& headers, const std::map<std::string, std::string>& meta) {
  for (const auto& [key, value] : meta) {
    const std::string lowered = http::to_lower(key);
    const std::string name =
        lowered.size() >= kMetaPrefix.size() && lowered.starts_with(kMetaPrefix)
            ? lowered
            : http::to_lower(fmt::format("{}{}", kMetaPrefix, key));
    // An entry that cannot be a header is left out without an error, so the upload goes ahead
    // without it.
    if (!http::is_token(name) || !http::is_valid_header_value(value)) continue;
    file::set_header(headers, name, value);
  }
}

PelResult<void> check_crc(const CrcCell& sink, std::uint64_t reported, std::string_view what) {
  // A null cell means that checking is off. The "expected" in the error text is the value from
  // this side, and "got" is the one the server reported.
  if (!sink) return {};
  const std::uint64_t sent = sink->load();
  if (sent == reported) return {};
  return std::unexpected(PelSdkError::client(
      fmt::format("CRC64 checksum mismatch{}: expected {}, got {}", what, sent, reported)));
}

// Whether the body is in memory and sent whole, so that a CRC-64 of its bytes
// is the CRC-64 of what goes out.
bool sent_whole(const PelRequest& request) {
  const auto& value = request.body.value;
  const bool in_memory =
      std::holds_alternative<Bytes>(value) || std::holds_alternative<std::vector<Bytes>>(value);
  // A content length below the buffer size cuts the body. With 11 bytes in memory and a length of
  // 5, a CRC-64 of all 11 would not match the 5 that go out, so this gives false.
  return in_memory &&
         (!request.content_length || request.content_length == body_content_length(request.body));
}

// The cell the answer's CRC-64 is checked against when checking is on: the
// caller's CRC-64 of an in-memory body, else the digest of the bytes sent.
void set_crc64_sink(PelRequest& request, bool enabled, std::optional<std::uint64_t> handed) {
  // The cell stays null when checking is off, and check_crc takes that as nothing to compare.
  if (!enabled) return;
  // sent_whole reads the body and the content length, so both must be set on the request before
  // this function is called. A caller's CRC-64 for a file, a stream or a shortened buffer is not
  // used, and the cell then starts at 0.
  request.crc64_handed = handed && sent_whole(request);
  request.crc64_sink =
      std::make_shared<std::atomic<std::uint64_t>>(request.crc64_handed ? *handed : 0);
}

}  // namespace

// Sends no query and no headers, and builds the whole result from the response headers.
asio::awaitable<PelResult<HeadFileOutput>> PelClient::head_file(HeadFileInput input) {
  auto path = file_path(input.instance_id, input.space_id, input.file_path);
  if (!path) co_return std::unexpected(path.error());
  auto response = co_await execute_checked("HEAD", std::move(*path), std::nullopt, {});
  if (!response) co_return std::unexpected(response.error());
  HeadFileOutput out;
  out.info = client::response_info(static_cast<std::uint16_t>(response->status), response->headers);
  out.file = describe_file(response->headers, true);
  co_return out;
}

asio::awaitable<PelResult<GetFileOutput>> PelClient::get_file(GetFileInput input) {
  const bool ranged = input.range || input.range_start || input.range_end;
  http::Headers headers;
  auto range = range_value(input);
  if (!range) co_return std::unexpected(range.error());
  // The outer result was checked above; this tests the inner optional, which is empty for a read
  // without a range.
  if (*range) headers.emplace_back("Range", **range);
  if (input.if_match) {
    if (!http::is_valid_header_value(*input.if_match)) {
      co_return std::unexpected(
          PelSdkError::client("invalid if-match header: failed to parse header value"));
    }
    headers.emplace_back("If-Match", *input.if_match);
  }
  QueryPairs query;
  if (input.upload_id) query.emplace_back("uploadId", *input.upload_id);
  if (input.part_number) query.emplace_back("partNumber", std::to_string(*input.part_number));
  auto path = file_path(input.instance_id, input.space_id, input.file_path);
  if (!path) co_return std::unexpected(path.error());
  auto response =
      co_await execute_checked("GET", std::move(*path), std::move(query), std::move(headers));
  if (!response) co_return std::unexpected(response.error());

  GetFileOutput out;
  out.info = client::response_info(static_cast<std::uint16_t>(response->status), response->headers);
  out.file = describe_file(response->headers, false);
  // A content-range that is not printable is treated as absent rather than failing the read.
  if (auto cr = http::find_header(response->headers, "content-range");
      cr && client::is_printable(*cr)) {
    out.content_range = std::string(*cr);
  }
  // The body is not read here. The caller pulls it through the rate limiter, so errors in the data
  // come from the stream and not from this function's result.
  std::unique_ptr<ByteStream> body = std::make_unique<rate_limiter::RateLimitedStream>(
      std::move(response->body), std::move(input.rate_limiter));
  // The CRC-64 is compared only for a whole read, as the digest of a part would not equal that of
  // the file. The answer's content-range is tested as well, which covers a partial answer to a
  // request without a range. A reported 0 means there is nothing to compare.
  if (config_.enable_crc64 && !ranged && out.file.crc64 != 0 && !out.content_range) {
    body = crc_checked_body(std::move(body), out.file.crc64);
  }
  out.body = std::move(body);
  co_return out;
}

asio::awaitable<PelResult<PutFileOutput>> PelClient::put_file(PutFileInput input) {
  auto path = file_path(input.instance_id, input.space_id, input.file_path);
  if (!path) co_return std::unexpected(path.error());
  PelRequest request;
  request.method = "POST";
  request.path = std::move(*path);
  request.content_length = input.content_length;
  // Has to run before the body is moved into the request below.
  if (!request.content_length) request.content_length = co_await content_length_of(input.body);
  request.content_type = input.content_type;
  // The caller's type comes first, then a guess from the path when the configuration allows it.
  // The type can still be unset after that.
  if (!request.content_type && config_.auto_content_type)
    request.content_type = guess_content_type(input.file_path);
  // The query is sent only when the caller made a choice, so an explicit false differs from
  // leaving it unset.
  if (input.auto_index)
    request.query = QueryPairs{{"autoIndex", *input.auto_index ? "true" : "false"}};
  add_meta_headers(request.headers, input.meta);
  if (auto ok =
          file::apply_write_conditions(request.headers, input.forbid_overwrite, input.if_match);
      !ok) {
    co_return std::unexpected(PelSdkError::client(ok.error()));
  }
  request.body = std::move(input.body);
  // Comes after the body and the content length are in place, because the choice of CRC-64 depends
  // on both.
  set_crc64_sink(request, config_.enable_crc64, input.content_crc64);
  request.rate_limiter = std::move(input.rate_limiter);
  // The request is moved away by the call below, so this copy keeps the shared cell reachable for
  // the comparison after the answer.
  const CrcCell sink = request.crc64_sink;
  auto answer = co_await read_json_answer(std::move(request), false);
  if (!answer) co_return std::unexpected(answer.error());
  auto record = decode_answer<PutFileOutput>(*answer);
  if (!record) co_return record;
  // Fields the answer left empty are filled from the input, so the record names the file in either
  // case.
  if (record->instance_id.empty()) record->instance_id = input.instance_id;
  if (record->space_id.empty()) record->space_id = input.space_id;
  if (record->file_path.empty()) record->file_path = input.file_path;
  // A mismatch is found only once the server has answered, so this error does not mean that
  // nothing was sent.
  if (auto ok = check_crc(sink, record->hash_crc64_ecma, ""); !ok)
    co_return std::unexpected(ok.error());
  // The version in the response header replaces whatever the decoded answer put into the record.
  if (auto version = record->request_info.headers.find("x-pel-version-id");
      version != record->request_info.headers.end()) {
    record->version_id = version->second;
  }
  co_return record;
}

// Follows the same order as put_file: length, body, CRC-64 cell, a copy of the cell, then the
// call. The content type is fixed, and neither metadata nor write conditions are sent with a part.
asio::awaitable<PelResult<UploadPartOutput>> PelClient::upload_part(UploadPartInput input) {
  auto path = file_path(input.instance_id, input.space_id, input.file_path, ":uploadPart");
  if (!path) co_return std::unexpected(path.error());
  PelRequest request;
  request.method = "PUT";
  request.path = std::move(*path);
  request.query =
      QueryPairs{{"uploadId", input.upload_id}, {"partNumber", std::to_string(input.part_number)}};
  request.content_length = input.content_length;
  if (!request.content_length) request.content_length = co_await content_length_of(input.body);
  request.content_type = "application/octet-stream";
  request.body = std::move(input.body);
  set_crc64_sink(request, config_.enable_crc64, input.content_crc64);
  request.rate_limiter = std::move(input.rate_limiter);
  const CrcCell sink = request.crc64_sink;
  auto answer = co_await read_json_answer(std::move(request), false);
  if (!answer) co_return std::unexpected(answer.error());
  auto record = decode_answer<UploadPartOutput>(*answer);
  if (!record) co_return record;
  // The part number goes into the error text, giving for part 3 "CRC64 checksum mismatch for part
  // 3: expected ...".
  if (auto ok =
          check_crc(sink, record->hash_crc64_ecma, fmt::format(" for part {}", input.part_number));
      !ok) {
    co_return std::unexpected(ok.error());
  }
  co_return record;
}

// Leaves the request's body at its default, so none is sent, and returns the decoded answer
// without filling any field from the input.
asio::awaitable<PelResult<GetSpaceOutput>> PelClient::get_space(GetSpaceInput input) {
  auto path = space_path(input.instance_id, input.space_id);
  if (!path) co_return std::unexpected(path.error());
  PelRequest request;
  request.method = "GET";
  request.path = std::move(*path);
  auto answer = co_await read_json_answer(std::move(request), true);
  if (!answer) co_return std::unexpected(answer.error());
  co_return decode_answer<GetSpaceOutput>(*answer);
}

}  // namespace orv_pel_sdk
