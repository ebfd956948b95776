/*
 * Keeps an OAuth access token fresh in the background and writes it into request headers. The
 * provider and its worker share an OAuthState: refresh_once posts the current refresh token and
 * publishes the answer as a new immutable TokenState, and the worker derives its next wait from
 * that. Readers take a snapshot, so they see either the old token set or the new one, never a mix.
 * The worker starts through ensure_refresh_worker and ends when the provider's destructor sets the
 * stop flag, wakes the waiters and aborts it.
 */
#include "orv_pel_sdk/credential.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orv_pel_sdk/client/response.h"
#include "orv_pel_sdk/records/token.h"
#include "platform/async/time.h"
#include "platform/http/body.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/sync/shared_cell.h"
#include "platform/text/trim.h"
#include "platform/time/saturating.h"

namespace orv_pel_sdk::credential {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "orv_pel_sdk::credential";

// The token answer's lifetimes: unsigned seconds, which may pass any clock's range.
using UnsignedSeconds = std::chrono::duration<std::uint64_t>;

PelSdkError stopped_error() { return PelSdkError::client("oauth: stopped"); }

}  // namespace

// Shared by the provider, which owns it for its whole life, and by running refreshes. The worker
// keeps just a weak reference between attempts, so waiting does not prolong the state's life.
class OAuthState {
 public:
  OAuthState(TokenState initial, OAuthTimings t)
      : timings(t), token(std::make_shared<const TokenState>(std::move(initial))) {}

  const OAuthTimings timings;
  // Replaced as a whole and not edited in place, so a loaded pointer stays consistent while a
  // refresh stores its successor.
  platform::sync::SharedCell<const TokenState> token;
  platform::async::Notify stop_notify;
  // Set once by the destructor and not cleared again; waiters check it around their registration
  // and after waking.
  std::atomic<bool> stopped{false};
  // Set after the worker was launched, which lets later calls return without taking the mutex.
  std::atomic<bool> started{false};
  std::mutex worker_mutex;
  std::optional<platform::async::JoinHandle<void>> worker;  // under worker_mutex
};

