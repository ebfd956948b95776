/*
 * Parses fault rules from text and decides which one fires for a request. The comma-separated form
 * and the JSON form both pass each setting as text through set_fault_field, so they share one set
 * of checks. FaultScript keeps the accepted rules with their counters under a mutex, match updates
 * those counters as requests arrive, and fault_rules_json reports them from a copy.
 */
#include "emulator/faults.h"

#include "emulator/json_text.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

#include <charconv>

namespace emulator {

namespace {

// Read in both directions, by set_fault_field and action_name. An action without a row here cannot
// be set by name and is reported as "status".
constexpr std::pair<FaultAction, std::string_view> kActions[] = {
    {FaultAction::Status, "status"},
    {FaultAction::ResetBeforeStatus, "reset"},
    {FaultAction::ResetAfterBytes, "reset_after_bytes"},
    {FaultAction::Stall, "stall"},
    {FaultAction::StallAfterBytes, "stall_after_bytes"},
    {FaultAction::ShortBody, "short_body"},
    {FaultAction::WrongChecksum, "wrong_checksum"},
    {FaultAction::MissingChecksum, "missing_checksum"},
    {FaultAction::DelayPerMib, "delay_per_mib"},
    {FaultAction::Close, "close"},
};

// Succeeds only if the whole text is a number: "12x" stops early and fails, as does an empty text.
// A failed parse may still have written to out, so callers parse into a local and copy it into the
// rule after their range check.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

std::expected<void, std::string> bad(std::string_view name, std::string_view value) {
  return std::unexpected("invalid fault field " + std::string(name) + "=" + std::string(value));
}

bool parse_bool(std::string_view v, bool& out) {
  // The comma operator stores the value and then yields true for "parsed", which is why the false
  // case also returns true.
  if (v == "true" || v == "1") return out = true, true;
  if (v == "false" || v == "0") return out = false, true;
  return false;
}

}  // namespace

std::string_view action_name(FaultAction action) {
  for (const auto& [a, n] : kActions)
    if (a == action) return n;
  return "status";
}

// Sets one field from its text form, or returns an error and leaves the rule unchanged. Repeating
// a field overwrites the earlier value, except "header", which appends another header each time.
std::expected<void, std::string> set_fault_field(FaultRule& rule, std::string_view name,
                                                 std::string_view value) {
  std::uint64_t n = 0;
  if (name == "operation" || name == "op") {
    rule.operation = std::string(value);
  } else if (name == "bucket") {
    rule.bucket = std::string(value);
  } else if (name == "key_prefix") {
    rule.key_prefix = std::string(value);
  } else if (name == "nth") {
    // Counting starts at 1, so 0 is refused here, whereas "times" accepts 0, which match treats as
    // no limit.
    if (!parse_number(value, n) || n == 0) return bad(name, value);
    rule.nth = n;
  } else if (name == "times") {
    if (!parse_number(value, n)) return bad(name, value);
    rule.times = n;
  } else if (name == "probability") {
    double p = 0;
    if (!parse_number(value, p) || p < 0 || p > 1) return bad(name, value);
    rule.probability = p;
  } else if (name == "action") {
    bool found = false;
    for (const auto& [a, text] : kActions)
      if (text == value) rule.action = a, found = true;
    if (!found) return bad(name, value);
  } else if (name == "status") {
    unsigned s = 0;
    if (!parse_number(value, s) || s < 100 || s > 999) return bad(name, value);
    rule.status = s;
  } else if (name == "header") {
    // Splits at the first colon, so the value may contain more: "x-time:10:30" gives the name
    // "x-time" and the value "10:30".
    const auto colon = value.find(':');
    if (colon == std::string_view::npos || !platform::http::is_token(value.substr(0, colon)) ||
        !platform::http::is_valid_header_value(value.substr(colon + 1)))
      return bad(name, value);
    rule.headers.emplace_back(std::string(value.substr(0, colon)),
                              std::string(value.substr(colon + 1)));
  } else if (name == "body") {
    rule.body = std::string(value);
  } else if (name == "code") {
    rule.code = std::string(value);
  } else if (name == "message") {
    rule.message = std::string(value);
  } else if (name == "ec") {
    rule.ec = std::string(value);
  } else if (name == "after_bytes") {
    if (!parse_number(value, n)) return bad(name, value);
    rule.after_bytes = n;
  } else if (name == "stall_ms") {
    // The cap is one hour in milliseconds.
    if (!parse_number(value, n) || n > 3'600'000) return bad(name, value);
    rule.stall = std::chrono::milliseconds(n);
  } else if (name == "delay_ms_per_mib") {
    if (!parse_number(value, n) || n > 3'600'000) return bad(name, value);
    rule.delay_per_mib = std::chrono::milliseconds(n);
  } else if (name == "execute") {
    bool b = false;
    if (!parse_bool(value, b)) return bad(name, value);
    rule.execute = b;
  } else {
    return std::unexpected("unknown fault field " + std::string(name));
  }
  return {};
}

// Reads "name=value" items separated by commas. For "op=get,nth=2," the loop sets operation, then
// nth, and ends on the empty rest; empty items in between are skipped. A value may contain '='
// because the split is at the first one, but not a comma, so text with commas needs the JSON form.
// An empty spec yields a default rule.
std::expected<FaultRule, std::string> parse_fault_spec(std::string_view spec) {
  FaultRule rule;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const auto item = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected("fault field without '=': " + std::string(item));
    if (auto r = set_fault_field(rule, item.substr(0, eq), item.substr(eq + 1)); !r)
      return std::unexpected(r.error());
  }
  return rule;
}

