/*
 * Builds the context and keeps its stream map in step with what happens to the streams. Every
 * write context made here carries two hooks that refer weakly back to the context; through them a
 * stream reports a failure or a new key, and the context moves its map entry. A report counts only
 * if its stream id matches the registered stream, so a late one from a replaced stream changes
 * nothing. Lookups and changes of the map happen under `streams_mutex`.
 */
#include "kivnativeclient_core/random_write_stream_context/context.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "kivnativeclient_core/common/semaphore.h"
#include "kivnativeclient_core/random_write_stream/leftover_files.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream_context/background.h"
#include "platform/time/clock.h"

namespace kivnativeclient_core::random_write_stream_context {

// The semaphore is sized from `settings_`, not from the moved-from parameter, so `settings_` must
// stay declared before it. An `upload_tasks` of 0 or -3 still gives one permit.
RandomWriteStreamContext::RandomWriteStreamContext(Passkey, ContextSettings settings,
                                                   ContextHandles handles)
    : settings_(std::move(settings)),
      handles_(std::move(handles)),
      recycle_trigger_(std::make_shared<platform::async::Notify>()),
      upload_semaphore_(common::new_semaphore(
          static_cast<std::size_t>(std::max<std::int64_t>(settings_.upload_tasks, 1)))) {}

std::shared_ptr<RandomWriteStreamContext> RandomWriteStreamContext::create(ContextSettings settings,
                                                                           ContextHandles handles) {
  // Clamped before construction because `settings_` is const afterwards: 0 becomes 1. The
  // shared_ptr made below is also what lets the hooks use weak_from_this.
  settings.part_size = std::max<std::int64_t>(settings.part_size, 1);
  return std::make_shared<RandomWriteStreamContext>(Passkey{}, std::move(settings),
                                                    std::move(handles));
}

// A destructor cannot await, so it only signals cancellation; flushing and aborting streams is
// left to close.
RandomWriteStreamContext::~RandomWriteStreamContext() { cancel_.cancel(); }

void RandomWriteStreamContext::on_stream_failed(const std::string& bucket, const std::string& key,
                                                std::int64_t number, const std::string& stream_id) {
  const auto identity = rws::stream_identity(bucket, key, number);
  std::unique_lock lock(streams_mutex);
  auto found = streams.find(identity);
  if (found == streams.end()) return;
  const auto& wc = *found->second->write_context;
  const auto status = wc.status.load();
  // The stream must have stored its Failed or Invalid status before it calls the hook, otherwise
  // its entry stays where it is.
  const bool final = status && (rws::kind_of(*status) == rws::StatusKind::Failed ||
                                rws::kind_of(*status) == rws::StatusKind::Invalid);
  if (!final || wc.stream_id != stream_id) return;
  auto stream = std::move(found->second);
  streams.erase(found);
  std::lock_guard invalid_lock(invalid_streams_mutex);
  // The fresh UUID lets several failed streams of one identity wait side by side; with the
  // identity alone, emplace would not insert the second.
  invalid_streams.emplace(std::make_pair(identity, rws::uuid_v4()), std::move(stream));
}

KivResult<void> RandomWriteStreamContext::on_stream_renamed(const std::string& bucket,
                                                            const std::string& new_key,
                                                            const std::string& old_key,
                                                            std::int64_t number,
                                                            const std::string& stream_id) {
  // Without this return the stream would find its own entry under the new identity and be refused.
  if (new_key == old_key) return {};
  const auto new_identity = rws::stream_identity(bucket, new_key, number);
  const auto old_identity = rws::stream_identity(bucket, old_key, number);
  std::unique_lock lock(streams_mutex);
  // Checked before anything moves, so on a conflict both entries stay as they were. Renaming a to
  // b while b is registered with the same number fails.
  if (streams.contains(new_identity))
    return orv_kiv_sdk::fail(fmt::format("new key {} already exists", new_key));
  auto found = streams.find(old_identity);
  // An unregistered or replaced stream has no entry to move, which counts as success.
  if (found == streams.end() || found->second->write_context->stream_id != stream_id) return {};
  auto stream = std::move(found->second);
  streams.erase(found);
  streams.emplace(new_identity, std::move(stream));
  return {};
}

rws::FailureHook RandomWriteStreamContext::failure_hook() {
  // The context holds its streams and they hold this hook, so a strong reference would form a
  // cycle that keeps both alive. Once the context is gone the hook does nothing.
  std::weak_ptr<RandomWriteStreamContext> weak = weak_from_this();
  return [weak](const std::string& bucket, const std::string& key, std::int64_t number,
                const std::string& stream_id) {
    if (auto context = weak.lock()) context->on_stream_failed(bucket, key, number, stream_id);
  };
}

rws::RenameHook RandomWriteStreamContext::rename_hook() {
  std::weak_ptr<RandomWriteStreamContext> weak = weak_from_this();
  return [weak](const std::string& bucket, const std::string& new_key, const std::string& old_key,
                std::int64_t number, const std::string& stream_id) -> KivResult<void> {
    auto context = weak.lock();
    // Unlike a failure report, a rename needs an answer, so a destroyed context yields an error.
    if (!context) return orv_kiv_sdk::fail("RandomWriteStreamContext is closed");
    return context->on_stream_renamed(bucket, new_key, old_key, number, stream_id);
  };
}

// Only fills the write context; putting a stream into the map is left to the caller.
std::shared_ptr<rws::WriteContext> RandomWriteStreamContext::new_write_context(
    const std::string& bucket, const std::string& key, std::int64_t number) {
  auto wc = std::make_shared<rws::WriteContext>();
  wc->bucket = bucket;
  wc->key.set(key);
  wc->number = number;
  // Tells this stream from an earlier one with the same bucket, key and number when a hook
  // reports.
  wc->stream_id = rws::uuid_v4();
  wc->idempotent_id.set(rws::uuid_v7());
  wc->settings = settings_.write_settings;
  wc->attributes.store(
      std::make_shared<const rws::StreamAttrs>(rws::StreamAttrs{settings_.meta, 0}));
  wc->part_size = settings_.part_size;
  wc->status.store(rws::make_status(rws::StatusOpened{}));
  // Whole seconds, rounded down: 12,999 ms is stored as 12.
  wc->last_activity.store(platform::time::now_unix_ms() / 1000);
  wc->etag_check = settings_.etag_check;
  wc->no_overwrite = settings_.no_overwrite;
  wc->writeback_close_mode = settings_.writeback_close_mode;
  wc->uploaded_part_reads = settings_.uploaded_part_reads;
  wc->failure_hook = failure_hook();
  wc->rename_hook = rename_hook();
  wc->handles = handles_;
  wc->quota_wait_secs = settings_.quota_wait_secs;
  // One semaphore shared by all streams, so `upload_tasks` bounds them together, not each by
  // itself.
  wc->upload_semaphore = upload_semaphore_;
  wc->recycle_trigger = recycle_trigger_;
  wc->completion_backoff_base = settings_.completion_backoff_base;
  wc->max_quota_retries = settings_.max_quota_retries;
  return wc;
}

std::vector<rws::StreamRef> RandomWriteStreamContext::stream_snapshot() const {
  // The lock covers only the copying. A stream in the result may have left the map by the time it
  // is used.
  std::shared_lock lock(streams_mutex);
  std::vector<rws::StreamRef> out;
  out.reserve(streams.size());
  for (const auto& [identity, stream] : streams) out.push_back(stream);
  return out;
}

bool RandomWriteStreamContext::remove_closed_stream(const rws::StreamRef& stream) {
  const auto& wc = *stream->write_context;
  const auto identity = rws::stream_identity(wc.bucket, wc.key.get(), wc.number);
  std::unique_lock lock(streams_mutex);
  const auto found = streams.find(identity);
  // The key was read before the lock, so a rename in between can make the identity stale;
  // comparing the stream itself keeps another stream's entry from being removed.
  if (found == streams.end() || found->second != stream) return false;
  // Detaching comes last, since it changes the stream, and shares the lock with the erase, so no
  // lookup under that lock sees a detached stream still registered by this call.
  if (!try_detach_closed(*stream, std::nullopt)) return false;
  streams.erase(found);
  return true;
}

boost::asio::awaitable<void> RandomWriteStreamContext::retry_leftover_files() {
  if (!handles_.leftover_files) co_return;
  // Held until the retry ends, because the retry works on the client's runtime.
  auto client = handles_.client.lock();
  if (!client) co_return;
  co_await handles_.leftover_files->retry(*client->runtime());
}

boost::asio::awaitable<void> RandomWriteStreamContext::close(bool /*clean_temp_folder*/) {
  // Calls the overload without arguments; the flag has no effect.
  co_await close();
}

WriteOptions build_write_options(const rws::WriteContext& wc, bool forbid_overwrite,
                                 const std::string& if_match) {
  WriteOptions options;
  options.content_type = wc.settings.content_type;
  options.storage_class = wc.settings.storage_class;
  options.canned_acl = wc.settings.canned_acl;
  options.sse = wc.settings.sse;
  if (!if_match.empty()) options.if_match = if_match;
  // Taken from the caller for each request; `wc.no_overwrite` is not consulted here.
  options.forbid_overwrite = forbid_overwrite;
  return options;
}

}  // namespace kivnativeclient_core::random_write_stream_context
