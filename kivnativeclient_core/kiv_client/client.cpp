/*
 * Creates a KivClient from its configuration and supplies the helpers this needs: a worker
 * runtime, file checks kept off the coroutines, quotas, rate limiters and a periodic gauge task.
 * `create` leads to `create_with_flags`, which checks the options, takes or builds a runtime and
 * blocks on `construct`. That coroutine awaits `init_context` and then attaches a random-write
 * context if one was asked for. Inside `init_context` the order counts: the metrics sink comes
 * before the block cache that takes it, and the gauge task starts last because it copies pointers
 * set earlier. Failures travel as result values, and exceptions from starting threads are turned
 * into them or logged.
 */
#include "kivnativeclient_core/kiv_client/client.h"

#include "kivnativeclient_core/cache/block_cache.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>
#include <variant>

#include "kiv_sdk/rate_limiter.h"
#include "kivnativeclient_core/common/interval.h"
#include "kivnativeclient_core/common/semaphore.h"
#include "kivnativeclient_core/metrics/names.h"
#include "kivnativeclient_core/uni_client_dravik_kiv.h"
#include "kivnativeclient_core/uni_client_kiv.h"
#include "kivnativeclient_core/uni_client_pel.h"
#include "orv_kiv_sdk/rate_limiter.h"
#include "orv_pel_sdk/rate_limiter.h"
#include "platform/async/oneshot.h"
#include "platform/log/log.h"
#include "platform/text/os_error.h"
#include "platform/text/utf8.h"
#include "platform/time/saturating.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "kivnativeclient_core::kiv_client";
// Stands in for a write part size of zero or less when the smallest temp quota is worked out.
constexpr std::int64_t kDefaultPartSize = 8 * 1024 * 1024;
// A positive buffer quota below this is raised to it; zero stays zero.
constexpr std::int64_t kMinBufferQuota = 10 * 1024 * 1024;
// Each worker brings a blocking thread, so a runtime of n workers starts 2n threads.
constexpr std::int64_t kMaxWorkerThreads = 4096;

// Values in the system and generic categories are errno numbers here, so they get the same wording
// as the `lstat` failure in `folder_size`. Other categories supply their own message.
std::string io_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return platform::text::os_error_text(error.value());
  return error.message();
}

// Runs `fn` on a detached thread of its own and awaits its one result.
template <class T, class F>
asio::awaitable<KivResult<T>> on_helper_thread(F fn, std::string_view spawn_text,
                                               std::string_view receive_text) {
  // The sender moves into the thread and the receiver stays here. A receive that yields nothing
  // becomes the "channel closed" error below, so the caller still gets an answer.
  auto [sender, receiver] = platform::async::oneshot::channel<KivResult<T>>();
  try {
    // The detached thread may outlive this coroutine, so it owns `fn` and the sender and touches
    // nothing in the coroutine frame. `fn` must report errors through its result: an exception
    // leaving a std::thread ends the process.
    std::thread([fn = std::move(fn), sender = std::move(sender)]() mutable {
      (void)sender.send(fn());
    }).detach();
  } catch (const std::system_error& error) {
    co_return std::unexpected(
        KivError::client_error_from_string(fmt::format("{}: {}", spawn_text, error.what())));
  }
  auto received = co_await receiver.recv();
  if (!received)
    co_return std::unexpected(
        KivError::client_error_from_string(fmt::format("{}: channel closed", receive_text)));
  co_return std::move(*received);
}

// Does the job of `on_helper_thread` on the runtime's blocking threads. `fn` returns a result of
// its own and the join adds a second layer of failure; both are flattened into one for the caller.
template <class T, class F>
asio::awaitable<KivResult<T>> on_blocking_pool(ClientRuntime& runtime, F fn) {
  auto handle = runtime.spawn_blocking(std::move(fn));
  auto joined = co_await handle.join();
  // A failure of the pool task itself, not of the file call.
  if (!joined) co_return std::unexpected(KivError::client_error("background task failed"));
  co_return std::move(*joined);
}

// Tells whether the path exists. A missing path is an answer, not an error, while something like a
// parent that may not be searched is an error. Symbolic links are followed, so a link to a missing
// target counts as missing.
KivResult<bool> metadata_now(const std::string& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(KivError::client_error_from_string(io_error_text(error)));
  }
  return status.type() != fs::file_type::not_found;
}