namespace {

asio::awaitable<PelResult<void>> refresh_once(std::shared_ptr<OAuthState> state,
                                              std::shared_ptr<platform::http::Client> http,
                                              std::string endpoint) {
  if (state->stopped) co_return std::unexpected(stopped_error());
  // Registered before the check so that a stop between the two still wakes us.
  auto stop = state->stop_notify.registration();
  if (state->stopped) co_return std::unexpected(stopped_error());
  // Holds the snapshot for as long as its refresh token is being read, even if another one is
  // stored meanwhile.
  const std::shared_ptr<const TokenState> current = state->token.load();

  const std::string body = token_request_body(current->refresh_token);
  platform::http::Request request;
  request.method = "POST";
  // Trimming the endpoint keeps a configured trailing slash from producing "//v2".
  request.url = fmt::format("{}/v2/oauth/token", platform::text::trim_trailing_slashes(endpoint));
  request.headers = {{"content-type", "application/json"},
                     {"content-length", std::to_string(body.size())}};
  request.body = platform::http::buffers_body({platform::bytes::Bytes::copy_of(body)});

  // Races the request against the stop signal; index 1 means that the stop came first and the
  // request was given up.
  auto sent = co_await (http->execute(std::move(request)) || stop.wait());
  if (sent.index() == 1) co_return std::unexpected(stopped_error());
  auto& answer = std::get<0>(sent);
  if (!answer) co_return std::unexpected(PelSdkError::http(answer.error()));
  platform::http::Response& response = *answer;

  // Refuses a declared oversize before reading anything. The check in the loop covers answers
  // without a length or with a wrong one; exactly kTokenBodyLimit bytes pass both.
  if (response.content_length && *response.content_length > kTokenBodyLimit) {
    co_return std::unexpected(PelSdkError::invalid_response(
        fmt::format("oauth response body too large: {} bytes, max allowed: {} bytes",
                    *response.content_length, kTokenBodyLimit)));
  }
  std::string text;
  while (response.body) {
    auto chunk = co_await (response.body->next() || stop.wait());
    if (chunk.index() == 1) co_return std::unexpected(stopped_error());
    auto& next = std::get<0>(chunk);
    if (!next)
      co_return std::unexpected(
          PelSdkError(PelSdkError::Http{HttpFailure::body_read(next.error())}));
    // A successful read without a chunk marks the end of the body.
    if (!*next) break;
    if (text.size() + (*next)->size() > kTokenBodyLimit) {
      co_return std::unexpected(PelSdkError::invalid_response(
          fmt::format("oauth response body exceeds max allowed size: {} bytes", kTokenBodyLimit)));
    }
    text.append((*next)->view());
  }
  // Judged only after the body was read, because the message quotes an excerpt of it.
  if (response.status >= 400) {
    co_return std::unexpected(PelSdkError::client(fmt::format(
        "oauth: refresh failed (status={}): {}", response.status, client::body_snippet(text))));
  }
  auto decoded = TokenResponse::from_json(text);
  if (!decoded) co_return std::unexpected(PelSdkError::json(std::move(decoded.error())));

  TokenState fresh;
  fresh.expires_in = decoded->expires_in;
  fresh.access_token = std::move(decoded->access_token);
  // Replaces the refresh token just used, so the next refresh sends the one from this answer.
  fresh.refresh_token = std::move(decoded->refresh_token);
  fresh.token_type = decoded->token_type ? std::move(decoded->token_type) : std::string("Bearer");
  // The lifetime is counted from the moment the answer was decoded. Without expires_in both expiry
  // fields stay unset and refresh_delay falls back to unknown_expiry_delay.
  if (fresh.expires_in) fresh.expires_at = expiry_after(MonotonicClock::now(), *fresh.expires_in);
  // The only place that publishes a token. Every failure returns earlier and leaves the previous
  // one in use.
  state->token.store(std::make_shared<const TokenState>(std::move(fresh)));
  platform::log::debug(kTarget, "oauth token refreshed");
  co_return PelResult<void>{};
}

// Sleeps for `delay` or until the provider stops; false once it has stopped.
asio::awaitable<bool> pause(std::weak_ptr<OAuthState> weak, std::chrono::nanoseconds delay) {
  // Lives outside the block so that the registration survives while the strong reference is
  // dropped before the wait.
  std::optional<platform::async::Notified> stop;
  {
    auto state = weak.lock();
    if (!state || state->stopped) co_return false;
    stop.emplace(state->stop_notify.registration());
    if (state->stopped) co_return false;
  }
  co_await (platform::async::sleep(delay) || stop->wait());
  // Either side may have ended the wait, so the state is asked again whether it is gone or
  // stopped.
  auto state = weak.lock();
  co_return state && !state->stopped;
}

// Loops over wait, refresh and, after a failure, a further pause. A success goes straight back to
// the top, where the delay is computed from the token just stored.
asio::awaitable<void> refresh_worker(std::weak_ptr<OAuthState> weak,
                                     std::shared_ptr<platform::http::Client> http,
                                     std::string endpoint) {
  while (true) {
    std::chrono::nanoseconds delay;
    {
      auto state = weak.lock();
      if (!state || state->stopped) break;
      delay = refresh_delay(*state->token.load(), state->timings, MonotonicClock::now());
    }
    if (!co_await pause(weak, delay)) break;
    auto state = weak.lock();
    if (!state) break;
    auto refreshed = co_await refresh_once(state, http, endpoint);
    if (refreshed) continue;
    // A refresh cut short by the stop is no failure worth a warning.
    if (state->stopped) break;
    platform::log::warn(kTarget, "oauth token refresh failed error={}",
                        refreshed.error().to_string());
    // Copied out because the state is released before the pause. Afterwards the loop adds the
    // delay computed from the unchanged token.
    const auto retry = state->timings.retry_interval;
    state.reset();  // the worker holds no reference while it waits
    if (!co_await pause(weak, retry)) break;
  }
  platform::log::debug(kTarget, "oauth refresh worker stopped");
}

}  // namespace

std::string token_request_body(std::string_view refresh_token) {
  std::string out;
  platform::json::Writer w(out);
  // A refresh token that is no valid UTF-8 cannot be sent as JSON; the writer
  // leaves the member empty and the endpoint refuses it.
  (void)w.begin_object();
  (void)w.key("grant_type");
  (void)w.string("refresh_token");
  (void)w.key("refresh_token");
  if (!w.string(refresh_token)) (void)w.string("");
  (void)w.end_object();
  return out;
}

MonotonicClock::time_point expiry_after(MonotonicClock::time_point now, std::uint64_t expires_in) {
  return platform::time::saturating_add(now, UnsignedSeconds(expires_in));
}

