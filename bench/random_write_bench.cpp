// Random-write streams and truncate through the core client against an
// emulator serving on 8 threads, side by side with their baselines in one run:
//  a. truncate of a large object (8 MiB parts) to half its size against a
//     plain multipart copy of that half through the SDK, with the bytes the
//     emulator sent during each (from its journal: the untouched parts must be
//     copied on the service, not downloaded);
//  b. 64 KiB writes at random offsets into a new random-write stream, then
//     flush and close, against the same bytes written in order through a
//     write stream, with the stream's peak RSS under a write quota; the
//     random writes once from one task on the runtime, once as one call each
//     from this thread, and once under a write quota of half the stream
//     (forced closes under quota pressure, the writer opening the object again).
//  c. once after the rounds, LOOP_CALLS (2000) times a put of 4 MiB and a
//     truncate of it to 1.5 MiB through a client of 1 MiB parts under a 64 MiB
//     temp quota, with the resident size before and after and what the
//     closed streams still hold locally (it must not grow with the calls);
//  d. once after that, NEW_KEY_CALLS (10000) times a put of 2 MiB under a key
//     of its own, a truncate of it to 1.5 MiB and its delete, through a client
//     of its own (1 MiB parts, 64 MiB temp quota, the default background
//     settings), with the resident size and the heap in use after the first
//     1,000 calls and after all of them, the streams the context still keeps,
//     and the resident size once that client is closed.
// The random-write stream has no Java entry besides truncate, so both lines
// drive the core client directly; the positional write below takes the steps
// a positional write entry takes (operation lock, part lookup, part locks,
// local data, quota).
// usage: random_write_bench [EMULATOR [OBJECT_MIB [ROUNDS [STREAM_MIB [QUOTA_MIB [LINES
//                           [LOOP_CALLS [NEW_KEY_CALLS]]]]]]]]
// defaults 1024, 3, 256, 256; LINES, a comma-separated choice of truncate,copy
// (both or neither), random, random-per-call, sequential, random-tight,
// truncate-loop, truncate-new-keys, runs only those (all by default), for
// profiling.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "bench/transfer_support.h"
#include "kivnativeclient_core/file_slot/write_at.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/random_write_stream/holdings.h"
#include "kivnativeclient_core/random_write_stream/part_materialise.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"
#include "kivnativeclient_core/write_stream/writer.h"
#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/kiv/multipart_operations.h"
#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"
#include "orv_kiv_sdk/config.h"
#include "platform/async/runtime.h"
#include "platform/http/testing_process.h"

namespace asio = boost::asio;
namespace core = kivnativeclient_core;
namespace rws = kivnativeclient_core::random_write_stream;
namespace rwc = kivnativeclient_core::random_write_stream_context;
namespace kiv = orv_kiv_sdk::asynchronous::kiv;
namespace testing = platform::http::testing;
using SdkClient = std::shared_ptr<kiv::PublicKivClient>;

using bench::Clock;
using bench::cpu_seconds;
using bench::seconds_since;
using bench::shell;
using bench::status_kib;

namespace {

constexpr const char* kBucket = "bench";
constexpr const char* kAccessKey = "AK-RW-BENCH";
constexpr const char* kSecretKey = "SK-RW-BENCH";
constexpr const char* kRegion = "cn-local-1";
constexpr std::int64_t kPartSize = 8 << 20;
constexpr std::int64_t kWriteSize = 64 << 10;
constexpr std::int64_t kUploadTasks = 8;
constexpr int kWorkers = 8;
// The truncate loop: 4 MiB objects cut to 1.5 MiB, 1 MiB parts, 64 MiB temp quota.
constexpr std::int64_t kLoopPartSize = 1 << 20;
constexpr std::int64_t kLoopObjectSize = 4 << 20;
constexpr std::int64_t kLoopCutSize = 3 << 19;
constexpr std::uint64_t kLoopQuota = 64 << 20;
// The new-key truncates: 2 MiB objects cut to 1.5 MiB, figures after the first 1,000.
constexpr std::int64_t kNewKeyObjectSize = 2 << 20;
constexpr int kNewKeyCheckpoint = 1000;

// --- Emulator journal: bytes sent and requests per operation.

struct Traffic {
  std::uint64_t sent = 0;
  std::map<std::string, std::uint64_t> requests;
  std::string summary() const {
    std::string out;
    for (const auto& [operation, n] : requests)
      out += fmt::format("{}{} {}", out.empty() ? "" : ", ", operation, n);
    return out;
  }
};

// Reads the journal's operations and answer body lengths; the journal is
// cleared before each measured step, so it holds that step's requests only.
Traffic journal_traffic(const std::string& origin) {
  Traffic out;
  const auto json = shell(fmt::format("curl -sf '{}/_emulator/journal'", origin));
  if (!json) return out;
  const std::string op_key = "\"Operation\":\"";
  const std::string len_key = "\"BodyLength\":";
  for (std::size_t at = json->find(op_key); at != std::string::npos; at = json->find(op_key, at)) {
    at += op_key.size();
    const auto op_end = json->find('"', at);
    const std::string operation = json->substr(at, op_end - at);
    const auto len_at = json->find(len_key, op_end);
    if (len_at == std::string::npos) break;
    out.sent += std::strtoull(json->c_str() + len_at + len_key.size(), nullptr, 10);
    ++out.requests[operation];
    at = len_at;
  }
  return out;
}

void clear_journal(const std::string& origin) {
  (void)shell(fmt::format("curl -sf -X DELETE '{}/_emulator/journal'", origin));
}

// --- Peak RSS of one step: VmHWM after a reset through clear_refs.

// Gives the memory earlier steps freed back, resets the peak and returns the
// resident size the step starts from.
long reset_peak_rss() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

// --- The bytes of the write lines: 64 KiB block i is a slice of a small random
// pool chosen by i, so both lines write the same bytes without holding them.

class BlockSource {
 public:
  explicit BlockSource(std::size_t pool_blocks) : pool_(pool_blocks * kWriteSize) {
    std::mt19937_64 random(20);
    for (auto& byte : pool_) byte = static_cast<std::uint8_t>(random());
  }
  std::span<const std::uint8_t> block(std::int64_t index) const {
    const auto blocks = pool_.size() / kWriteSize;
    const auto slot = static_cast<std::size_t>((index * 7919) % static_cast<std::int64_t>(blocks));
    return std::span(pool_).subspan(slot * kWriteSize, kWriteSize);
  }