// Gives the largest worker count to accept. A soft limit of 1000 gives 500, as a worker costs two
// threads; a limit of 20000 gives 4096, and so does an unlimited or unreadable one.
std::int64_t max_startable_workers() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // Halved before the cast, so that even a very large unsigned limit fits the signed type.
    const auto half = static_cast<std::int64_t>(limit.rlim_cur / 2);
    if (half < kMaxWorkerThreads) return half;
  }
  return kMaxWorkerThreads;
}

}  // namespace

std::string backend_type_name(BackendType type) {
  switch (type) {
    case BackendType::OrvaneKiv:
      return "OrvaneKiv";
    case BackendType::OrvanePel:
      return "OrvanePel";
    case BackendType::DravikKiv:
      return "DravikKiv";
  }
  // Reached by a value outside the three enumerators. Without a `default` label, a compiler that
  // checks switches can point out a new enumerator that has no name here.
  return fmt::format("unknown backend type {}", static_cast<int>(type));
}

// The returned function picks the maker by backend type. An unlisted type gives an error rather
// than a null backend.
BackendFactory default_backend_factory() {
  return [](const BackendInputs& inputs) -> KivResult<std::shared_ptr<UniClient>> {
    if (inputs.config.backend_type == BackendType::OrvaneKiv)
      return make_orvane_kiv_backend(inputs);
    if (inputs.config.backend_type == BackendType::OrvanePel)
      return make_orvane_pel_backend(inputs);
    if (inputs.config.backend_type == BackendType::DravikKiv)
      return make_dravik_kiv_backend(inputs);
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("{} backend is not available in this build",
                    backend_type_name(inputs.config.backend_type))));
  };
}