// Waits until refresh_margin before the expiry. With a margin of 60 s, 300 s left give 240 s,
// while 40 s left give zero, which the last line raises to min_delay. A known expires_at is
// preferred, as it accounts for time already passed; expires_in alone is taken as the full
// lifetime.
std::chrono::nanoseconds refresh_delay(const TokenState& state, const OAuthTimings& timings,
                                       MonotonicClock::time_point now) {
  std::chrono::nanoseconds delay = timings.unknown_expiry_delay;
  if (state.expires_at) {
    const auto remaining =
        *state.expires_at > now
            ? std::chrono::duration_cast<std::chrono::nanoseconds>(*state.expires_at - now)
            : std::chrono::nanoseconds(0);
    delay = remaining > timings.refresh_margin ? remaining - timings.refresh_margin
                                               : std::chrono::nanoseconds(0);
  } else if (state.expires_in) {
    // Saturates because 64-bit seconds can exceed what nanoseconds can hold.
    const auto lifetime = platform::time::saturating_cast<std::chrono::nanoseconds>(
        UnsignedSeconds(*state.expires_in));
    delay = lifetime > timings.refresh_margin ? lifetime - timings.refresh_margin
                                              : std::chrono::nanoseconds(0);
  }
  // The floor keeps the worker from spinning when a token has expired or lives shorter than the
  // margin.
  return delay <= timings.min_delay ? timings.min_delay : delay;
}

// No expiry is known for the given tokens, so the worker's first wait is unknown_expiry_delay,
// subject to the minimum.
OAuthProvider::OAuthProvider(std::string access_token, std::string refresh_token,
                             OAuthTimings timings) {
  TokenState initial;
  initial.access_token = std::move(access_token);
  initial.refresh_token = std::move(refresh_token);
  initial.token_type = "Bearer";
  state_ = std::make_shared<OAuthState>(std::move(initial), timings);
}

OAuthProvider::~OAuthProvider() {
  // The flag has to be set before the wake-up, since woken waiters read it to decide whether to go
  // on.
  state_->stopped = true;
  state_->stop_notify.notify_waiters();
  std::optional<platform::async::JoinHandle<void>> worker;
  {
    // The handle is taken out under the lock and aborted after its release.
    std::lock_guard lock(state_->worker_mutex);
    worker.swap(state_->worker);
  }
  if (worker) worker->abort();
}

PelResult<void> OAuthProvider::ensure_refresh_worker(std::shared_ptr<platform::http::Client> http,
                                                     std::string endpoint) {
  if (state_->started) return {};
  std::lock_guard lock(state_->worker_mutex);
  // Checked again under the lock, as another caller may have launched the worker since the first
  // look.
  if (state_->started || state_->worker) return {};
  auto executor = platform::async::detail::current_spawn_executor();
  // Without an executor nothing is marked as started, so a later call can try again.
  if (!executor) {
    return std::unexpected(
        PelSdkError::client("oauth: requests require an active asynchronous runtime"));
  }
  // The state converts to a weak pointer here, so the worker does not keep it alive.
  state_->worker = platform::async::detail::launch(
      *executor, refresh_worker(state_, std::move(http), std::move(endpoint)));
  state_->started = true;
  return {};
}

TokenState OAuthProvider::snapshot() const { return *state_->token.load(); }

asio::awaitable<PelResult<void>> OAuthProvider::refresh(
    std::shared_ptr<platform::http::Client> http, std::string endpoint) {
  return refresh_once(state_, std::move(http), std::move(endpoint));
}

PelResult<void> OAuthProvider::apply_auth_header(platform::http::Headers& headers) const {
  // One snapshot supplies both type and token, so a refresh in between cannot pair values of
  // different answers.
  const TokenState token = snapshot();
  if (token.access_token.empty()) {
    return std::unexpected(PelSdkError::client(
        "oauth: access_token is empty; refresh is required before sending requests"));
  }
  std::string value = fmt::format("{} {}", token.token_type.value_or("Bearer"), token.access_token);
  // Runs before the headers are touched, so a refused value leaves them as they were. Bytes from
  // 0x80 up pass here, unlike in client::is_printable.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c == 0x7F)) {
      return std::unexpected(
          PelSdkError::client("oauth: invalid bearer token header: failed to parse header value"));
    }
  }
  // Drops earlier authorization headers in any letter case, so exactly one remains.
  std::erase_if(headers,
                [](const auto& h) { return platform::http::iequals(h.first, "authorization"); });
  headers.emplace_back("authorization", std::move(value));
  return {};
}

bool OAuthProvider::worker_started() const { return state_->started; }

PelResult<Credentials> new_oauth_provider(std::string access_token, std::string refresh_token,
                                          OAuthTimings timings) {
  // Only the refresh token is required; with an empty access token apply_auth_header fails until a
  // refresh has stored one.
  if (refresh_token.empty()) {
    return std::unexpected(PelSdkError::client("oauth: refresh_token must not be empty"));
  }
  return Credentials(OAuthCredentials{
      std::make_shared<OAuthProvider>(std::move(access_token), std::move(refresh_token), timings)});
}

}  // namespace orv_pel_sdk::credential
