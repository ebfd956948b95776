/*
 * Answers service lookups and bucket lookups over HTTP from two in-memory maps, and parses the
 * JSON that fills them. Each handler checks the path, puts the rest of its work in a lambda and
 * hands that to scripted(), which journals the request, asks for a fault rule and then decides
 * whether the lambda runs. The setters may run while requests are served, so a mutex guards each
 * map and a handler copies its entry out under the lock before it writes JSON. A request for an
 * unknown path gets its 404 before scripted(), so it neither enters the journal nor meets a fault
 * rule.
 */
#include "emulator/internal/discovery.h"

#include "emulator/fault_apply.h"
#include "emulator/json_text.h"
#include "emulator/target.h"
#include "platform/crc/crc64.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/url/percent.h"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <charconv>
#include <utility>

namespace emulator::internal {

namespace asio = boost::asio;
using platform::http::ServerRequest;
using platform::http::ServerResponse;

namespace {

QueryPairs query_of(std::string_view target) {
  const auto q = target.find('?');
  // A target without "?" gives an empty list, the same as no parameters at all; the callers then
  // refuse it for what is missing.
  return q == std::string_view::npos ? QueryPairs{} : parse_query(target.substr(q + 1), true);
}

ServerResponse text_answer(unsigned status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

// The operation's answer with the fault script and the journal around it.
template <class Answer>
asio::awaitable<ServerResponse> scripted(FaultScript& faults, Journal& journal, ServerRequest& req,
                                         std::string operation, Answer answer) {
  // The entry goes in before the answer exists, and finish() completes it through the sequence
  // number. The move at add() empties the entry, so what is needed later comes from req and
  // operation.
  JournalEntry entry;
  entry.method = req.method;
  entry.target = req.target;
  entry.operation = operation;
  entry.headers = req.headers;
  const auto seq = journal.add(std::move(entry));
  auto rule = faults.match(operation, "", "");
  ServerResponse r;
  // A status rule replaces the answer, so answer() does not run at all. Its message is passed on
  // from status 300 up; a rule with status 200, say, passes an empty text. Other rules need the
  // real answer first, which apply_fault then alters.
  if (rule && rule->action == FaultAction::Status) {
    r = fault_status_answer(*rule, rule->status >= 300 ? rule->message : std::string());
  } else {
    r = answer();
    if (rule) co_await apply_fault(r, *rule, 0, {});
  }
  journal.finish(seq, 0, r.status, rule ? std::string(action_name(rule->action)) : std::string());
  co_return r;
}

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

}  // namespace

void DiscoveryAgent::set_service(const std::string& name, std::vector<Instance> instances) {
  std::lock_guard lock(mutex_);
  services_[name] = std::move(instances);
}

asio::awaitable<ServerResponse> DiscoveryAgent::handle(ServerRequest& req) {
  // path_of cuts the query off, so parameters do not affect the match. A known path with another
  // method gets the same 404 as an unknown path.
  if (path_of(req.target) != "/v1/lookup/name" || req.method != "GET")
    co_return text_answer(404, "unknown resource");
  auto answer = [&]() -> ServerResponse {
    // The parameters come in this order, each at most once.
    static constexpr std::string_view kOrder[] = {"name", "addr-family", "unique", "cluster", "limit"};
    const auto query = query_of(req.target);
    // next is the first position in kOrder still allowed. For name, then limit: name matches at 0
    // and next becomes 1, limit matches at 4 and next becomes 5. For addr-family, then name: next
    // is 2 after the first, the search for name runs off the end and the answer is 400. A repeated
    // parameter fails in the same way.
    std::size_t next = 0;
    std::map<std::string, std::string> params;
    for (const auto& [name, value] : query) {
      std::size_t at = next;
      while (at < std::size(kOrder) && kOrder[at] != name) ++at;
      if (at == std::size(kOrder)) return text_answer(400, "unexpected or misplaced parameter " + name);
      next = at + 1;
      params[name] = value;
    }
    if (!params.contains("name") || params["name"].empty()) return text_answer(400, "missing name");
    // One check serves both addr-family and unique, as they take the same three words.
    auto family_ok = [](const std::string& f) { return f == "dual-stack" || f == "v6" || f == "v4"; };
    const std::string family = params.contains("addr-family") ? params["addr-family"] : "";
    if (params.contains("addr-family") && !family_ok(family)) return text_answer(400, "bad addr-family");
    if (params.contains("unique") && (family != "dual-stack" || !family_ok(params["unique"])))
      return text_answer(400, "unique goes with addr-family=dual-stack only");
    std::optional<std::uint64_t> limit;
    if (params.contains("limit")) {
      std::uint64_t n = 0;
      const auto& t = params["limit"];
      // The end pointer must reach the end of the text, or "5x" would pass as 5. Parsing into an
      // unsigned type also refuses "-1", and a number beyond 64 bits comes back as an error, not
      // as a wrapped value.
      auto r = std::from_chars(t.data(), t.data() + t.size(), n);
      if (t.empty() || r.ec != std::errc{} || r.ptr != t.data() + t.size())
        return text_answer(400, "bad limit");
      limit = n;
    }
    // An unknown name leaves the list empty and is answered with 200 and an empty array, not with
    // an error.
    std::vector<Instance> found;
    {
      std::lock_guard lock(mutex_);
      if (auto it = services_.find(params["name"]); it != services_.end()) found = it->second;
    }
    std::string body;
    platform::json::Writer w(body);
    (void)w.begin_array();
    std::uint64_t count = 0;
    for (const auto& i : found) {
      // The error_code overload keeps a host that is no address literal from throwing. Such a host
      // passes both family filters, since they apply just where the parse succeeded.
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(i.host, ec);
      if (!ec && family == "v4" && !address.is_v4()) continue;
      if (!ec && family == "v6" && !address.is_v6()) continue;
      if (params.contains("cluster")) {
        auto c = i.tags.find("cluster");
        if (c == i.tags.end() || c->second != params["cluster"]) continue;
      }
      // Checked after the filters, so instances that were skipped do not use up the limit. With
      // limit=0 the loop stops at the first match and the array stays empty.
      if (limit && count == *limit) break;
      ++count;
      (void)w.begin_object();
      (void)w.key("Host"), json_text(w, i.host);
      (void)w.key("Port"), (void)w.uint64(i.port);
      (void)w.key("Tags"), (void)w.begin_object();
      for (const auto& [k, v] : i.tags) (void)w.key(k), json_text(w, v);
      (void)w.end_object();
      (void)w.end_object();
    }
    (void)w.end_array();
    // Taken over the exact body bytes, before the body is moved away. Tags sit in a sorted map, so
    // equal instances in the same order give the same hash, while a filter that changes the list
    // changes it too. The width of 16 keeps leading zeros.
    const std::string hash = fmt::format("{:016x}", platform::crc::crc64(body));
    ServerResponse r;
    // A client that sends back the hash of its last answer gets 304 with no body. The hash header
    // goes out in both cases, so the client can repeat the comparison next time.
    if (req.header("x-consul-result-hash") == hash) {
      r.status = 304;
    } else {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = std::move(body);
    }
    r.headers.emplace_back("X-Consul-Result-Hash", hash);
    return r;
  };
  // The lambda refers to req and to this object. Awaiting here keeps this frame alive until
  // scripted() has finished with it.
  co_return co_await scripted(faults_, journal_, req, "Lookup", answer);
}

std::int64_t NameService::set_bucket(const std::string& bucket, QsnAnswer answer) {
  std::lock_guard lock(mutex_);
  // From version_ 0, an answer without a time gets 1. An explicit 50 is stored as 50 and lifts
  // version_ to 50, so the next one without a time gets 51. An explicit 10 after that is stored as
  // 10 but leaves version_ at its higher value.
  if (answer.update_time == 0) answer.update_time = ++version_;
  version_ = std::max(version_, answer.update_time);
  const auto t = answer.update_time;
  buckets_[bucket] = std::move(answer);
  return t;
}

namespace {

std::string qsn_document(const QsnAnswer& a) {
  if (!a.raw.empty()) return a.raw;
  std::string out;
  platform::json::Writer w(out);
  // The positional shape is [[[[qsn, weight, idc, cluster], ...], endpoint_weight, update_time]].
  // Meaning comes from position alone, so the order of these writes is the format.
  if (a.positional) {
    (void)w.begin_array(), (void)w.begin_array(), (void)w.begin_array();
    for (const auto& e : a.entries) {
      (void)w.begin_array();
      json_text(w, e.qsn), (void)w.number(e.weight), json_text(w, e.idc), json_text(w, e.cluster);
      (void)w.end_array();
    }
    (void)w.end_array();
    (void)w.number(a.endpoint_weight), (void)w.int64(a.update_time);
    (void)w.end_array(), (void)w.end_array();
    return out;
  }
  (void)w.begin_object();
  (void)w.key("qsn_info"), (void)w.begin_object();
  (void)w.key("qsn"), (void)w.begin_array();
  for (const auto& e : a.entries) {
    (void)w.begin_object();
    (void)w.key("qsn"), json_text(w, e.qsn);
    (void)w.key("weight"), (void)w.number(e.weight);
    (void)w.key("idc"), json_text(w, e.idc);
    (void)w.key("cluster"), json_text(w, e.cluster);
    (void)w.end_object();
  }
  (void)w.end_array();
  (void)w.key("endpoint_weight"), (void)w.number(a.endpoint_weight);
  (void)w.key("update_time"), (void)w.int64(a.update_time);
  (void)w.end_object();
  (void)w.end_object();
  return out;
}

// The name-service paths of the template URLs: "/obj/<service>/<idc>/<bucket>".
constexpr std::string_view kTemplateServices[] = {
    "kiv-qel-service", "kiv-qel-service-sg", "kiv-qel-service-marn-tx2", "kiv-qel-service-marn-tx",
    "kiv-qel-service-pruv"};

}  // namespace

asio::awaitable<ServerResponse> NameService::handle(ServerRequest& req) {
  const std::string path = path_of(req.target);
  std::string bucket, operation;
  // Holds a refusal until scripted() runs the lambda, so that a bad request on a known path is
  // still journaled and can meet a fault rule.
  std::optional<ServerResponse> refused;
  if (path == "/qel/GetQSNInfo") {
    operation = "GetQSNInfo";
    const auto query = query_of(req.target);
    // Both names and their order are required; the value of idc is not looked at.
    if (query.size() != 2 || query[0].first != "bucket" || query[1].first != "idc")
      refused = text_answer(400, "the query is bucket, then idc");
    else
      bucket = query[0].second;
  } else if (path.starts_with("/obj/")) {
    operation = "GetQSNInfoTemplate";
    std::vector<std::string> parts;
    std::string_view rest = std::string_view(path).substr(5);
    for (std::size_t from = 0;;) {
      const auto slash = rest.find('/', from);
      // Splitting comes before decoding, so an encoded slash stays inside its part. For
      // "svc/lf/bkt" the cuts are 0 to 3, 4 to 6, and 7 to the end. In the last round slash is
      // npos, and the huge count that results is clipped by substr.
      parts.push_back(platform::url::percent_decode(rest.substr(from, slash - from)));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    bool known = parts.size() == 3 && !parts[1].empty() && !parts[2].empty();
    if (known) {
      known = false;
      for (const auto s : kTemplateServices) known = known || parts[0] == s;
    }
    if (!known) co_return text_answer(404, "unknown resource");
    bucket = parts[2];
  } else {
    co_return text_answer(404, "unknown resource");
  }
  if (req.method != "GET") refused = text_answer(405, "GET only");
  // Later checks overwrite earlier ones: without this header the answer is 400, even if the method
  // or the query was wrong too.
  if (!req.header("x-kiv-remote-qsn")) refused = text_answer(400, "missing x-kiv-remote-qsn");
  auto answer = [&]() -> ServerResponse {
    // Moves the stored refusal out, so the lambda is good for one call; scripted() makes at most
    // one.
    if (refused) return std::move(*refused);
    std::optional<QsnAnswer> a;
    {
      std::lock_guard lock(mutex_);
      if (auto it = buckets_.find(bucket); it != buckets_.end()) a = it->second;
    }
    if (!a) return text_answer(404, "no answer for the bucket");
    ServerResponse r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = qsn_document(*a);
    return r;
  };
  co_return co_await scripted(faults_, journal_, req, operation, answer);
}

std::expected<std::vector<Instance>, std::string> parse_instances(std::string_view json) {
  auto doc = platform::json::parse(json);
  if (!doc || !doc->as_array()) return std::unexpected("the instances are not a JSON array");
  std::vector<Instance> out;
  for (const auto& item : *doc->as_array()) {
    const auto* host = item.find("Host");
    const auto* port = item.find("Port");
    // The range is checked before the cast to 16 bits, which would turn 65536 into 0. One bad
    // instance refuses the whole list, so the caller stores all or nothing.
    if (!host || !host->as_string() || !port || !std::holds_alternative<std::uint64_t>(port->data) ||
        std::get<std::uint64_t>(port->data) > 65535)
      return std::unexpected("an instance needs \"Host\" and \"Port\"");
    Instance i{*host->as_string(), static_cast<std::uint16_t>(std::get<std::uint64_t>(port->data)), {}};
    // Missing "Tags", or "Tags" that is no object, gives an instance without tags; a tag whose
    // value is no string is an error.
    if (const auto* tags = item.find("Tags"); tags && tags->as_object())
      for (const auto& [k, v] : *tags->as_object()) {
        if (!v.as_string()) return std::unexpected("tag values are texts");
        i.tags[k] = *v.as_string();
      }
    out.push_back(std::move(i));
  }
  return out;
}

std::expected<QsnAnswer, std::string> parse_qsn_answer(std::string_view json) {
  auto doc = platform::json::parse(json);
  if (!doc || !doc->as_object()) return std::unexpected("the answer is not a JSON object");
  // The parser keeps a number as one of three types, so 3 and 3.5 arrive differently; all are
  // brought to double. An absent or non-numeric value counts as 0.
  auto number = [](const platform::json::Value* v) -> double {
    if (!v) return 0;
    if (auto* d = std::get_if<double>(&v->data)) return *d;
    if (auto* u = std::get_if<std::uint64_t>(&v->data)) return static_cast<double>(*u);
    if (auto* i = std::get_if<std::int64_t>(&v->data)) return static_cast<double>(*i);
    return 0;
  };
  auto text = [](const platform::json::Value* v) { return v && v->as_string() ? *v->as_string() : std::string(); };
  QsnAnswer a;
  a.endpoint_weight = number(doc->find("endpoint_weight"));
  // An absent time becomes 0, which set_bucket() takes as a request for the next version number.
  a.update_time = static_cast<std::int64_t>(number(doc->find("update_time")));
  a.positional = text(doc->find("form")) == "array";
  a.raw = text(doc->find("raw"));
  // The reading is lenient: without a "qsn" array there are no entries, and a missing field in an
  // entry becomes an empty text or 0.
  if (const auto* list = doc->find("qsn"); list && list->as_array())
    for (const auto& e : *list->as_array())
      a.entries.push_back(QsnEntry{text(e.find("qsn")), number(e.find("weight")), text(e.find("idc")),
                                   text(e.find("cluster"))});
  return a;
}

}  // namespace emulator::internal