namespace kiv_client {

// A count below 1 means "choose for me" and takes the hardware's figure. An explicit count is
// checked against the process limit and refused rather than lowered: with a soft limit of 1000
// threads, 500 workers pass and 501 fail.
KivResult<std::shared_ptr<ClientRuntime>> build_runtime(std::int64_t worker_threads) {
  std::size_t count = 0;
  if (worker_threads >= 1) {
    const auto limit = max_startable_workers();
    if (worker_threads > limit)
      return std::unexpected(KivError::client_error_with_cause(
          "build runtime error", orv_kiv_sdk::KivErrorCauseKind::DefaultError,
          fmt::format("worker_threads {} exceeds the {} threads this process can start",
                      worker_threads, limit)));
    count = static_cast<std::size_t>(worker_threads);
  } else {
    count = std::thread::hardware_concurrency();
    // The standard allows `hardware_concurrency` to return 0 when the number is unknown.
    if (count == 0) count = 16;
  }
  // Starting threads can still fail after the check above, so the exception becomes an error value
  // like the other failures of creation.
  try {
    return std::make_shared<ClientRuntime>(
        platform::async::RuntimeOptions{.worker_threads = count});
  } catch (const std::exception& error) {
    return std::unexpected(KivError::client_error_with_cause(
        "build runtime error", orv_kiv_sdk::KivErrorCauseKind::DefaultError, error.what()));
  }
}

// Chooses between a thread of its own (true) and the runtime's blocking pool (false) for file work
// during creation. Unset means true, but once set only the exact text `true` does: `TRUE` or `1`
// selects the pool. The variable is read again at each call.
bool use_std_for_init() {
  const char* value = std::getenv("USE_STD_FOR_INIT");
  // A value that is not UTF-8 cannot be read as text, so it counts as unset.
  if (value == nullptr || !platform::text::is_valid_utf8(value)) return true;
  return std::string_view(value) == "true";
}

asio::awaitable<KivResult<bool>> folder_metadata(ClientRuntime& runtime, std::string path) {
  // The lambda owns the path, as it runs on another thread.
  auto fn = [path = std::move(path)] { return metadata_now(path); };
  if (use_std_for_init())
    co_return co_await on_helper_thread<bool>(std::move(fn), "spawn metadata thread",
                                              "receive metadata result");
  co_return co_await on_blocking_pool<bool>(runtime, std::move(fn));
}

// Makes the same choice as `folder_metadata` for a call supplied by the caller. The texts are
// taken by value because `on_helper_thread` receives mere views of them, which must stay valid
// until it has finished.
asio::awaitable<KivResult<void>> run_init_call(ClientRuntime& runtime,
                                               std::function<KivResult<void>()> call,
                                               std::string spawn_text, std::string receive_text) {
  if (use_std_for_init())
    co_return co_await on_helper_thread<void>(std::move(call), spawn_text, receive_text);
  co_return co_await on_blocking_pool<void>(runtime, std::move(call));
}

// Adds up the lengths of the entries below `path`, going into subfolders but not counting the
// folders' own sizes: a 100-byte file beside a subfolder holding 50 bytes gives 150. The first
// error ends the whole walk, even if it is just a file that vanished between listing and `lstat`.
std::expected<std::uint64_t, std::string> folder_size(const std::string& path) {
  std::error_code error;
  fs::directory_iterator it(path, error);
  if (error) return std::unexpected(io_error_text(error));
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return std::unexpected(io_error_text(error));
    // Looks at the link and not its target, so a link to a folder is not entered and a link back
    // to a parent cannot cause an endless walk.
    const auto status = it->symlink_status(error);
    if (error) return std::unexpected(io_error_text(error));
    if (status.type() == fs::file_type::directory) {
      auto nested = folder_size(it->path().string());
      if (!nested) return nested;
      total += *nested;
    } else {
      // The entry's own length: a symbolic link counts itself, not its target.
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0)
        return std::unexpected(platform::text::os_error_text(errno));
      total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  // A failed increment turns the iterator into `end`, which leaves the loop before the check
  // inside it can run.
  if (error) return std::unexpected(io_error_text(error));
  return total;
}

namespace {

// The measured size, nullopt when the measuring task failed, or stopped.
struct Measurement {
  bool stopped = false;
  std::optional<std::uint64_t> size;
};

// Races the folder walk against the stop token, so that a long walk does not hold up stopping. The
// walk does not look at the token itself; its lambda owns the path and needs nothing from this
// coroutine.
asio::awaitable<Measurement> measure_folder(ClientRuntime& runtime, std::string path,
                                            platform::async::CancellationToken stop) {
  // A folder that cannot be read, for example one not created yet, is measured as 0.
  auto fn = [path = std::move(path)]() -> std::uint64_t { return folder_size(path).value_or(0); };
  auto handle = runtime.spawn_blocking(std::move(fn));
  auto raced = co_await (handle.join() || stop.cancelled());
  // Index 1 is the right-hand side of `||`, the stop.
  if (raced.index() == 1) co_return Measurement{.stopped = true};
  auto& joined = std::get<0>(raced);
  // Leaves the size unset, so the caller skips the gauge for this round instead of reporting a
  // misleading 0.
  if (!joined) co_return Measurement{};
  co_return Measurement{.size = *joined};
}

// Holds the text in its own frame until the sink has finished with it.
asio::awaitable<void> gauge(MetricsSink& sink, std::string_view name, std::string value) {
  co_await sink.gauge(name, value, {});
}

}  // namespace

// Writes the quota, buffer and cache gauges once a period until `stop` fires. The shared pointers
// keep the reported parts alive while the task runs. The client is not among them, so this task
// does not prolong the client's life.
asio::awaitable<void> report_cache_gauges(
    std::optional<std::string> temp_folder, platform::async::CancellationToken stop,
    std::shared_ptr<QuotaLimiter> temp_quota, std::shared_ptr<MetricsSink> metrics,
    std::shared_ptr<QuotaLimiter> buffer_quota, std::shared_ptr<ClientRuntime> runtime,
    std::chrono::milliseconds period, std::shared_ptr<BlockCache> block_cache) {
  namespace names = metrics::names;
  // The first deadline is one period away, so nothing is reported at the moment of starting.
  platform::async::Interval interval(platform::time::deadline_after(period), period);
  for (;;) {
    auto step = co_await common::interval_or_stop_select(stop, interval);
    if (step.stopped()) co_return;
    co_await gauge(*metrics, names::kTempFileQuotaSize, std::to_string(temp_quota->used()));
    co_await gauge(*metrics, names::kTempFileQuotaWaitCount, std::to_string(temp_quota->waiting()));
    // Without a temp folder the two quota gauges above still go out; there is just no folder to
    // measure.
    if (temp_folder) {
      auto measured = co_await measure_folder(*runtime, *temp_folder, stop);
      if (measured.stopped) co_return;
      if (measured.size)
        co_await gauge(*metrics, names::kTempFileRealSize, std::to_string(*measured.size));
    }
    co_await gauge(*metrics, names::kUsedBufferSize, std::to_string(buffer_quota->used()));
    co_await gauge(*metrics, names::kBufferQuotaWaitCount, std::to_string(buffer_quota->waiting()));
    if (block_cache) {
      // This is the cache's own figure. The one below is measured by walking its folder, so the
      // two can be compared.
      co_await gauge(*metrics, names::kCacheFileQuotaSize,
                     std::to_string(block_cache->total_size()));
      auto measured = co_await measure_folder(*runtime, block_cache->folder(), stop);
      if (measured.stopped) co_return;
      if (measured.size)
        co_await gauge(*metrics, names::kCacheFileRealSize, std::to_string(*measured.size));
    }
  }
}

namespace {

// Joins two 32-bit draws into one 64-bit seed. A new engine for each id means there is no shared
// state to lock.
std::mt19937_64 seeded_random() {
  std::random_device device;
  return std::mt19937_64((static_cast<std::uint64_t>(device()) << 32) ^ device());
}

// Sets the version nibble and the variant bits, then writes the hyphenated text.
std::string uuid_text(std::uint8_t (&bytes)[16], std::uint8_t version) {
  // Changes the caller's array. For version 7 a byte 6 of 0xAB becomes 0x7B, and a byte 8 of 0xFF
  // becomes 0xBF, so six of the bits passed in are lost.
  bytes[6] = static_cast<std::uint8_t>((version << 4) | (bytes[6] & 0x0f));
  bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3f));
  std::string text;
  text.reserve(36);
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, which makes 32 digits
    // and 4 hyphens, the 36 reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace

// Puts the creation time in front, so the texts of ids made in different milliseconds sort by time
// as long as the system clock does not step back. Ids from the same millisecond are in random
// order.
std::string uuid_v7() {
  auto random = seeded_random();
  const auto millis =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  std::uint8_t bytes[16];
  // Writes the low 48 bits of the time with the highest byte first: the shift is 40 for byte 0 and
  // 0 for byte 5. The other byte order would break the sorting.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
  const std::uint64_t r1 = random();
  const std::uint64_t r2 = random();
  // Bytes 6 to 13 use the eight bytes of `r1` once each, starting at shift 48 and wrapping to 0 at
  // byte 8. Bytes 14 and 15 take the top two bytes of `r2`.
  for (int i = 6; i < 16; ++i)
    bytes[i] = static_cast<std::uint8_t>((i < 14 ? r1 : r2) >> (8 * (i % 8)));
  return uuid_text(bytes, 7);
}

std::string uuid_v4() {
  auto random = seeded_random();
  std::uint8_t bytes[16];
  const std::uint64_t high = random();
  const std::uint64_t low = random();
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(high >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(low >> (8 * i));
  }
  return uuid_text(bytes, 4);
}

}  // namespace kiv_client