std::expected<FaultRule, std::string> parse_fault_json(std::string_view body) {
  auto value = platform::json::parse(body);
  if (!value) return std::unexpected("invalid JSON: " + value.error().to_string());
  const auto* object = value->as_object();
  if (!object) return std::unexpected(std::string("a fault rule must be a JSON object"));
  FaultRule rule;
  for (const auto& [name, member] : *object) {
    // Headers are the one nested member; each pair is joined as "name:value" to go through the
    // same check as the text form.
    if (name == "headers") {
      const auto* headers = member.as_object();
      if (!headers) return std::unexpected(std::string("\"headers\" must be an object"));
      for (const auto& [h, v] : *headers) {
        const auto* text = v.as_string();
        if (!text) return std::unexpected(std::string("header values must be strings"));
        if (auto r = set_fault_field(rule, "header", h + ":" + *text); !r)
          return std::unexpected(r.error());
      }
      continue;
    }
    // Scalars are turned back into text so that set_fault_field does the range checks: -1 for
    // "nth" becomes "-1" and is refused. A double is written with six decimals, so 0.25 arrives as
    // "0.250000". Null, arrays and other objects are rejected.
    std::string text;
    if (const auto* s = member.as_string())
      text = *s;
    else if (const auto* b = std::get_if<bool>(&member.data))
      text = *b ? "true" : "false";
    else if (const auto* i = std::get_if<std::int64_t>(&member.data))
      text = std::to_string(*i);
    else if (const auto* u = std::get_if<std::uint64_t>(&member.data))
      text = std::to_string(*u);
    else if (const auto* d = std::get_if<double>(&member.data))
      text = std::to_string(*d);
    else
      return std::unexpected("unsupported value for " + name);
    if (auto r = set_fault_field(rule, name, text); !r) return std::unexpected(r.error());
  }
  return rule;
}

// Returns the new rule's id, or 0 with nothing stored once kMaxRules are held. Counters passed in
// by the caller are reset.
std::uint64_t FaultScript::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  if (rules_.size() >= kMaxRules) return 0;
  rule.id = next_id_++;
  rule.seen = rule.fired = 0;
  rules_.push_back(std::move(rule));
  return rules_.back().id;
}

void FaultScript::clear() {
  std::lock_guard lock(mutex_);
  // next_id_ is left alone, so rules added afterwards do not reuse the ids of cleared ones.
  rules_.clear();
}

// Returns a copy of the first rule, in the order added, that is due for this request. With nth=2
// and times=1, the first matching request only raises seen to 1, the second fires, and the third
// is skipped because fired has reached times.
std::optional<FaultRule> FaultScript::match(std::string_view operation, std::string_view bucket,
                                            std::string_view key) {
  std::lock_guard lock(mutex_);
  std::optional<FaultRule> chosen;
  for (auto& rule : rules_) {
    if (rule.operation != "*" && rule.operation != operation) continue;
    if (!rule.bucket.empty() && rule.bucket != bucket) continue;
    if (!key.starts_with(rule.key_prefix)) continue;
    // Counted before the checks below, and the loop goes on after a rule is chosen, so later rules
    // still see this request and their nth stays in step.
    ++rule.seen;
    if (chosen || rule.seen < rule.nth) continue;
    if (rule.times != 0 && rule.fired >= rule.times) continue;
    // The draw lies in [0, 1), so probability 0 never fires, and at 1 no random number is
    // consumed.
    if (rule.probability < 1.0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(random_) >= rule.probability)
      continue;
    // Raised before the copy, so the returned rule's fired count includes this firing.
    ++rule.fired;
    chosen = rule;
  }
  return chosen;
}

// Returns a copy, so the caller can walk the rules without holding the lock while match changes
// the counters.
std::vector<FaultRule> FaultScript::rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

// Lists the rules in the order they were added; an empty script gives an empty array.
std::string fault_rules_json(const FaultScript& script) {
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_array();
  for (const auto& r : script.rules()) {
    (void)w.begin_object();
    (void)w.key("Id"), (void)w.uint64(r.id);
    (void)w.key("Operation"), json_text(w, r.operation);
    (void)w.key("Action"), json_text(w, action_name(r.action));
    (void)w.key("Seen"), (void)w.uint64(r.seen);
    (void)w.key("Fired"), (void)w.uint64(r.fired);
    (void)w.end_object();
  }
  (void)w.end_array();
  return out;
}

}  // namespace emulator
