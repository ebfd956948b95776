/*
 * Runs the internal client's object, bucket, multipart and credential calls. An operation wraps
 * its input in a Translator, which builds the request when called, and passes it to do_request
 * with the parser for the answer. For a single attempt, send_once builds the request, fills in the
 * bucket, timeout and identity token, and send_attempt signs it, checks its headers, wraps the
 * upload body and sends it. The transfer record travels with the request and carries checksum
 * settings and results to whoever reads the answer. Signing credentials can be replaced while
 * requests are running, so an attempt works on a snapshot.
 */
#include "kiv_sdk/kiv.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv_sdk/internal.h"
#include "kiv_sdk/transfer_body.h"
#include "platform/log/log.h"
#include "platform/text/ascii.h"
#include "platform/text/trim.h"
#include "platform/time/saturating.h"

namespace kiv_sdk {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "kiv_sdk::kiv";
constexpr std::string_view kTokenHeader = "x-kiv-jortoken-with-acp";
// Bounds how much of a credential answer is held in memory; a body of exactly this size is still
// accepted.
constexpr std::uint64_t kCredentialBodyLimit = 65'536;

bool has_control_byte(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control bytes.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// Accepts the characters HTTP allows in a header name. "x-kiv-if-match" passes; "a b", "a:b" and
// the empty name do not, so a name cannot break up the header line.
bool is_token_name(std::string_view name) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// "+12" is 12; anything that is not a signed decimal is -1.
std::int64_t declared_length(std::string_view text) {
  // from_chars takes a minus sign but no plus, hence the removal. It also stops quietly at the
  // first foreign character, which is why the end is compared: "12x" parses as 12 but ends early
  // and gives -1. An overflowing number gives -1 as well.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? value : -1;
}

// Uses the steady clock, so a change of the system time does not distort the cost. Fractions are
// cut off: 1.9 ms is logged as 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The default wait between attempts when the client was given no Sleeper. The timer runs on the
// executor of the awaiting coroutine and lives in this coroutine's frame until the wait is over.
// The error goes into ec and is dropped, so a cancelled wait ends early instead of throwing from
// async_wait.
asio::awaitable<void> timer_sleep(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           platform::time::deadline_after(wait));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Gives a request that is already built the awaitable shape of a Translator, so plain inputs and
// file inputs, whose trans_async really waits, go through the same path. The argument is taken by
// value and lives in the coroutine frame, so nothing refers back to the lambda that called it.
asio::awaitable<KivResult<TranslatedRequest>> ready(KivResult<TranslatedRequest> request) {
  co_return request;
}

asio::awaitable<KivResult<InternalKivClient::CredentialAnswer>> read_exchanged_credentials(
    TranslatedRequest, platform::http::Response response, internal::ResponseHead head) {
  std::string buffer;
  // A response without a body skips the loop, leaving an empty buffer for the JSON parser to
  // judge. Otherwise reading goes on until the stream yields an empty optional, its end mark; a
  // failed read discards what was collected.
  while (response.body) {
    auto chunk = co_await response.body->next();
    if (!chunk) {
      co_return std::unexpected(KivError::client_error_with_cause(
          "credential response read failed", orv_kiv_sdk::KivErrorCauseKind::IoError,
          std::move(chunk.error())));
    }
    if (!*chunk) break;
    // Tested before appending, so the buffer itself does not grow past the limit: with 65,000
    // bytes held, a chunk of 600 would make 65,600 and is refused.
    if (buffer.size() + (*chunk)->size() > kCredentialBodyLimit) {
      co_return orv_kiv_sdk::fail("credential response is too large");
    }
    buffer.append((*chunk)->view());
  }
  auto pair = ExchangedCredentials::from_json(buffer);
  if (!pair) {
    co_return std::unexpected(KivError::client_error_from_string(
        fmt::format("invalid credential response: {}", pair.error().to_string())));
  }
  // Trimming is for the test alone. Keys that pass are returned with the white space they came
  // with.
  if (platform::text::trim_whitespace(pair->access_key).empty() ||
      platform::text::trim_whitespace(pair->secret_key).empty()) {
    co_return orv_kiv_sdk::fail("credential response contains a blank AK/SK");
  }
  co_return InternalKivClient::CredentialAnswer{std::move(head.info), std::move(*pair)};
}

}  // namespace

// Takes over the parts it is handed. The credentials are converted at once into the immutable form
// the signer uses, and a missing sleep function is replaced by timer_sleep, so retry_sleep can
// call sleep_ without checking it.
InternalKivClient::InternalKivClient(Parts parts)
    : bucket_(std::move(parts.bucket)),
      transport_(std::move(parts.transport)),
      config_(std::move(parts.config)),
      token_provider_(std::move(parts.token_provider)),
      jor_acp_(parts.jor_acp),
      credentials_(std::make_shared<const SigningCredentials>(
          signing_credentials_from_source(parts.credentials, true))),
      sleep_(parts.sleep ? std::move(parts.sleep) : Sleeper(timer_sleep)),
      runtime_(parts.runtime) {}

// Publishes a complete new set in one step instead of changing the current one. An attempt that
// has already loaded the old set keeps it alive through its shared pointer and signs with it to
// the end; attempts that load later get the new one.
void InternalKivClient::set_credentials(CredentialSource credentials) {
  credentials_.store(std::make_shared<const SigningCredentials>(
      signing_credentials_from_source(credentials, true)));
}

asio::awaitable<KivResult<std::string>> InternalKivClient::fetch_identity_token() {
  // The provider is optional at construction, so its absence shows up here, when a token is first
  // needed.
  if (!token_provider_) co_return orv_kiv_sdk::fail("JOR token provider is not configured");
  co_return co_await token_provider_->token();
}

// Performs one attempt and returns the request along with the response, since the request carries
// the transfer record that send_attempt may have filled. The request is built anew on each call;
// that matters because send_attempt moves the body out of it.
asio::awaitable<KivResult<std::pair<TranslatedRequest, platform::http::Response>>>
InternalKivClient::send_once(const Translator& trans, bool& never_connected) {
  // The snapshot is held across the waits below, so a set_credentials call in the meantime can
  // neither free nor alter what this attempt signs with.
  const std::shared_ptr<const SigningCredentials> credentials = credentials_.load();
  auto built = co_await trans();
  if (!built) co_return std::unexpected(std::move(built.error()));
  TranslatedRequest request = std::move(*built);
  // A bucket chosen by the translator wins over the client's own, which is what bucketless
  // requests such as the credential exchange get.
  if (request.bucket.empty()) request.bucket = bucket_;
  if (config_->server_timeout_secs) {
    // Set before send_attempt signs, so the signer sees it; it replaces a "timeout" the translator
    // may have set. A setting of 5 becomes "5s".
    request.query.insert_or_assign("timeout", fmt::format("{}s", *config_->server_timeout_secs));
  }
  if (jor_acp_) {
    auto present = request.headers.find(std::string(kTokenHeader));
    std::string token;
    // A token already on the request is used as it is, which spares the provider call. This is
    // also how the credential exchange, which brings its own token, gets through here without
    // fetching a second one.
    if (present != request.headers.end()) {
      token = present->second;
    } else {
      auto fetched = co_await fetch_identity_token();
      if (!fetched) co_return std::unexpected(std::move(fetched.error()));
      token = std::move(*fetched);
    }
    // Checked for both sources of the token, so that the error names the token rather than a
    // general header value.
    if (has_control_byte(token)) co_return orv_kiv_sdk::fail("invalid JOR token header value");
    request.headers.insert_or_assign(std::string(kTokenHeader), std::move(token));
    // From here on the token stands in for a signature: send_attempt skips both signing steps when
    // this is set.
    request.token_authenticated = true;
  }
  auto response = co_await send_attempt(request, *credentials, never_connected);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::pair{std::move(request), std::move(*response)};
}

// Turns a built request into bytes on the wire. The order matters: the copy source header must
// exist before the request is signed, and headers are checked after signing so that the check
// covers the map as signing left it. The request is changed in place: its body is moved out and
// its transfer record may be created or filled.
asio::awaitable<KivResult<platform::http::Response>> InternalKivClient::send_attempt(
    TranslatedRequest& request, const SigningCredentials& signing, bool& never_connected) {
  if (request.copy_source_key) {
    // The source bucket is the request's own, so a copy stays within one bucket; that is why
    // send_once fills in the bucket first. A missing version id becomes "" and leaves out the
    // "versionId" part.
    const std::string source = internal::copy_source_header(
        request.bucket, *request.copy_source_key, request.copy_source_version_id.value_or(""));
    request.headers.insert_or_assign("x-kiv-copy-source", source);
    // With token authentication the header is still sent, but without a copy signature.
    if (!request.token_authenticated) {
      auto signed_copy = signer::sign_copy_source(signing, request, *config_, source);
      if (!signed_copy) co_return std::unexpected(std::move(signed_copy.error()));
    }
  }
  if (!request.token_authenticated) {
    auto signed_ok = signer::sign_request(signing, request, *config_);
    if (!signed_ok) co_return std::unexpected(std::move(signed_ok.error()));
  }
  // A header the request cannot carry fails it: dropping a guard such as
  // "x-kiv-if-match" or "Content-MD5" would send an unguarded write.
  std::int64_t expected = -1;
  // Besides the check, the loop picks up the declared body length. It stays -1 when there is none
  // or when it is no number, and a negative value later counts as unknown.
  for (const auto& [name, value] : request.headers) {
    if (!is_token_name(name)) {
      co_return std::unexpected(KivError::client_error_from_string(
          fmt::format("invalid request header name {:?}", name)));
    }
    if (has_control_byte(value)) {
      co_return std::unexpected(KivError::client_error_from_string(
          fmt::format("invalid value of request header {}", name)));
    }
    if (name == "Content-Length" || name == "content-length") expected = declared_length(value);
  }
  // Added once the loop is through, so it needs its own check. Unlike the request's other headers,
  // a value with control bytes is left out here and does not fail the request.
  if (!has_control_byte(config_->remote_qsn)) {
    request.headers.insert_or_assign("x-kiv-remote-qsn", config_->remote_qsn);
  }

  // Only a whole object can be checked against the object's CRC-64.
  const bool ranged = std::any_of(
      request.headers.begin(), request.headers.end(),
      [](const auto& h) { return platform::text::eq_ignore_ascii_case(h.first, "Range"); });
  // A read by part number also covers only a piece of the object, so it is excluded like a range.
  // The flag is left in the transfer record because the body is read after this method has
  // returned.
  if (request.operation == "GetObject" && config_->enable_crc && !ranged &&
      !request.query.contains("partNumber")) {
    if (!request.transfer) request.transfer = std::make_shared<TransferRecord>();
    request.transfer->check_download_crc64 = true;
  }
  const bool upload = internal::is_upload(request.operation);
  const bool crc_on = upload && config_->enable_crc;
  std::shared_ptr<std::uint64_t> crc;
  std::optional<std::uint64_t> handed_crc;
  std::unique_ptr<platform::bytes::ByteStream> body = std::move(request.body);
  if (body && upload) {
    // Records that the length was declared. Creating the record here also means that an upload
    // with a known length is wrapped below even when CRC is off.
    if (expected >= 0) {
      if (!request.transfer) request.transfer = std::make_shared<TransferRecord>();
      request.transfer->length_known = true;
    }
    std::shared_ptr<RateLimiter> limiter =
        request.transfer ? request.transfer->rate_limiter : nullptr;
    // A CRC-64 the caller handed for the whole body stands for the digest,
    // unless the body continues earlier bytes the digest would start from.
    if (crc_on && request.transfer && request.transfer->handed_crc64 &&
        request.transfer->initial_crc64.value_or(0) == 0) {
      handed_crc = request.transfer->handed_crc64;
    } else if (crc_on) {
      // The digest starts from the checksum of the bytes before this body, or from 0 when there
      // are none. An append with an initial value of 0x1234 thus begins at 0x1234, and the result
      // covers the earlier bytes as well.
      crc = std::make_shared<std::uint64_t>(
          request.transfer ? request.transfer->initial_crc64.value_or(0) : 0);
    }
    // Without CRC and without a record there is nothing to count, limit or check, so the stream
    // goes to the transport unwrapped.
    if (crc_on || request.transfer) {
      std::optional<std::uint64_t> length;
      if (expected >= 0) length = static_cast<std::uint64_t>(expected);
      // The wrapper shares crc with this coroutine, which is how the digest gets back here after
      // the body has been handed over. A null crc means no digest: CRC is off or the caller's
      // value is used. An empty length means none was declared.
      body = std::make_unique<UploadBody>(std::move(body), length, crc, std::move(limiter));
    }
  }
  auto response =
      co_await transport_->send(request.method, request.headers, std::move(body), request.bucket,
                                request.key, request.query, &never_connected);
  // A failed send leaves crc64 in the record unset by this attempt, as the digest may cover only
  // part of the body.
  if (!response) co_return response;
  // Read only now because the value changes while the body is being sent. The record may not exist
  // yet: with CRC on, a body of unknown length gets this far without one.
  if (crc) {
    if (!request.transfer) request.transfer = std::make_shared<TransferRecord>();
    request.transfer->crc64 = *crc;
  } else if (handed_crc) {
    // No null check is needed: handed_crc is set only from an existing transfer record.
    request.transfer->crc64 = handed_crc;
  }
  co_return response;
}

void InternalKivClient::log_success(std::string_view operation, const RequestInfo& info,
                                    std::chrono::steady_clock::time_point start) const {
  platform::log::info(kTarget, "do {} succeed, http status: {}, request id: {}, cost: {} ms",
                      operation, info.status_code, info.request_id, elapsed_ms(start));
}

void InternalKivClient::log_failure(std::string_view operation, const KivError& error,
                                    std::chrono::steady_clock::time_point start) const {
  // An error that carries a server answer has a status, request id and error code to log. Other
  // errors have none of these and fall through to the short line at the end, which leaves out the
  // error text.
  if (const auto* server = error.server()) {
    constexpr std::string_view kFinished =
        "do {} finished, http status: {}, request id: {}, ec: {}, cost: {} ms";
    if (server->status_code >= 500) {
      platform::log::info(kTarget, kFinished, operation, server->status_code, server->request_id,
                          server->ec, elapsed_ms(start));
    } else {
      platform::log::warn(kTarget, kFinished, operation, server->status_code, server->request_id,
                          server->ec, elapsed_ms(start));
    }
    return;
  }
  platform::log::warn(kTarget, "do {} failed, cost: {} ms", operation, elapsed_ms(start));
}

// Leaves the length of the wait to retry_wait, which gets the attempt number, the server's
// requested delay and the request timeout. Waiting through sleep_ lets a Sleeper given at
// construction replace the real timer.
asio::awaitable<void> InternalKivClient::retry_sleep(std::uint64_t attempt,
                                                     std::int64_t retry_after_secs) {
  co_await sleep_(internal::retry_wait(attempt, retry_after_secs,
                                       config::as_millis(config_->request_timeout_ms)));
}

// The pattern of the operations below: the lambda refers to the caller's input, and trans() runs
// when the translator is called, not here. The input must therefore stay alive and unchanged until
// the returned awaitable has finished. Awaiting do_request inside this coroutine keeps the
// parameter reference the lambda captured in place.
asio::awaitable<KivResult<HeadObjectOutput>> InternalKivClient::head_object(
    const HeadObjectInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<HeadObjectOutput>("HeadObject", input.key, std::move(trans),
                                                  &HeadObjectOutput::parse);
}

asio::awaitable<KivResult<GetObjectOutput>> InternalKivClient::get_object(
    const GetObjectInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<GetObjectOutput>("GetObject", input.key, std::move(trans),
                                                 &GetObjectOutput::parse);
}

asio::awaitable<KivResult<FileStatusOutput>> InternalKivClient::get_file_status(
    const GetFileStatusInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<FileStatusOutput>("GetFileStatus", input.key, std::move(trans),
                                                  &FileStatusOutput::parse);
}

asio::awaitable<KivResult<PutObjectOutput>> InternalKivClient::put_object_from_buffer(
    const PutObjectFromBufferInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<PutObjectOutput>("PutObjectFromBuffer", input.key, std::move(trans),
                                                 &PutObjectOutput::parse);
}

asio::awaitable<KivResult<AppendObjectOutput>> InternalKivClient::append_object_from_buffer(
    const AppendObjectFromBufferInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<AppendObjectOutput>("AppendObjectFromBuffer", input.key,
                                                    std::move(trans), &AppendObjectOutput::parse);
}

asio::awaitable<KivResult<PutObjectOutput>> InternalKivClient::put_object(
    const PutObjectInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<PutObjectOutput>("PutObject", input.key, std::move(trans),
                                                 &PutObjectOutput::parse);
}

// For file uploads the translator is itself asynchronous. It captures the client as well, because
// file_opening() is evaluated each time the translator runs, so the client must outlive the call
// just as the input must.
asio::awaitable<KivResult<PutObjectOutput>> InternalKivClient::put_object_from_file(
    const PutObjectFromFileInput& input) {
  Translator trans = [&input, this] { return input.trans_async(file_opening()); };
  co_return co_await do_request<PutObjectOutput>("PutObjectFromFile", input.key, std::move(trans),
                                                 &PutObjectOutput::parse);
}

asio::awaitable<KivResult<AppendObjectOutput>> InternalKivClient::append_object_from_file(
    const AppendObjectFromFileInput& input) {
  Translator trans = [&input, this] { return input.trans_async(file_opening()); };
  co_return co_await do_request<AppendObjectOutput>("AppendObjectFromFile", input.key,
                                                    std::move(trans), &AppendObjectOutput::parse);
}

asio::awaitable<KivResult<CopyObjectOutput>> InternalKivClient::copy_object(
    const CopyObjectInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<CopyObjectOutput>("CopyObject", input.key, std::move(trans),
                                                  &CopyObjectOutput::parse);
}

asio::awaitable<KivResult<SetObjectMetaOutput>> InternalKivClient::set_object_meta(
    const SetObjectMetaInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<SetObjectMetaOutput>("SetObjectMeta", input.key, std::move(trans),
                                                     &parse_request_info);
}

asio::awaitable<KivResult<GetObjectTaggingOutput>> InternalKivClient::get_object_tagging(
    const GetObjectTaggingInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<GetObjectTaggingOutput>(
      "GetObjectTagging", input.key, std::move(trans), &GetObjectTaggingOutput::parse);
}

asio::awaitable<KivResult<PutObjectTaggingOutput>> InternalKivClient::put_object_tagging(
    const PutObjectTaggingInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<PutObjectTaggingOutput>(
      "PutObjectTagging", input.key, std::move(trans), &PutObjectTaggingOutput::parse);
}

asio::awaitable<KivResult<DeleteObjectTaggingOutput>> InternalKivClient::delete_object_tagging(
    const DeleteObjectTaggingInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<DeleteObjectTaggingOutput>(
      "DeleteObjectTagging", input.key, std::move(trans), &DeleteObjectTaggingOutput::parse);
}

// There is no key to check, so nullopt is passed. The input's own bucket is handed to do_request,
// unlike in the other operations here, which leave that argument at its default.
asio::awaitable<KivResult<HeadBucketOutput>> InternalKivClient::head_bucket(
    const HeadBucketInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<HeadBucketOutput>("HeadBucket", std::nullopt, std::move(trans),
                                                  &HeadBucketOutput::parse, input.bucket);
}

// Returns the result of a single do_request call; unlike list_objects_type2 it does not follow a
// truncated answer, so going on is up to the caller.
asio::awaitable<KivResult<ListObjectVersionsOutput>> InternalKivClient::list_object_versions(
    const ListObjectVersionsInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<ListObjectVersionsOutput>(
      "ListObjectVersions", std::nullopt, std::move(trans), &parse_list_object_versions);
}

asio::awaitable<KivResult<CreateMultipartUploadOutput>> InternalKivClient::create_multipart_upload(
    const CreateMultipartUploadInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<CreateMultipartUploadOutput>(
      "CreateMultipartUpload", input.key, std::move(trans), &parse_create_multipart_upload);
}

asio::awaitable<KivResult<RequestInfoOutput>> InternalKivClient::abort_multipart_upload(
    const AbortMultipartUploadInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<RequestInfoOutput>("AbortMultipartUpload", input.key,
                                                   std::move(trans), &parse_request_info);
}

asio::awaitable<KivResult<ListMultipartUploadsOutput>> InternalKivClient::list_multipart_uploads(
    const ListMultipartUploadsInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<ListMultipartUploadsOutput>(
      "ListMultipartUploads", std::nullopt, std::move(trans), &parse_list_multipart_uploads);
}

// The input is not const here, unlike in the other operations: trans may change it, so the caller
// should not share it with another call running at the same time.
asio::awaitable<KivResult<UploadPartOutput>> InternalKivClient::upload_part(
    UploadPartInput& input) {
  Translator trans = [&input] { return ready(input.trans(false)); };
  co_return co_await do_request<UploadPartOutput>("UploadPart", input.key, std::move(trans),
                                                  &parse_upload_part);
}

asio::awaitable<KivResult<UploadPartOutput>> InternalKivClient::upload_part_from_file(
    const UploadPartFromFileInput& input) {
  Translator trans = [&input, this] { return input.trans_async(file_opening()); };
  co_return co_await do_request<UploadPartOutput>("UploadPartFromFile", input.key, std::move(trans),
                                                  &parse_upload_part);
}

asio::awaitable<KivResult<UploadPartOutput>> InternalKivClient::upload_part_from_buffer(
    const UploadPartFromBufferInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<UploadPartOutput>("UploadPartFromBuffer", input.key,
                                                  std::move(trans), &parse_upload_part);
}

asio::awaitable<KivResult<UploadPartCopyOutput>> InternalKivClient::upload_part_copy(
    const UploadPartCopyInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<UploadPartCopyOutput>("UploadPartCopy", input.key, std::move(trans),
                                                      &parse_upload_part_copy);
}

asio::awaitable<KivResult<RequestInfoOutput>> InternalKivClient::complete_multipart_upload(
    const CompleteMultipartUploadInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<RequestInfoOutput>("CompleteMultipartUpload", input.key,
                                                   std::move(trans), &parse_request_info);
}

asio::awaitable<KivResult<DeleteObjectOutput>> InternalKivClient::delete_object(
    const DeleteObjectInput& input) {
  Translator trans = [&input] { return ready(input.trans()); };
  co_return co_await do_request<DeleteObjectOutput>("DeleteObject", input.key, std::move(trans),
                                                    &DeleteObjectOutput::parse);
}

// Lists objects and, unless a single page was asked for, follows the continuation tokens and
// merges the pages into one output.
asio::awaitable<KivResult<ListObjectsType2Output>> InternalKivClient::list_objects_type2(
    const ListObjectsType2Input& input) {
  // A copy, because the loop moves the token and the key budget forward while the caller's input
  // stays untouched. The translator refers to this copy and so sees the values of the current
  // round.
  ListObjectsType2Input page_input = input;
  // The loop needs a positive budget to count against, so 0 or less becomes 1000. A single page
  // keeps the caller's number, even 0, and leaves its meaning to the server.
  if (!input.single_page && page_input.max_keys <= 0) page_input.max_keys = 1000;
  std::optional<ListObjectsType2Output> merged;
  for (;;) {
    Translator trans = [&page_input] { return ready(page_input.trans()); };
    auto page = co_await do_request<ListObjectsType2Output>(
        "ListObjectsType2", std::nullopt, std::move(trans), &parse_list_objects_type2);
    // An error on a later page ends the whole listing with that error; the pages merged before it
    // are dropped.
    if (!page || input.single_page) co_return page;
    // A truncated page that hands back the token it was asked with would be
    // asked for again and again.
    if (page->is_truncated && !page_input.continuation_token.empty() &&
        page->next_continuation_token == page_input.continuation_token) {
      co_return orv_kiv_sdk::fail("listing repeated its continuation token");
    }
    merge_page(merged, std::move(*page));
    const auto prefixes = merged->common_prefix ? merged->common_prefix->size() : 0;
    const auto entries = static_cast<std::int64_t>(merged->objects.size() + prefixes);
    if (!merged->is_truncated || entries >= page_input.max_keys ||
        merged->key_count >= page_input.max_keys) {
      co_return std::move(*merged);
    }
    page_input.continuation_token = merged->next_continuation_token;
    page_input.max_keys -= merged->key_count;
  }
}

// Trades the identity token for an access key pair. The token and the service name go out as
// headers of an unsigned request, and the answer is read by read_exchanged_credentials, which
// limits its size and refuses blank keys. The pair is returned to the caller; this client's own
// signing credentials are not changed.
asio::awaitable<KivResult<ExchangedCredentials>> InternalKivClient::exchange_credentials() {
  auto token = co_await fetch_identity_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  // Checks both values for control bytes before a request is built, so a bad token or service name
  // fails without reaching the network.
  auto headers = internal::identity_headers(std::move(*token), config_->user_service_name);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  // The token is fetched once and kept in the lambda, so each request the translator builds
  // carries the same one. The headers are copied from the capture, not moved, which lets the
  // lambda run more than once.
  auto build = [headers = std::move(*headers)] {
    TranslatedRequest request{.operation = "QueryAKSK", .method = Method::Get};
    request.query.insert_or_assign("token", "true");
    request.headers.insert_or_assign(std::string(kTokenHeader), headers.token);
    request.headers.insert_or_assign("x-kiv-service-name", headers.service_name);
    // Keeps send_attempt from signing; this call is made to obtain keys, so the token has to be
    // enough.
    request.token_authenticated = true;
    return ready(std::move(request));
  };
  Translator trans = std::move(build);
  auto answer = co_await do_request<CredentialAnswer>("QueryAKSK", std::nullopt, std::move(trans),
                                                      &read_exchanged_credentials);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The answer also holds the request info, which is not passed on.
  co_return std::move(answer->credentials);
}

}  // namespace kiv_sdk