// Leaves the members for `init_context` to fill, which is why the destructor allows for a null
// runtime.
KivClient::KivClient(Passkey) {}

KivClient::~KivClient() {
  // The last release may happen on a worker (a background task held the
  // client): tearing the backend and runtime down there would stall or
  // deadlock the pool, so the parts are released on a thread of their own.
  if (!runtime_ || !runtime_->is_runtime_thread()) return;
  // Members are destroyed in reverse order of declaration, so this runtime reference goes first
  // and the backend's goes last. Reordering the fields changes the teardown.
  struct Parts {
    std::shared_ptr<UniClient> uni_client;
    std::shared_ptr<RandomWriteContextHandle> random_write_context;
    std::shared_ptr<BufferPool> buffer_pool;
    std::shared_ptr<ClientRuntime> runtime;
  };
  auto parts =
      std::make_unique<Parts>(Parts{std::move(uni_client_), std::move(random_write_context_),
                                    std::move(buffer_pool_), std::move(runtime_)});
  // An exception leaving a destructor would end the process, so a failed thread start is logged
  // here.
  try {
    std::thread([parts = std::move(parts)]() mutable { parts.reset(); }).detach();
  } catch (const std::system_error& error) {
    platform::log::error(kTarget, "cannot start the thread that releases a client: {}",
                         error.what());
  }
}

