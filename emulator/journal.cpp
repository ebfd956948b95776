/*
 * Records requests in two steps: add masks the secrets, numbers the entry and stores it, and
 * finish later finds that number again to fill in the outcome. One mutex guards the deque and the
 * counter, so the calls may come from several threads. Readers work on a copy, which keeps JSON
 * writing outside the lock.
 */
#include "emulator/journal.h"

#include "emulator/json_text.h"
#include "platform/json/writer.h"

namespace emulator {

namespace {

// Pre-signed targets carry the signature and the security token in the query.
void mask_query_value(std::string& target, std::string_view name) {
  // A hit counts only as a whole parameter name, after '?' or '&' and before '='.
  // "/b/k?X-Kiv-Signature=abc&x=1" becomes "/b/k?X-Kiv-Signature=****&x=1"; the search then goes
  // on, so a repeated parameter is masked too.
  for (auto at = target.find(name); at != std::string::npos; at = target.find(name, at + 1)) {
    if (at == 0 || (target[at - 1] != '?' && target[at - 1] != '&')) continue;
    const auto from = at + name.size();
    if (from >= target.size() || target[from] != '=') continue;
    const auto end = target.find('&', from);
    target.replace(from + 1, (end == std::string::npos ? target.size() : end) - from - 1, "****");
  }
}

// Headers that carry a signature, a security token or an identity token.
bool is_secret_header(std::string_view name) {
  for (const auto secret : {"authorization", "x-kiv-security-token", "x-kiv-signature",
                            "x-kiv-copy-signature", "x-kiv-jortoken-with-acp"})
    if (platform::http::iequals(name, secret)) return true;
  return false;
}

}  // namespace

std::uint64_t Journal::add(JournalEntry entry) {
  mask_query_value(entry.target, "X-Kiv-Security-Token");
  mask_query_value(entry.target, "X-Kiv-Signature");
  std::lock_guard lock(mutex_);
  // Numbered under the same lock as the push, so the deque stays sorted by seq.
  entry.seq = next_seq_++;
  for (auto& [name, value] : entry.headers)
    if (is_secret_header(name)) value = "****";
  entries_.push_back(std::move(entry));
  while (entries_.size() > capacity_) entries_.pop_front();
  return entries_.back().seq;
}

void Journal::finish(std::uint64_t seq, std::uint64_t body_length, unsigned status,
                     std::string fault) {
  std::lock_guard lock(mutex_);
  // Searched from the newest end, where a request that has just been answered usually sits. An
  // entry already pushed out or cleared is not found, and the call then changes nothing.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->seq == seq) {
      it->body_length = body_length;
      it->status = status;
      it->fault = std::move(fault);
      return;
    }
  }
}

std::vector<JournalEntry> Journal::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void Journal::clear() {
  std::lock_guard lock(mutex_);
  // next_seq_ keeps counting, so a late finish for a cleared entry cannot hit a newer one.
  entries_.clear();
}

std::string Journal::to_json() const {
  const auto all = entries();
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_array();
  for (const auto& e : all) {
    (void)w.begin_object();
    (void)w.key("Seq"), (void)w.uint64(e.seq);
    (void)w.key("Method"), json_text(w, e.method);
    (void)w.key("Target"), json_text(w, e.target);
    (void)w.key("Operation"), json_text(w, e.operation);
    (void)w.key("Bucket"), json_text(w, e.bucket);
    (void)w.key("Key"), json_text(w, e.key);
    (void)w.key("Headers"), (void)w.begin_array();
    // Headers go out as [name, value] pairs, which keeps their order and repeated names.
    for (const auto& [n, v] : e.headers) {
      (void)w.begin_array(), json_text(w, n), json_text(w, v), (void)w.end_array();
    }
    (void)w.end_array();
    (void)w.key("BodyLength"), (void)w.uint64(e.body_length);
    (void)w.key("Attempt"), json_text(w, e.attempt);
    (void)w.key("Status"), (void)w.uint64(e.status);
    (void)w.key("Fault"), json_text(w, e.fault);
    (void)w.end_object();
  }
  (void)w.end_array();
  return out;
}

}  // namespace emulator
