/*
 * Turns a client and its random-write options into a running context. The options are first
 * checked and resolved into settings without touching the disk; then the part folder is created
 * and the temp quota is tested against the resolved part size. Only after these steps pass are the
 * client's shared resources gathered into handles, the context created and its recycle and flush
 * tasks started, so a refusal leaves no background task behind. Failures travel back as error
 * results, and the factory at the end wraps the same path in the handle type that client
 * construction expects.
 */
#include "kivnativeclient_core/random_write_stream_context/setup.h"

#include <fmt/format.h>

#include "kivnativeclient_core/file_slot/file_slot.h"
#include "kivnativeclient_core/random_write_stream/create_dir_all.h"
#include "kivnativeclient_core/random_write_stream/leftover_files.h"
#include "platform/time/saturating.h"

namespace kivnativeclient_core::random_write_stream_context {

namespace {
constexpr std::int64_t kDefaultPartSize = 8388608;
constexpr std::int64_t kDefaultUploadTasks = 3;

// An interval too long for milliseconds stays the longest one.
std::chrono::milliseconds millis(std::int64_t secs) {
  return platform::time::saturating_cast<std::chrono::milliseconds>(std::chrono::seconds(secs));
}
}  // namespace

KivResult<ContextSettings> settings_from(const KivClient& client,
                                         const RandomWriteOptions& options) {
  if (!client.temp_folder()) return orv_kiv_sdk::fail("Temp file folder not set");
  ContextSettings settings;
  // Zero and negative part sizes count as unset and fall back to the client's write part size; if
  // that is not positive either, the 8 MiB default applies below.
  settings.part_size = options.part_size && *options.part_size > 0
                           ? *options.part_size
                           : client.part_sizes().write_part_size;
  // Checked only for writeback close: without that mode an interval or limit of 0 is accepted and
  // passed on.
  if (options.writeback_close &&
      (options.background_flush_interval_secs < 1 || options.background_flush_limit < 1))
    return orv_kiv_sdk::fail("writeback close mode requires background flush to be enabled");
  if (settings.part_size <= 0) settings.part_size = kDefaultPartSize;
  settings.writeback_close_mode = options.writeback_close;
  settings.background_flush_interval_secs = options.background_flush_interval_secs;
  settings.background_flush_max_tasks = options.background_flush_limit;
  settings.background_recycle_interval_secs = options.background_recycle_interval_secs;
  settings.background_recycle_idle_secs = options.background_recycle_limit;
  settings.upload_tasks =
      client.max_upload_part_tasks() >= 1 ? client.max_upload_part_tasks() : kDefaultUploadTasks;
  return settings;
}

boost::asio::awaitable<KivResult<std::shared_ptr<RandomWriteStreamContext>>> setup_context(
    std::shared_ptr<KivClient> client, RandomWriteOptions options) {
  auto settings = settings_from(*client, options);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  // The dereference relies on settings_from having refused a client without a temp folder.
  auto folder = fmt::format("{}/read_write_stream", *client->temp_folder());
  auto made = co_await random_write_stream::create_dir_all(*client->runtime(), folder);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // This uses the resolved part size, not the raw option: a quota of 25165824 bytes refuses parts
  // of 16777216. The folder already exists when this check fails.
  if (auto fits = client->temp_quota()->check_write_quota(settings->part_size); !fits)
    co_return std::unexpected(KivError::client_error_from_string(std::move(fits.error())));

  // The client pointer is copied, not moved, because the initializers after it still read from it.
  // The write quota and the leftover files share one temp quota.
  ContextHandles handles{
      .client = client,
      .metrics = client->metrics(),
      .part_data_folder = std::move(folder),
      .buffer_pool = client->buffer_pool(),
      .file_slot_pool =
          file_slot::FileSlotPool::create(options.file_slot_capacity, client->runtime()),
      .write_quota = client->temp_quota(),
      .shared_upload_semaphore = client->shared_upload_part_semaphore(),
      .leftover_files = std::make_shared<random_write_stream::LeftoverFiles>(client->temp_quota()),
  };
  auto context = RandomWriteStreamContext::create(*settings, std::move(handles));
  const auto& s = context->settings();
  // The forced steps may recycle parts idle for at least one second.
  context->start_background_recycle(
      millis(s.background_recycle_interval_secs), context->cancel_token(),
      std::chrono::seconds(s.background_recycle_idle_secs), std::chrono::seconds(1));
  context->start_background_flush(millis(s.background_flush_interval_secs), context->cancel_token(),
                                  s.background_flush_max_tasks);
  co_return context;
}

RandomWriteSetup default_random_write_setup() {
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns all
  // it needs across suspensions.
  return [](std::shared_ptr<KivClient> client, RandomWriteOptions options)
             -> boost::asio::awaitable<KivResult<std::shared_ptr<RandomWriteContextHandle>>> {
    auto context = co_await setup_context(std::move(client), std::move(options));
    if (!context) co_return std::unexpected(std::move(context.error()));
    co_return std::shared_ptr<RandomWriteContextHandle>(std::move(*context));
  };
}

}  // namespace kivnativeclient_core::random_write_stream_context