KivResult<std::shared_ptr<KivClient>> KivClient::create(KivClientConfig config,
                                                        ClientFactories factories) {
  return create_with_flags(std::move(config), std::move(factories), ContextFlags{});
}

namespace {

// Looks at the configuration alone and runs before a runtime is built, so a bad combination costs
// no threads. An unset timeout and an empty ec list pass for any backend.
KivResult<void> check_creation(const KivClientConfig& config) {
  if (config.dravik_kiv_server_timeout_secs) {
    if (*config.dravik_kiv_server_timeout_secs == 0)
      return orv_kiv_sdk::fail("dravik_kiv_server_timeout_secs must be greater than zero");
    if (config.backend_type != BackendType::DravikKiv)
      return orv_kiv_sdk::fail("dravik_kiv_server_timeout_secs is only supported for DravikKiv");
  }
  if (config.read_stream_retry_count < 0)
    return orv_kiv_sdk::fail("read_stream_retry_count must be greater than or equal to zero");
  if (config.backend_type != BackendType::OrvaneKiv && !config.retryable_409_ecs.empty())
    return orv_kiv_sdk::fail("retryable_409_ecs is only supported for OrvaneKiv");
  return {};
}

// Closes the client and drops this reference in a blocking task, because tearing it down inside
// the coroutine could hold up a worker. A failed release is just logged: the caller gets the error
// that caused all this.
asio::awaitable<KivResult<std::shared_ptr<KivClient>>> release_failed_client(
    std::shared_ptr<KivClient> client, KivError error) {
  co_await client->close_async(std::nullopt, false);
  // Copied out before `client` is moved away on the next line; the runtime is still needed to run
  // the release and wait for it.
  auto runtime = client->runtime();
  auto release = [client = std::move(client)]() mutable { client.reset(); };
  auto handle = runtime->spawn_blocking(std::move(release));
  auto released = co_await handle.join();
  if (!released)
    platform::log::warn(kTarget, "failed to release client after context initialization error: {}",
                        released.error().message);
  co_return std::unexpected(std::move(error));
}

asio::awaitable<KivResult<std::shared_ptr<KivClient>>> construct(
    std::shared_ptr<KivClientConfig> config, std::shared_ptr<ClientRuntime> runtime,
    ClientFactories factories, KivClient::ContextFlags flags) {
  auto made = co_await KivClient::init_context(config, runtime, std::move(factories.backend),
                                               std::move(flags));
  if (!made) co_return made;
  auto client = std::move(*made);
  // Without random-write options the client is already complete. Options without a factory are not
  // an error either: the client is returned without a context.
  if (!config->random_write_options) co_return client;
  if (!factories.random_write) {
    platform::log::debug(kTarget, "no random-write context in this build");
    co_return client;
  }
  // The factory receives the finished client, so the context can only be attached afterwards.
  auto context = co_await factories.random_write(client, *config->random_write_options);
  if (!context) co_return co_await release_failed_client(std::move(client), context.error());
  client->set_random_write_context(std::move(*context));
  co_return client;
}

}  // namespace

KivResult<std::shared_ptr<KivClient>> KivClient::create_with_flags(KivClientConfig config,
                                                                   ClientFactories factories,
                                                                   ContextFlags flags) {
  if (auto checked = check_creation(config); !checked) return std::unexpected(checked.error());
  auto runtime = config.runtime;
  // Taken out of the configuration so that the shared copy made below does not hold a further
  // reference to the runtime.
  config.runtime.reset();
  // A runtime passed in by the caller is used as it is, and `worker_threads` then has no effect.
  if (!runtime) {
    auto built = kiv_client::build_runtime(config.worker_threads);
    if (!built) return std::unexpected(built.error());
    runtime = std::move(*built);
  }
  auto shared_config = std::make_shared<KivClientConfig>(std::move(config));
  // Blocks the calling thread until the client is ready. Two kinds of failure come back: the outer
  // one says the runtime could not finish the coroutine, the inner one is the result of the
  // creation itself.
  auto result = runtime->try_block_on(
      construct(shared_config, runtime, std::move(factories), std::move(flags)));
  if (!result) return std::unexpected(blocking_failure(result.error()));
  return std::move(*result);
}