 private:
  std::vector<std::uint8_t> pool_;
};

// --- The positional write: `bytes` at `offset` into the parts' local data,
// under the stream's operation lock held shared, so that a forced close (which
// takes it alone) never runs in the middle of a write.

enum class WriteOutcome {
  Written,
  // The write quota gave no room; nothing was written.
  NoQuota,
  // The stream is no longer open (a forced close under quota pressure).
  Closed,
};

asio::awaitable<orv_kiv_sdk::KivResult<WriteOutcome>> positional_write(
    rws::StreamRef stream, std::int64_t offset, std::span<const std::uint8_t> bytes) {
  auto& wc = *stream->write_context;
  auto operation = co_await wc.operation_lock.read();
  const auto status = wc.status.load();
  if (!operation || !status) co_return WriteOutcome::Closed;
  // A closed stream is reopened in place, as truncate does; one detached or
  // failed must be opened again through the context.
  if (rws::kind_of(*status) == rws::StatusKind::Closed)
    (void)rws::replace_status(wc, status, rws::StatusOpened{});
  if (rws::kind_of(*wc.status.load()) != rws::StatusKind::Opened) co_return WriteOutcome::Closed;
  wc.last_activity.store(rws::Timestamp::now().secs);
  const std::int64_t end = offset + static_cast<std::int64_t>(bytes.size());
  if (end > wc.size.load()) wc.size.store(end);
  wc.modified.store(true);
  auto parts =
      rws::get_or_create_part_streams(*stream, true, rws::part_count(end, wc.part_size)).valid;
  for (std::int64_t pos = offset; pos < end;) {
    auto& part = parts[static_cast<std::size_t>(pos / wc.part_size)];
    const std::int64_t in_part = pos - part->first_offset;
    const std::int64_t n = std::min(end - pos, wc.part_size - in_part);
    auto state = co_await part->state_lock.write();
    auto data = part->status->data;
    auto guard = co_await data->lock.write();
    if (!data->local) {
      auto made = co_await rws::create_local_data(*part);
      if (!made) co_return std::unexpected(std::move(made.error()));
      data->local = std::move(*made);
    }
    auto written = co_await core::file_slot::write_at(
        *data->local, wc,
        bytes.subspan(static_cast<std::size_t>(pos - offset), static_cast<std::size_t>(n)),
        in_part);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (*written == core::file_slot::LocalWrite::NotWritten) co_return WriteOutcome::NoQuota;
    data->covered.insert(in_part, in_part + n);
    data->zero_ranges.remove(in_part, in_part + n);
    const auto* modified = std::get_if<rws::PartModified>(&part->status->state);
    const std::uint32_t counter = modified ? modified->modification.counter + 1 : 1;
    part->status->state = rws::PartModified{{counter, rws::Timestamp::now()}};
    pos += n;
  }
  co_return WriteOutcome::Written;
}

// A run of writes into one object: the stream it writes now, and how often it
// gave way for want of quota or found its stream closed and opened it again.
struct WriteRun {
  std::shared_ptr<core::KivClient> client;
  std::shared_ptr<rwc::RandomWriteStreamContext> context;
  std::string key;
  std::int64_t number = 0;
  rws::StreamRef stream;
  std::uint64_t yields = 0;
  std::uint64_t reopens = 0;
};

// Opens the object again after a close, over what it holds now.
asio::awaitable<orv_kiv_sdk::KivResult<void>> reopen(WriteRun* run) {
  rws::OpenRequest request;
  auto head =
      co_await run->client->head_object_async(kBucket, run->key, std::nullopt, std::nullopt);
  if (head) {
    request = {.etag = head->object.etag,
               .size = head->object.size,
               .crc64 = head->object.crc64,
               .exists = true};
  }
  auto opened = run->context->open_write_stream(kBucket, run->key, run->number, request);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  run->stream = opened->stream;
  ++run->reopens;
  co_return orv_kiv_sdk::KivResult<void>{};
}

// Every write of `order` in turn. Short of write quota it gives way as the
// stream's own operations do (raise the recycle trigger, back off, try again,
// at most the context's bound of retries); a closed stream is opened again.
asio::awaitable<std::expected<void, std::string>> write_all(
    WriteRun* run, const BlockSource* source, const std::vector<std::int64_t>* order) {
  const auto& context = *run->context;
  for (const auto index : *order) {
    for (std::uint64_t attempt = 0;; ++attempt) {
      auto written =
          co_await positional_write(run->stream, index * kWriteSize, source->block(index));
      if (!written) co_return std::unexpected("write: " + written.error().format_message());
      if (*written == WriteOutcome::Written) break;
      if (*written == WriteOutcome::Closed) {
        if (auto opened = co_await reopen(run); !opened)
          co_return std::unexpected("reopen: " + opened.error().format_message());
        continue;
      }
      if (attempt >= context.settings().max_quota_retries)
        co_return std::unexpected("write: write quota exhausted");
      ++run->yields;
      std::uint64_t counter = attempt;
      co_await rwc::RandomWriteStreamContext::backoff_sleep(*run->stream->write_context, counter);
    }
  }
  co_return std::expected<void, std::string>{};
}

// --- The baseline copy: a multipart upload of [0, length) of `source` as
// part copies, `tasks` at a time spread over the shards.

struct CopyJob {
  SdkClient client;
  std::string source;
  std::string key;
  std::string upload_id;
  std::int64_t parts = 0;
  std::atomic<std::int64_t> next{0};
  std::vector<orv_kiv_sdk::UploadedPart> done;
};

asio::awaitable<std::expected<std::uint64_t, std::string>> copy_parts(
    std::shared_ptr<CopyJob> job) {
  std::uint64_t copied = 0;
  for (std::int64_t index = job->next++; index < job->parts; index = job->next++) {
    orv_kiv_sdk::UploadPartCopyInput input;
    input.bucket = kBucket;
    input.key = job->key;
    input.src_bucket = kBucket;
    input.src_key = job->source;
    input.upload_id = job->upload_id;
    input.part_number = index + 1;
    input.copy_source_range_start = index * kPartSize;
    input.copy_source_range_end = (index + 1) * kPartSize - 1;
    auto copied_part = co_await kiv::upload_part_copy(job->client, input);
    if (!copied_part) co_return std::unexpected(copied_part.error().format_message());
    job->done[static_cast<std::size_t>(index)] = {.part_number = index + 1,
                                                  .etag = copied_part->etag};
    ++copied;
  }
  co_return copied;
}

asio::awaitable<std::expected<void, std::string>> sdk_copy_begin(std::shared_ptr<CopyJob> job) {
  orv_kiv_sdk::CreateMultipartUploadInput create;
  create.bucket = kBucket;
  create.key = job->key;
  auto created = co_await kiv::create_multipart_upload(job->client, create);
  if (!created) co_return std::unexpected(created.error().format_message());
  job->upload_id = created->upload_id;
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> sdk_copy_end(std::shared_ptr<CopyJob> job) {
  orv_kiv_sdk::CompleteMultipartUploadInput complete;
  complete.bucket = kBucket;
  complete.key = job->key;
  complete.upload_id = job->upload_id;
  complete.parts = job->done;
  auto completed = co_await kiv::complete_multipart_upload(job->client, complete);
  if (!completed) co_return std::unexpected(completed.error().format_message());
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> sdk_copy(platform::async::Runtime& runtime, SdkClient client,
                                          const std::string& source, const std::string& key,
                                          std::int64_t length) {
  auto job = std::make_shared<CopyJob>();
  job->client = std::move(client);
  job->source = source;
  job->key = key;
  job->parts = length / kPartSize;
  job->done.resize(static_cast<std::size_t>(job->parts));
  if (auto begun = runtime.block_on(sdk_copy_begin(job)); !begun) return begun;
  std::vector<platform::async::JoinHandle<std::expected<std::uint64_t, std::string>>> tasks;
  for (std::int64_t i = 0; i < kUploadTasks; ++i) tasks.push_back(runtime.spawn(copy_parts(job)));
  for (auto& task : tasks) {
    auto joined = task.join_blocking();
    if (!joined) return std::unexpected(joined.error().message);
    if (!*joined) return std::unexpected(joined->error());
  }
  return runtime.block_on(sdk_copy_end(job));
}

// --- One emulator and the two clients of it.

struct Served {
  testing::Child process;
  std::string origin;
  std::uint16_t port = 0;
  std::shared_ptr<core::KivClient> client;
  // A second client whose write quota is half the random-write stream.
  std::shared_ptr<core::KivClient> tight;
  // A third one of small parts under a small temp quota, for the truncate loop.
  std::shared_ptr<core::KivClient> looper;
  SdkClient sdk;
};

// A core client of the emulator at `port` with its temporary folder `temp`
// under a write quota of `quota` bytes and a random-write context.
std::expected<std::shared_ptr<core::KivClient>, std::string> core_client(
    std::uint16_t port, const std::string& temp, std::uint64_t quota,
    std::int64_t part_size = kPartSize) {
  core::KivClientConfig config;
  config.auth = core::AccessKeyAuth{kAccessKey, kSecretKey, ""};
  config.service_domain =
      core::EndpointDomain{fmt::format("http://localhost:{}", port), std::string(kRegion)};
  config.part_sizes = {part_size, part_size, part_size};
  config.enable_crc = true;
  config.max_upload_part_tasks = kUploadTasks;
  config.max_upload_part_copy_tasks = kUploadTasks;
  config.max_prefetch_tasks = kUploadTasks;
  config.worker_threads = kWorkers;
  config.connection_options = core::ConnectionOptions{.connect_timeout_ms = 5'000,
                                                      .request_timeout_ms = 120'000,
                                                      .max_connections = 64,
                                                      .idle_connection_time_ms = 60'000};
  std::filesystem::create_directories(temp);
  config.temp_directory = core::TempDirectory{temp, static_cast<std::int64_t>(quota)};
  config.random_write_options = core::RandomWriteOptions{.part_size = part_size};
  auto made = core::KivClient::create(std::move(config));
  if (!made) return std::unexpected("client: " + made.error().format_message());
  return std::move(*made);
}

std::expected<Served, std::string> serve(const std::filesystem::path& emulator_bin,
                                         const std::string& dir, std::uint64_t quota,
                                         std::uint64_t tight_quota) {
  const auto port = testing::free_port();
  const std::string output = dir + "/emulator.out";
  std::filesystem::create_directories(dir + "/data");
  Served out{.process = testing::Child(
                 {emulator_bin.string(), "--port", std::to_string(port), "--region", kRegion,
                  "--access-key", fmt::format("{}:{}", kAccessKey, kSecretKey), "--data-dir",
                  dir + "/data", "--threads", "8"},
                 output)};
  if (!testing::wait_for_port(port, out.process))
    return std::unexpected(fmt::format("the emulator {} did not start", emulator_bin.string()));
  out.origin = fmt::format("http://127.0.0.1:{}", port);
  out.port = port;
  // Open to everyone: curl stores the large object unsigned.
  if (!shell(fmt::format("curl -sf -X POST '{}/_emulator/buckets?name={}&acl=public-read-write'",
                         out.origin, kBucket)))
    return std::unexpected("cannot make the bucket: " + testing::read_file(output));
  auto client = core_client(port, dir + "/temp", quota);
  if (!client) return std::unexpected(client.error());
  out.client = std::move(*client);
  auto tight = core_client(port, dir + "/tight", tight_quota);
  if (!tight) return std::unexpected(tight.error());
  out.tight = std::move(*tight);
  auto looper = core_client(port, dir + "/loop", kLoopQuota, kLoopPartSize);
  if (!looper) return std::unexpected(looper.error());
  out.looper = std::move(*looper);

  auto sdk_config = orv_kiv_sdk::config::default_client_config();
  if (auto r = orv_kiv_sdk::config::resolve_endpoint(
          sdk_config, fmt::format("http://localhost:{}", port), kRegion);
      !r)
    return std::unexpected("endpoint: " + r.error().format_message());
  sdk_config.enable_crc = true;
  sdk_config.max_retry_count = 0;
  sdk_config.dns_cache_async_refresh = false;
  auto sdk = kiv::create_client(sdk_config,
                                orv_kiv_sdk::asynchronous::Credentials{kAccessKey, kSecretKey, ""},
                                *out.client->runtime());
  if (!sdk) return std::unexpected("SDK client: " + sdk.error().format_message());
  out.sdk = std::move(*sdk);
  return out;
}

// --- Figures of one measured step.

struct Step {
  double seconds = 0;
  double cpu = 0;
  Traffic traffic;
  long peak_kib = 0;
  // Resident size when the step began.
  long start_kib = 0;
  std::string phases;
};

struct Range {
  double low = 1e300;
  double high = -1e300;
  void add(double v) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
  std::string text(int digits = 2) const {
    if (low > high) return "(not run)";
    return fmt::format("{:.{}f}-{:.{}f}", low, digits, high, digits);
  }
};

std::string crc_of(core::KivClient& client, const std::string& key, std::uint64_t& size) {
  auto head = client.head_object(kBucket, key, std::nullopt);
  if (!head) return "<" + head.error().format_message() + ">";
  size = static_cast<std::uint64_t>(head->object.size);
  return fmt::format("{:016x}", head->object.crc64);
}

void remove(core::KivClient& client, const std::string& key) {
  (void)client.delete_object(kBucket, key, false, std::nullopt);
}

std::expected<Step, std::string> timed_truncate(Served& served, const std::string& key,
                                                std::int64_t new_size, std::int64_t number) {
  clear_journal(served.origin);
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  if (auto cut = served.client->truncate(kBucket, key, number, new_size); !cut)
    return std::unexpected("truncate: " + cut.error().format_message());
  Step step{.seconds = seconds_since(start), .cpu = cpu_seconds() - cpu0};
  step.traffic = journal_traffic(served.origin);
  return step;
}

std::expected<Step, std::string> timed_sdk_copy(Served& served, const std::string& source,
                                                const std::string& key, std::int64_t length) {
  clear_journal(served.origin);
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  if (auto copied = sdk_copy(*served.client->runtime(), served.sdk, source, key, length); !copied)
    return std::unexpected("SDK copy: " + copied.error());
  Step step{.seconds = seconds_since(start), .cpu = cpu_seconds() - cpu0};
  step.traffic = journal_traffic(served.origin);
  return step;
}

// `per_call`: each write is one call from this thread, as an entry would
// make it; otherwise one task on the runtime makes them all, which measures
// the stream without the hand-off of every call.
std::expected<Step, std::string> timed_random_writes(Served& served,
                                                     std::shared_ptr<core::KivClient> client,
                                                     const BlockSource& source,
                                                     const std::string& key,
                                                     const std::vector<std::int64_t>& order,
                                                     std::int64_t number, bool per_call) {
  WriteRun run{.client = client,
               .context = std::dynamic_pointer_cast<rwc::RandomWriteStreamContext>(
                   client->random_write_context()),
               .key = key,
               .number = number};
  if (!run.context) return std::unexpected("the client has no random-write context");
  auto& runtime = *client->runtime();
  clear_journal(served.origin);
  const long start_kib = reset_peak_rss();
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  auto opened = run.context->open_write_stream(kBucket, key, number, rws::OpenRequest{});
  if (!opened) return std::unexpected("open: " + opened.error().format_message());
  run.stream = opened->stream;
  if (per_call) {
    for (const auto index : order) {
      const std::vector<std::int64_t> one{index};
      if (auto written = runtime.block_on(write_all(&run, &source, &one)); !written)
        return std::unexpected(written.error());
    }
  } else if (auto written = runtime.block_on(write_all(&run, &source, &order)); !written) {
    return std::unexpected(written.error());
  }
  const double written_s = seconds_since(start);
  const double written_cpu = cpu_seconds() - cpu0;
  // The last flush gives way for want of quota as the writes do, within the
  // stream's own bounded retries; a stream closed under it is opened again.
  for (;;) {
    auto flushed = runtime.block_on(rws::flush(run.stream));
    if (auto closed = runtime.block_on(rws::close(run.stream)); flushed && closed) break;
    const auto status = run.stream->write_context->status.load();
    if (!status || rws::kind_of(*status) == rws::StatusKind::Opened || run.reopens > 100)
      return std::unexpected(
          "flush: " + (flushed ? std::string("close failed") : flushed.error().format_message()));
    if (auto again = runtime.block_on(reopen(&run)); !again)
      return std::unexpected("reopen: " + again.error().format_message());
  }
  Step step{.seconds = seconds_since(start), .cpu = cpu_seconds() - cpu0};
  step.peak_kib = status_kib("VmHWM");
  step.start_kib = start_kib;
  step.traffic = journal_traffic(served.origin);
  step.phases =
      fmt::format("writes {:.3f} s {:.2f} CPU s, flush and close {:.3f} s {:.2f} CPU s", written_s,
                  written_cpu, step.seconds - written_s, step.cpu - written_cpu);
  if (run.yields || run.reopens)
    step.phases += fmt::format(
        "; {} writes gave way for want of write quota, {} reopens after forced closes; "
        "bytes the emulator sent {}, requests: {}",
        run.yields, run.reopens, step.traffic.sent, step.traffic.summary());
  // The closed stream keeps its local data for a reopen until the background
  // recycle takes it; the next round starts with the quota free.
  (void)runtime.block_on(rws::async_close_and_invalid(run.stream));
  return step;
}

std::expected<Step, std::string> timed_sequential_writes(Served& served, const BlockSource& source,
                                                         const std::string& key,
                                                         std::int64_t blocks) {
  const long start_kib = reset_peak_rss();
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  // A quota of its own, as large as the random-write stream's: the closed
  // random-write stream of the same round still holds its local data.
  auto& client = *served.client;
  auto opened = client.run_blocking(client.open_write_stream_async(
      kBucket, key, core::WriteOptions{}, std::nullopt, std::nullopt, client.temp_folder(),
      std::nullopt, core::QuotaLimiter::create(client.temp_quota()->capacity()), false));
  if (!opened) return std::unexpected("open: " + opened.error().format_message());
  auto stream = std::move(*opened);
  for (std::int64_t index = 0; index < blocks; ++index)
    if (auto written = stream->write(source.block(index)); !written)
      return std::unexpected("write: " + written.error().format_message());
  if (auto closed = stream->close(); !closed)
    return std::unexpected("close: " + closed.error().format_message());
  Step step{.seconds = seconds_since(start), .cpu = cpu_seconds() - cpu0};
  step.peak_kib = status_kib("VmHWM");
  step.start_kib = start_kib;
  return step;
}

// What the client's closed random-write streams still hold locally.
struct Held {
  std::uint64_t streams = 0;
  std::uint64_t parts = 0;
  std::uint64_t bytes = 0;
};

Held held_by_closed_streams(core::KivClient& client) {
  Held held;
  auto context =
      std::dynamic_pointer_cast<rwc::RandomWriteStreamContext>(client.random_write_context());
  if (!context) return held;
  for (const auto& stream : context->stream_snapshot()) {
    const auto status = stream->write_context->status.load();
    if (!status || rws::kind_of(*status) != rws::StatusKind::Closed) continue;
    ++held.streams;
    const auto local = rws::local_holdings(*stream);
    held.parts += local.parts;
    held.bytes += local.memory_bytes + local.file_bytes;
  }
  return held;
}

struct LoopStep {
  double seconds = 0;
  long before_kib = 0;
  long after_kib = 0;
  long trimmed_kib = 0;
  Held held;
};

// `calls` times: put a 4 MiB object and truncate it to 1.5 MiB, each truncate
// a stream of its own, as a job that truncates steadily makes them. The
// resident size is read after a few warm-up calls and at the end (before and
// after giving free heap back), with what the closed streams still hold.
std::expected<LoopStep, std::string> truncate_loop(Served& served, int calls, int round) {
  auto& client = *served.looper;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(kLoopObjectSize));
  std::mt19937_64 random(static_cast<std::uint64_t>(round));
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  const auto body = platform::bytes::Bytes::from_vector(std::move(data));
  const std::string key = fmt::format("loop-{}", round);
  std::int64_t number = 1'000'000 * round;
  const auto once = [&]() -> std::expected<void, std::string> {
    auto put =
        client.put_object(kBucket, key, body, kLoopObjectSize, core::WriteOptions{}, std::nullopt);
    if (!put) return std::unexpected("put: " + put.error().format_message());
    if (auto cut = client.truncate(kBucket, key, ++number, kLoopCutSize); !cut)
      return std::unexpected("truncate: " + cut.error().format_message());
    return {};
  };
  constexpr int kWarmUp = 20;
  for (int i = 0; i < kWarmUp; ++i)
    if (auto done = once(); !done) return std::unexpected(done.error());
  LoopStep step;
  step.before_kib = reset_peak_rss();
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i)
    if (auto done = once(); !done) return std::unexpected(done.error());
  step.seconds = seconds_since(start);
  step.after_kib = status_kib("VmRSS");
  ::malloc_trim(0);
  step.trimmed_kib = status_kib("VmRSS");
  step.held = held_by_closed_streams(client);
  remove(client, key);
  return step;
}

// Bytes malloc hands out now, over all arenas: what the process holds live,
// whatever the allocator keeps cached besides.
std::size_t heap_in_use() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct NewKeyStep {
  double seconds = 0;
  // After the first kNewKeyCheckpoint calls, and after all of them.
  long first_kib = 0;
  long last_kib = 0;
  long first_trimmed_kib = 0;
  long last_trimmed_kib = 0;
  std::size_t first_heap = 0;
  std::size_t last_heap = 0;
  std::size_t first_streams = 0;
  std::size_t last_streams = 0;
  // Once the client is closed and released, free heap given back.
  long closed_kib = 0;
};

std::size_t context_streams(core::KivClient& client) {
  auto context =
      std::dynamic_pointer_cast<rwc::RandomWriteStreamContext>(client.random_write_context());
  return context ? context->stream_snapshot().size() : 0;
}

// `calls` times: put a 2 MiB object under a key never used before, truncate it
// to 1.5 MiB and delete it, as a job that truncates many files makes them,
// through a client of its own that is closed at the end.
std::expected<NewKeyStep, std::string> truncate_new_keys(Served& served, const std::string& dir,
                                                         int calls) {
  auto made = core_client(served.port, dir + "/new-keys", kLoopQuota, kLoopPartSize);
  if (!made) return std::unexpected(made.error());
  auto client = std::move(*made);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(kNewKeyObjectSize));
  std::mt19937_64 random(11);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  const auto body = platform::bytes::Bytes::from_vector(std::move(data));
  const auto once = [&](int call) -> std::expected<void, std::string> {
    const std::string key = fmt::format("new-key-{}", call);
    auto put = client->put_object(kBucket, key, body, kNewKeyObjectSize, core::WriteOptions{},
                                  std::nullopt);
    if (!put) return std::unexpected("put: " + put.error().format_message());
    if (auto cut = client->truncate(kBucket, key, call, kLoopCutSize); !cut)
      return std::unexpected("truncate: " + cut.error().format_message());
    remove(*client, key);
    return {};
  };
  NewKeyStep step;
  const auto checkpoint = [&](long& kib, long& trimmed, std::size_t& heap, std::size_t& streams) {
    kib = status_kib("VmRSS");
    heap = heap_in_use();
    streams = context_streams(*client);
    ::malloc_trim(0);
    trimmed = status_kib("VmRSS");
  };
  const auto start = Clock::now();
  for (int call = 1; call <= calls; ++call) {
    if (auto done = once(call); !done) return std::unexpected(done.error());
    if (call == kNewKeyCheckpoint)
      checkpoint(step.first_kib, step.first_trimmed_kib, step.first_heap, step.first_streams);
  }
  step.seconds = seconds_since(start);
  checkpoint(step.last_kib, step.last_trimmed_kib, step.last_heap, step.last_streams);
  client->close(true);
  client.reset();
  // The last release of the client ends its runtime on a thread of its own.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::malloc_trim(0);
  step.closed_kib = status_kib("VmRSS");
  return step;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path emulator_bin =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                     "emulator" / "kiv-emulator";
  if (::access(emulator_bin.c_str(), X_OK) != 0) {
    fmt::print("no emulator binary at {} (build the kiv-emulator target)\n", emulator_bin.string());
    return 1;
  }
  const std::int64_t object_mib = argc > 2 ? std::atoll(argv[2]) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::int64_t stream_mib = argc > 4 ? std::atoll(argv[4]) : 256;
  const std::uint64_t quota_mib = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 256;
  const std::string lines =
      argc > 6 ? argv[6]
               : "truncate,copy,random,random-per-call,sequential,random-tight,truncate-loop,"
                 "truncate-new-keys";
  const int loop_calls = argc > 7 ? std::atoi(argv[7]) : 2000;
  const int new_key_calls = std::max(argc > 8 ? std::atoi(argv[8]) : 10000, kNewKeyCheckpoint);
  const auto wanted = [&](std::string_view line) {
    return ("," + lines + ",").find(fmt::format(",{},", line)) != std::string::npos;
  };
  const std::int64_t object_size = object_mib << 20;
  const std::int64_t half = (object_size / 2) / kPartSize * kPartSize;
  const std::int64_t stream_size = stream_mib << 20;
  const std::int64_t blocks = stream_size / kWriteSize;

  bench::WorkDir work("kiv-rw-bench");
  if (work.path.empty()) {
    fmt::print("cannot make a work folder in /dev/shm\n");
    return 1;
  }
  const std::string dir = work.path.string();
  const std::uint64_t tight_quota_mib = static_cast<std::uint64_t>(stream_mib) / 2;
  auto served = serve(emulator_bin, dir, quota_mib << 20, tight_quota_mib << 20);
  if (!served) {
    fmt::print("{}\n", served.error());
    return 1;
  }
  const std::string source_file = dir + "/object.bin";
  // Only the truncate against the SDK copy reads the large object.
  if (wanted("truncate") && wanted("copy") &&
      !shell(fmt::format("head -c {} /dev/urandom > {} && curl -sf -o /dev/null -X PUT -H "
                         "'Host: {}.localhost:{}' -T {} {}/big && rm -f {}",
                         object_size, source_file, kBucket,
                         served->origin.substr(served->origin.rfind(':') + 1), source_file,
                         served->origin, source_file))) {
    fmt::print("cannot store the {} MiB object\n", object_mib);
    return 1;
  }

  BlockSource source(64);
  std::vector<std::int64_t> order(static_cast<std::size_t>(blocks));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));

  fmt::print(
      "# {} rounds side by side; emulator --threads 8, client {} workers, {} upload "
      "tasks, 8 MiB parts, CRC-64 on\n",
      rounds, kWorkers, kUploadTasks);
  Range truncate_ratio, truncate_s, copy_s, truncate_cpu, random_ratio, per_call_ratio, tight_ratio;
  struct WriteLine {
    std::string name;
    Range rate, cpu, peak, growth;
    double last = 0;
  };
  std::vector<WriteLine> writes{{"random"}, {"random-per-call"}, {"sequential"}, {"random-tight"}};
  std::uint64_t max_truncate_sent = 0, max_copy_sent = 0;
  std::string truncate_requests, copy_requests;
  const double object_gib = static_cast<double>(half) / (1 << 30);
  const double stream_gib = static_cast<double>(stream_size) / (1 << 30);
  for (int round = 1; round <= rounds; ++round) {
    // a. Truncate against the SDK copy; the order alternates between rounds.
    if (wanted("truncate") && wanted("copy")) {
      const std::string cut_key = fmt::format("cut-{}", round);
      const std::string copy_key = fmt::format("half-{}", round);
      auto prepared =
          served->client->copy_object(kBucket, cut_key, kBucket, "big", std::nullopt, std::nullopt,
                                      core::WriteOptions{}, std::nullopt, std::nullopt);
      if (!prepared) {
        fmt::print("cannot copy the object: {}\n", prepared.error().format_message());
        return 1;
      }
      std::expected<Step, std::string> cut, copy;
      if (round % 2) {
        cut = timed_truncate(*served, cut_key, half, round);
        copy = timed_sdk_copy(*served, "big", copy_key, half);
      } else {
        copy = timed_sdk_copy(*served, "big", copy_key, half);
        cut = timed_truncate(*served, cut_key, half, round);
      }
      if (!cut || !copy) {
        fmt::print("{}\n", !cut ? cut.error() : copy.error());
        return 1;
      }
      std::uint64_t cut_size = 0, copy_size = 0;
      const auto cut_crc = crc_of(*served->client, cut_key, cut_size);
      const auto copy_crc = crc_of(*served->client, copy_key, copy_size);
      fmt::print(
          "round {} truncate {:.3f} s ({} bytes sent: {}), SDK copy {:.3f} s ({} bytes sent: "
          "{}), ratio {:.2f}; CRC-64 {} {} {}, sizes {} {}\n",
          round, cut->seconds, cut->traffic.sent, cut->traffic.summary(), copy->seconds,
          copy->traffic.sent, copy->traffic.summary(), cut->seconds / copy->seconds, cut_crc,
          cut_crc == copy_crc ? "==" : "!=", copy_crc, cut_size, copy_size);
      truncate_ratio.add(cut->seconds / copy->seconds);
      truncate_s.add(cut->seconds);
      copy_s.add(copy->seconds);
      truncate_cpu.add(cut->cpu / object_gib);
      max_truncate_sent = std::max(max_truncate_sent, cut->traffic.sent);
      max_copy_sent = std::max(max_copy_sent, copy->traffic.sent);
      truncate_requests = cut->traffic.summary();
      copy_requests = copy->traffic.summary();
      remove(*served->client, cut_key);
      remove(*served->client, copy_key);
    }

    // b. Random 64 KiB writes (from one task, and one call each) against the
    // same bytes in order through a write stream; the order turns each round.
    std::string crc_seen;
    for (std::size_t turn = 0; turn < writes.size(); ++turn) {
      auto& line = writes[(turn + static_cast<std::size_t>(round)) % writes.size()];
      if (!wanted(line.name)) continue;
      const std::string key = fmt::format("{}-{}", line.name, round);
      std::expected<Step, std::string> step =
          line.name == "sequential"
              ? timed_sequential_writes(*served, source, key, blocks)
              : timed_random_writes(
                    *served, line.name == "random-tight" ? served->tight : served->client, source,
                    key, order, 100 * round + turn, line.name == "random-per-call");
      if (!step) {
        fmt::print("{}: {}\n", line.name, step.error());
        return 1;
      }
      std::uint64_t size = 0;
      const auto crc = crc_of(*served->client, key, size);
      const double mib_s = static_cast<double>(stream_mib) / step->seconds;
      line.last = mib_s;
      line.rate.add(mib_s);
      line.cpu.add(step->cpu / stream_gib);
      line.peak.add(static_cast<double>(step->peak_kib) / 1024);
      line.growth.add(static_cast<double>(step->peak_kib - step->start_kib) / 1024);
      fmt::print(
          "round {} {}: {:.0f} MiB/s, peak RSS {} MiB ({} MiB over its start), CRC-64 {}{}, "
          "size {}{}{}\n",
          round, line.name, mib_s, step->peak_kib / 1024, (step->peak_kib - step->start_kib) / 1024,
          crc, crc_seen.empty() || crc == crc_seen ? "" : " (DIFFERS)", size,
          step->phases.empty() ? "" : "; ", step->phases);
      if (crc_seen.empty()) crc_seen = crc;
      remove(*served->client, key);
    }
    if (wanted("sequential")) {
      if (wanted("random")) random_ratio.add(writes[0].last / writes[2].last);
      if (wanted("random-per-call")) per_call_ratio.add(writes[1].last / writes[2].last);
      if (wanted("random-tight")) tight_ratio.add(writes[3].last / writes[2].last);
    }
  }

  // c. Steady truncates, once after the rounds.
  std::optional<LoopStep> loop;
  if (wanted("truncate-loop")) {
    auto step = truncate_loop(*served, loop_calls, rounds + 1);
    if (!step) {
      fmt::print("truncate-loop: {}\n", step.error());
      return 1;
    }
    loop = *step;
  }

  // d. Truncates of new keys, once after the rounds.
  std::optional<NewKeyStep> new_keys;
  if (wanted("truncate-new-keys")) {
    auto step = truncate_new_keys(*served, dir, new_key_calls);
    if (!step) {
      fmt::print("truncate-new-keys: {}\n", step.error());
      return 1;
    }
    new_keys = *step;
  }

  fmt::print("\n# summary, ranges over {} rounds\n", rounds);
  fmt::print(
      "truncate {} MiB -> {} MiB: {} s; SDK multipart copy of that half ({} part copies "
      "{} at a time): {} s; ratio {} (goal <= 1.5)\n",
      object_mib, half >> 20, truncate_s.text(3), half / kPartSize, kUploadTasks, copy_s.text(3),
      truncate_ratio.text());
  fmt::print(
      "  bytes the emulator sent: truncate at most {}, SDK copy at most {}; requests of "
      "the last truncate: {}; of the last copy: {}\n",
      max_truncate_sent, max_copy_sent, truncate_requests, copy_requests);
  fmt::print("  client CPU of truncate: {} s per GiB of the result\n", truncate_cpu.text(3));
  fmt::print(
      "random 64 KiB writes into a {} MiB random-write stream, then flush and close, "
      "against the same bytes in order through a write stream (goal >= 0.5):\n",
      stream_mib);
  fmt::print("  from one task on the runtime: ratio {}; one call each from a thread: ratio {}\n",
             random_ratio.text(), per_call_ratio.text());
  for (const auto& line : writes)
    fmt::print(
        "  {}: {} MiB/s, {} CPU s per GiB, peak RSS {} MiB, of it {} MiB over the "
        "step's start\n",
        line.name, line.rate.text(0), line.cpu.text(2), line.peak.text(0), line.growth.text(0));
  fmt::print(
      "  random-tight (from one task, a client whose write quota is {} MiB, half the "
      "stream): ratio {}\n",
      tight_quota_mib, tight_ratio.text());
  fmt::print(
      "  write quota {} MiB (the write stream a quota of its own as large); goal for the "
      "random-write stream's peak RSS: quota + 64 = {} MiB ({} MiB for random-tight)\n",
      quota_mib, quota_mib + 64, tight_quota_mib + 64);
  if (loop)
    fmt::print(
        "truncate loop: {} calls of put {} MiB + truncate to {:.1f} MiB ({} MiB parts, temp quota "
        "{} MiB) in {:.1f} s; RSS {} MiB before, {} MiB after ({} MiB once free heap is given "
        "back): {:+} MiB (goal within 64 MiB); closed streams {} holding {} parts, {} bytes of "
        "local data\n",
        loop_calls, kLoopObjectSize >> 20, static_cast<double>(kLoopCutSize) / (1 << 20),
        kLoopPartSize >> 20, kLoopQuota >> 20, loop->seconds, loop->before_kib / 1024,
        loop->after_kib / 1024, loop->trimmed_kib / 1024,
        (loop->after_kib - loop->before_kib) / 1024, loop->held.streams, loop->held.parts,
        loop->held.bytes);
  if (new_keys) {
    const auto mib = [](std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); };
    fmt::print(
        "truncate new keys: {} calls of put {} MiB + truncate to {:.1f} MiB + delete, each key "
        "new ({} MiB parts, temp quota {} MiB, a client of its own) in {:.1f} s; after {} calls: "
        "RSS {} MiB ({} MiB once free heap is given back), heap in use {:.1f} MiB, {} streams in "
        "the context; after {}: RSS {} MiB ({} MiB), heap in use {:.1f} MiB, {} streams; RSS "
        "{:+} MiB (goal within 32 MiB), heap {:+.1f} MiB, {:.2f} kB of heap per call; RSS after "
        "the client's close {} MiB\n",
        new_key_calls, kNewKeyObjectSize >> 20, static_cast<double>(kLoopCutSize) / (1 << 20),
        kLoopPartSize >> 20, kLoopQuota >> 20, new_keys->seconds, kNewKeyCheckpoint,
        new_keys->first_kib / 1024, new_keys->first_trimmed_kib / 1024, mib(new_keys->first_heap),
        new_keys->first_streams, new_key_calls, new_keys->last_kib / 1024,
        new_keys->last_trimmed_kib / 1024, mib(new_keys->last_heap), new_keys->last_streams,
        (new_keys->last_kib - new_keys->first_kib) / 1024,
        mib(new_keys->last_heap) - mib(new_keys->first_heap),
        (static_cast<double>(new_keys->last_heap) - static_cast<double>(new_keys->first_heap)) /
            1000 / std::max(new_key_calls - kNewKeyCheckpoint, 1),
        new_keys->closed_kib / 1024);
  }
  served->looper->close(true);
  served->tight->close(true);
  served->client->close(true);
  return 0;
}