asio::awaitable<KivResult<std::shared_ptr<KivClient>>> KivClient::init_context(
    std::shared_ptr<KivClientConfig> config_ptr, std::shared_ptr<ClientRuntime> runtime,
    BackendFactory backend_factory, ContextFlags flags) {
  // The reference stays valid across suspensions because the `config_ptr` parameter lives in the
  // coroutine frame.
  const KivClientConfig& config = *config_ptr;
  auto client = std::make_shared<KivClient>(Passkey{});
  // Set first, as an early return below destroys this client and the destructor asks the runtime
  // which thread it is on.
  client->runtime_ = runtime;

  // A count below 1 creates no shared semaphore, and the test also keeps negative numbers out of
  // the unsigned cast.
  if (config.shared_upload_part_tasks >= 1)
    client->shared_upload_part_semaphore_ =
        common::new_semaphore(static_cast<std::size_t>(config.shared_upload_part_tasks));
  if (config.shared_upload_part_copy_tasks >= 1)
    client->shared_upload_part_copy_semaphore_ =
        common::new_semaphore(static_cast<std::size_t>(config.shared_upload_part_copy_tasks));

  // A do-nothing sink replaces a missing one, so later code, such as the gauge task, can use the
  // pointer without a null check.
  client->metrics_ = flags.metrics ? flags.metrics : std::make_shared<NoopMetricsSink>();

  if (config.cache_options) {
    // With unique folders, several clients can share one base folder. Without them, a base of
    // `/data/c` gives `/data/c/read_stream`, and a second client finds it taken once it exists.
    const auto path =
        flags.unique_folders
            ? fmt::format("{}/{}/read_stream", config.cache_options->folder, kiv_client::uuid_v7())
            : fmt::format("{}/read_stream", config.cache_options->folder);
    auto exists = co_await kiv_client::folder_metadata(*runtime, path);
    if (!exists) co_return std::unexpected(exists.error());
    // The folder must be new, so that the cache does not mix with files something else left there.
    if (*exists)
      co_return std::unexpected(KivError::client_error_from_string(
          fmt::format("cache file folder:{} already exists", path)));
    platform::log::info(kTarget, "init cache_file_folder: {}", path);
    client->cache_folder_ = path;
    // Entries expire never; the size limit bounds the bytes kept (none when 0 or less).
    client->block_cache_ = BlockCache::create(path, config.cache_options->block_size, 0,
                                              config.cache_options->size_limit, client->metrics_);
  }

  // Stays 0 when there is no temp directory or its quota is zero or less.
  std::uint64_t temp_capacity = 0;
  if (config.temp_directory) {
    const auto path = flags.unique_folders ? fmt::format("{}/{}", config.temp_directory->folder,
                                                         kiv_client::uuid_v7())
                                           : config.temp_directory->folder;
    auto exists = co_await kiv_client::folder_metadata(*runtime, path);
    if (!exists) co_return std::unexpected(exists.error());
    if (*exists)
      co_return std::unexpected(KivError::client_error_from_string(
          fmt::format("temp file folder:{} already exists", path)));
    platform::log::info(kTarget, "init temp_file_folder: {}", path);
    client->temp_folder_ = path;
    const auto quota = config.temp_directory->quota_bytes;
    if (quota > 0) {
      // The quota must hold at least three write parts. A part size of 0 counts as 8 MiB, so a
      // quota of 10 MiB is raised to 24 MiB, while one of 100 MiB is kept.
      const auto part = config.part_sizes.write_part_size > 0 ? config.part_sizes.write_part_size
                                                              : kDefaultPartSize;
      std::int64_t minimum = 0;
      // Signed overflow is undefined in C++, so the product is checked while it is computed and a
      // huge part size gives an error.
      if (__builtin_mul_overflow(part, std::int64_t{3}, &minimum))
        co_return std::unexpected(KivError::client_error_from_string(
            fmt::format("write part size {} is too large to calculate its minimum quota", part)));
      if (minimum > quota)
        platform::log::info(kTarget, "raise temp file quota from {} to {} for write part size {}",
                            quota, minimum, part);
      temp_capacity = static_cast<std::uint64_t>(std::max(quota, minimum));
    }
  }
  // Created even with capacity 0, because the gauge task reads it without a null check.
  client->temp_quota_ = QuotaLimiter::create(temp_capacity);

  const std::int64_t capacity = std::max<std::int64_t>(config.rate_limit_capacity, 0);
  // A negative rate means "same as the capacity": capacity 100 with rate -1 gives 100. A rate of 0
  // is passed on as 0.
  const std::int64_t rate = config.rate_limit_rate < 0 ? capacity : config.rate_limit_rate;
  client->max_retry_count_ = std::max<std::int64_t>(config.max_retry_count, 0);

  // Rejects options the chosen backend does not support before that backend is built. The first
  // two types share their rules: no custom domain and no asynchronous DNS refresh. OrvaneKiv
  // allows both but refuses two kinds of authentication.
  switch (config.backend_type) {
    case BackendType::DravikKiv:
    case BackendType::OrvanePel: {
      const auto name = backend_type_name(config.backend_type);
      if (flags.is_custom_domain)
        co_return std::unexpected(KivError::client_error_from_string(
            fmt::format("is_custom_domain is not supported for {}", name)));
      if (config.dns_cache_async_refresh)
        co_return std::unexpected(KivError::client_error_from_string(
            fmt::format("dns_cache_async_refresh is not supported for {}", name)));
      break;
    }
    case BackendType::OrvaneKiv:
      if (std::holds_alternative<JorAuth>(config.auth))
        co_return std::unexpected(
            KivError::client_error("JOR auth_type is not supported for OrvaneKiv"));
      if (std::holds_alternative<OAuthAuth>(config.auth))
        co_return std::unexpected(
            KivError::client_error("OAuth auth_type is not supported for OrvaneKiv"));
      break;
  }

  // At most one of these three tests holds, since they compare the same type. Each SDK has its own
  // limiter class, and UniRateLimiter wraps whichever applies. With capacity 0 no limiter is set.
  if (capacity != 0 && config.backend_type == BackendType::OrvaneKiv)
    client->rate_limiter_ = UniRateLimiter{orv_kiv_sdk::RateLimiter::create(capacity, rate)};
  if (capacity != 0 && config.backend_type == BackendType::OrvanePel)
    client->rate_limiter_ =
        UniRateLimiter{std::make_shared<orv_pel_sdk::rate_limiter::RateLimiter>(capacity, rate)};
  if (capacity != 0 && config.backend_type == BackendType::DravikKiv)
    client->rate_limiter_ = UniRateLimiter{std::make_shared<kiv_sdk::RateLimiter>(capacity, rate)};

  if (std::holds_alternative<QsnDomain>(config.service_domain) &&
      config.backend_type != BackendType::DravikKiv)
    co_return std::unexpected(KivError::client_error_from_string(
        fmt::format("qsn service_domain_type is not supported for {}",
                    backend_type_name(config.backend_type))));
  if (!backend_factory)
    co_return std::unexpected(KivError::client_error_from_string(fmt::format(
        "{} backend is not available in this build", backend_type_name(config.backend_type))));
  auto backend = backend_factory(BackendInputs{.config = config,
                                               .runtime = runtime,
                                               .max_retry_count = client->max_retry_count_,
                                               .is_custom_domain = flags.is_custom_domain,
                                               .backend_flag = flags.backend_flag});
  if (!backend) co_return std::unexpected(backend.error());
  // A factory can also succeed with a null pointer. That gets the same error as a missing factory,
  // so a client that was created has a backend.
  if (!*backend)
    co_return std::unexpected(KivError::client_error_from_string(fmt::format(
        "{} backend is not available in this build", backend_type_name(config.backend_type))));
  client->uni_client_ = std::move(*backend);

  // Negative becomes 0, and 0 is not raised. A quota of 1 MiB becomes 10 MiB.
  std::int64_t buffer_quota = std::max<std::int64_t>(config.buffer_quota_bytes, 0);
  if (buffer_quota > 0 && buffer_quota < kMinBufferQuota) buffer_quota = kMinBufferQuota;
  client->buffer_quota_ = QuotaLimiter::create(static_cast<std::uint64_t>(buffer_quota));
  // The pool shares the quota object that the gauge task reads, so the gauges show what the pool
  // uses.
  client->buffer_pool_ = std::make_shared<BufferPool>(0, 0, client->buffer_quota_);

  client->shared_prefetch_ = std::make_shared<SharedPrefetch>();
  client->shared_prefetch_->limit = config.shared_prefetch_tasks;
  client->part_sizes_ = config.part_sizes;
  client->max_prefetch_tasks_ = config.max_prefetch_tasks;
  client->shared_prefetch_tasks_ = config.shared_prefetch_tasks;
  client->max_upload_part_tasks_ = config.max_upload_part_tasks;
  client->shared_upload_part_tasks_ = config.shared_upload_part_tasks;
  client->max_upload_part_copy_tasks_ = config.max_upload_part_copy_tasks;
  client->shared_upload_part_copy_tasks_ = config.shared_upload_part_copy_tasks;
  client->read_stream_retry_count_ = config.read_stream_retry_count;
  client->enable_crc_ = config.enable_crc;

  if (flags.metrics_reporting) {
    // The task gets a copy of the token and the slot keeps the other, so whoever holds the slot
    // can end the task and wait for its handle.
    platform::async::CancellationToken stop;
    auto handle = runtime->spawn(kiv_client::report_cache_gauges(
        client->temp_folder_, stop, client->temp_quota_, client->metrics_, client->buffer_quota_,
        runtime, flags.report_period, client->block_cache_));
    // `has_cache_report_task` reads the slot under the same mutex.
    std::lock_guard lock(client->cache_report_mutex_);
    client->cache_report_task_.emplace(std::move(handle), std::move(stop));
  }
  co_return client;
}

// Wraps a failure of the runtime itself, so callers of blocking entries deal with one error type.
KivError KivClient::blocking_failure(const platform::async::JoinError& error) {
  return KivError::client_error_from_string(
      fmt::format("kiv client runtime failed: {}", error.message));
}

// Returns the error to hand back, or nothing when the call may go on. The answer describes the
// moment of the load; a shutdown can begin right after it.
std::optional<KivError> KivClient::refuse_if_shut_down() const {
  if (backend_shut_down_.load()) return KivError::client_error("kiv client is closed");
  return std::nullopt;
}

std::shared_ptr<RandomWriteContextHandle> KivClient::random_write_context() const {
  // Readers may hold this lock together. The returned copy of the pointer keeps the context alive
  // after unlocking, even if another one is set meanwhile.
  std::shared_lock lock(random_write_mutex_);
  return random_write_context_;
}

void KivClient::set_random_write_context(std::shared_ptr<RandomWriteContextHandle> context) {
  std::unique_lock lock(random_write_mutex_);
  // The previous context is released while the lock is held, so its destructor must not call
  // `random_write_context`, which would wait for this same lock.
  random_write_context_ = std::move(context);
}

void KivClient::set_background_task(platform::async::JoinHandle<void> handle) {
  // There is a single slot, so a new handle takes the place of an earlier one.
  std::lock_guard lock(task_slot_mutex_);
  task_slot_ = std::move(handle);
}

bool KivClient::has_cache_report_task() const {
  std::lock_guard lock(cache_report_mutex_);
  return cache_report_task_.has_value();
}

namespace {

// Takes the backend by shared pointer and the strings by value, so they live in the coroutine
// frame until the refresh is done, whatever happens to the client.
asio::awaitable<KivResult<void>> refresh_body(std::shared_ptr<UniClient> backend,
                                              std::string access_key, std::string secret_key,
                                              std::optional<std::string> security_token) {
  co_return co_await backend->refresh_credentials(std::move(access_key), std::move(secret_key),
                                                  std::move(security_token));
}

}  // namespace

KivResult<void> KivClient::refresh_credentials(std::string access_key, std::string secret_key,
                                               std::optional<std::string> security_token) {
  // Checked before the coroutine is made, so a closed client answers at once without reaching the
  // backend.
  if (auto refused = refuse_if_shut_down()) return std::unexpected(std::move(*refused));
  return run_blocking(refresh_body(uni_client_, std::move(access_key), std::move(secret_key),
                                   std::move(security_token)));
}

}  // namespace kivnativeclient_core
