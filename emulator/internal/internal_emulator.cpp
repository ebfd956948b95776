// The control API, under "/_emulator/" on the store's port:
//   POST /_emulator/faults?service=store|discovery|names (a JSON rule) -> {"Id":n};
//        GET lists the rules, DELETE clears them
//   GET /_emulator/journal?service=... -> the request journal; DELETE clears it
//   POST /_emulator/buckets?name=&versioning=true&storage-class=&project=
//   POST /_emulator/keys {"AccessKey","SecretKey","SecurityToken"}
//   POST /_emulator/clock?offset-seconds=N  moves the store's clock
//   POST /_emulator/refuse?service=discovery|names  closes that listener (connections
//        are refused); POST /_emulator/accept?service=... opens it again on its port
//   POST /_emulator/discovery/services?name=N [{"Host","Port","Tags"}]
//   POST /_emulator/names/buckets?bucket=B {"qsn":[...],"endpoint_weight","update_time","form","raw"}
#include "emulator/internal/internal_emulator.h"

#include "emulator/target.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/url/percent.h"

#include <fmt/format.h>

#include <charconv>

namespace emulator::internal {

namespace asio = boost::asio;
using platform::http::ServerRequest;
using platform::http::ServerResponse;

namespace {

// 1048576 bytes; read_all() accepts a body of exactly this size and refuses the first chunk that
// would go beyond it.
constexpr std::uint64_t kControlBodyLimit = 1 << 20;
// start() registers the name service's own address in discovery under this name.
constexpr const char* kNameServiceName = "kiv.access.qel";
// A client that names no cluster asks discovery for this one.
constexpr const char* kDefaultCluster = "default";

ServerResponse answer(unsigned status, std::string body, std::string_view type = "application/json") {
  ServerResponse r;
  r.status = status;
  // An empty body goes out without a Content-Type, as for the 204 answers and the plain 200 ones.
  if (!body.empty()) r.headers.emplace_back("Content-Type", std::string(type));
  r.body = std::move(body);
  return r;
}

ServerResponse refused(unsigned status, std::string_view message) {
  return answer(status, std::string(message) + "\n", "text/plain");
}

// The first parameter of that name wins. An absent parameter and an empty one both give an empty
// text, so callers cannot tell them apart and treat both as not given.
std::string query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  for (auto& [n, v] : parse_query(target.substr(q + 1), true))
    if (n == name) return std::move(v);
  return {};
}

// next() has three outcomes: an error, an empty optional at the end of the body, or a chunk. The
// size is tested before the chunk is appended, so the buffer does not grow past the limit. A
// request without a body reads as an empty text, which the JSON parsers then judge.
asio::awaitable<std::expected<std::string, std::string>> read_all(ServerRequest& req) {
  std::string out;
  if (!req.body) co_return out;
  for (;;) {
    auto chunk = co_await req.body->next();
    if (!chunk) co_return std::unexpected("the body ended early");
    if (!*chunk) break;
    if (out.size() + (*chunk)->size() > kControlBodyLimit) co_return std::unexpected("the body is too large");
    out.append((*chunk)->view());
  }
  co_return out;
}

// Splits the store's port between the control API and the object store by path prefix. The call
// operator is a plain function that passes on the awaitable it gets, so the refusal has to come
// from a small coroutine of its own, which takes its message by value to keep it in its frame.
struct StoreHandler {
  InternalEmulator* emulator;
  asio::awaitable<ServerResponse> operator()(ServerRequest& r) const {
    if (r.target.starts_with("/_emulator/")) {
      // The control API changes what the emulator answers: loopback peers only.
      if (!r.peer.address().is_loopback())
        return refused_task(403, "the control API answers loopback peers only");
      return emulator->control(r);
    }
    return emulator->store().handle(r);
  }
  static asio::awaitable<ServerResponse> refused_task(unsigned status, std::string message) {
    co_return refused(status, message);
  }
};

// Holds a bare pointer, as the two other handlers do: the service must outlive each loop that
// carries the handler.
struct DiscoveryHandler {
  DiscoveryAgent* agent;
  asio::awaitable<ServerResponse> operator()(ServerRequest& r) const { return agent->handle(r); }
};

struct NameHandler {
  NameService* names;
  asio::awaitable<ServerResponse> operator()(ServerRequest& r) const { return names->handle(r); }
};

}  // namespace

// Builds the services, seeds them, opens the three listeners and then registers addresses in
// discovery. The order matters, because a port given as 0 is known just after its listener is
// open. Any failure returns early, and destroying the half-built emulator stops the loops opened
// so far.
std::expected<std::unique_ptr<InternalEmulator>, std::string> InternalEmulator::start(
    InternalEmulatorOptions options) {
  auto e = std::make_unique<InternalEmulator>(Started{});
  e->store_ = std::make_unique<StoreService>(std::move(options.store));
  e->discovery_ = std::make_unique<DiscoveryAgent>();
  e->names_ = std::make_unique<NameService>();
  // Buckets, keys and fault rules are in place before a listener opens, so the first request
  // already finds them.
  for (const auto& b : options.buckets)
    if (auto r = e->store_->create_bucket(b); !r) return std::unexpected(r.error());
  for (auto& [ak, pair] : options.keys) e->store_->keys().put(ak, std::move(pair));
  for (auto& f : options.faults) e->store_->faults().add(std::move(f));
  auto serve = [&](std::uint16_t port, platform::http::Handler handler)
      -> std::expected<std::unique_ptr<ServingLoop>, std::string> {
    return ServingLoop::start(ServingOptions{options.address, port, std::nullopt, options.threads},
                              std::move(handler));
  };
  // The handlers keep pointers into the emulator. It lives on the heap, so handing the unique_ptr
  // to the caller does not move it.
  auto store_loop = serve(options.port, StoreHandler{e.get()});
  if (!store_loop) return std::unexpected(store_loop.error());
  e->store_loop_ = std::move(*store_loop);
  auto discovery_loop = serve(options.discovery_port, DiscoveryHandler{e->discovery_.get()});
  if (!discovery_loop) return std::unexpected(discovery_loop.error());
  e->discovery_loop_ = std::move(*discovery_loop);
  auto name_loop = serve(options.name_service_port, NameHandler{e->names_.get()});
  if (!name_loop) return std::unexpected(name_loop.error());
  e->name_loop_ = std::move(*name_loop);
  e->address_ = options.address;
  e->threads_ = options.threads;
  // Kept apart from the loops, since set_refusing() destroys a loop and later needs the same port
  // to open it again.
  e->discovery_port_ = e->discovery_loop_->port();
  e->name_port_ = e->name_loop_->port();
  // The name service is found through discovery under its fixed name (looked
  // up without a cluster); the store under the names asked for, in the cluster
  // a client with default settings asks for.
  e->discovery_->set_service(kNameServiceName,
                             {Instance{options.address, e->name_service_port(), {{"weight", "10"}}}});
  for (const auto& name : options.store_services)
    e->discovery_->set_service(
        name,
        {Instance{options.address, e->port(), {{"weight", "10"}, {"cluster", kDefaultCluster}}}});
  return e;
}

void InternalEmulator::stop() {
  // The store's loop goes first and without the lock: a control request running on it may be
  // waiting for loops_mutex_ in set_refusing(), and stopping the loop with the lock held could
  // leave the two waiting for each other. The destructor calls stop() again after an explicit
  // call, so a loop must bear being stopped twice.
  if (store_loop_) store_loop_->stop();
  std::lock_guard lock(loops_mutex_);
  for (auto* loop : {discovery_loop_.get(), name_loop_.get()})
    if (loop) loop->stop();
}

// Works on the two side listeners. The store's is no choice here, since a control request runs on
// that loop and would have to wait for its own thread. The lock is held throughout, so a refuse
// and an accept at the same time take turns.
std::expected<void, std::string> InternalEmulator::set_refusing(std::string_view service, bool refuse) {
  std::lock_guard lock(loops_mutex_);
  std::unique_ptr<ServingLoop>* loop = nullptr;
  std::uint16_t port = 0;
  platform::http::Handler handler;
  if (service == "discovery") {
    loop = &discovery_loop_;
    port = discovery_port_;
    handler = DiscoveryHandler{discovery_.get()};
  } else if (service == "names") {
    loop = &name_loop_;
    port = name_port_;
    handler = NameHandler{names_.get()};
  } else {
    return std::unexpected("service is discovery or names");
  }
  // Destroys just the loop; the service keeps its data, fault rules and journal for the time it is
  // reachable again. Refusing twice does nothing more, as the pointer is already null.
  if (refuse) {
    loop->reset();  // stops and joins
    return {};
  }
  // Accepting an open listener is a success without effect. If opening fails, the pointer stays
  // null and the call can be repeated.
  if (*loop) return {};
  auto started = ServingLoop::start(ServingOptions{address_, port, std::nullopt, threads_}, std::move(handler));
  if (!started) return std::unexpected(started.error());
  *loop = std::move(*started);
  return {};
}

InternalEmulator::~InternalEmulator() { stop(); }

// Routes by path and method, one branch per resource. A known path with a method it does not take
// falls through to the 404 at the end. Bad input is answered with 400 and a line of text.
asio::awaitable<ServerResponse> InternalEmulator::control(ServerRequest& req) {
  const std::string path(std::string_view(req.target).substr(0, req.target.find('?')));
  const auto& method = req.method;
  if (path == "/_emulator/faults" || path == "/_emulator/journal") {
    const std::string service = query_value(req.target, "service");
    // The store is the default, so a request without a service parameter means the store.
    FaultScript* faults = &store_->faults();
    Journal* journal = &store_->journal();
    if (service == "discovery") {
      faults = &discovery_->faults();
      journal = &discovery_->journal();
    } else if (service == "names") {
      faults = &names_->faults();
      journal = &names_->journal();
    } else if (!service.empty() && service != "store") {
      co_return refused(400, "service is store, discovery or names");
    }
    if (path == "/_emulator/journal") {
      if (method == "GET") co_return answer(200, journal->to_json());
      if (method == "DELETE") {
        journal->clear();
        co_return answer(204, "");
      }
    } else if (method == "POST") {
      auto body = co_await read_all(req);
      if (!body) co_return refused(400, body.error());
      auto rule = parse_fault_json(*body);
      if (!rule) co_return refused(400, rule.error());
      // An id of 0 means that the rule was not taken; a real id goes back to the caller. The
      // doubled braces are fmt's escapes: id 7 is sent as {"Id":7}.
      const auto id = faults->add(std::move(*rule));
      if (id == 0) co_return refused(400, "too many fault rules");
      co_return answer(200, fmt::format("{{\"Id\":{}}}", id));
    } else if (method == "DELETE") {
      faults->clear();
      co_return answer(204, "");
    } else if (method == "GET") {
      co_return answer(200, fault_rules_json(*faults));
    }
  } else if (path == "/_emulator/buckets" && method == "POST") {
    // Parameters that are absent or empty leave the defaults of InternalBucket in place.
    // Versioning is on for the exact text "true" and for no other.
    InternalBucket spec;
    spec.name = query_value(req.target, "name");
    spec.versioning = query_value(req.target, "versioning") == "true";
    if (auto c = query_value(req.target, "storage-class"); !c.empty()) spec.storage_class = c;
    if (auto p = query_value(req.target, "project"); !p.empty()) spec.project_name = p;
    if (auto r = store_->create_bucket(spec); !r) co_return refused(400, r.error());
    co_return answer(200, "");
  } else if (path == "/_emulator/keys" && method == "POST") {
    auto body = co_await read_all(req);
    if (!body) co_return refused(400, body.error());
    // A body that is not JSON leaves all three pointers null and so gets the same 400 as one
    // without the keys. The access key must not be empty, while an empty secret passes; a missing
    // token is stored as an empty text.
    auto doc = platform::json::parse(*body);
    const platform::json::Value* ak = doc ? doc->find("AccessKey") : nullptr;
    const platform::json::Value* sk = doc ? doc->find("SecretKey") : nullptr;
    const platform::json::Value* token = doc ? doc->find("SecurityToken") : nullptr;
    if (!ak || !ak->as_string() || ak->as_string()->empty() || !sk || !sk->as_string())
      co_return refused(400, "a key needs \"AccessKey\" and \"SecretKey\"");
    store_->keys().put(*ak->as_string(),
                       KeyPair{*sk->as_string(), token && token->as_string() ? *token->as_string() : ""});
    co_return answer(200, "");
  } else if (path == "/_emulator/clock" && method == "POST") {
    const auto text = query_value(req.target, "offset-seconds");
    // Signed, so "-60" is taken. from_chars knows no plus sign, and the end check refuses "60s".
    std::int64_t seconds = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size())
      co_return refused(400, "offset-seconds is a whole number");
    store_->set_clock_offset(std::chrono::seconds(seconds));
    co_return answer(200, "");
  } else if ((path == "/_emulator/refuse" || path == "/_emulator/accept") && method == "POST") {
    // One branch serves both paths; the path itself decides whether to close or to open.
    if (auto r = set_refusing(query_value(req.target, "service"), path == "/_emulator/refuse"); !r)
      co_return refused(400, r.error());
    co_return answer(200, "");
  } else if (path == "/_emulator/discovery/services" && method == "POST") {
    const auto name = query_value(req.target, "name");
    if (name.empty()) co_return refused(400, "name is required");
    auto body = co_await read_all(req);
    if (!body) co_return refused(400, body.error());
    auto instances = parse_instances(*body);
    if (!instances) co_return refused(400, instances.error());
    // Replaces the whole list for the name; an empty array leaves the name with no instances.
    discovery_->set_service(name, std::move(*instances));
    co_return answer(200, "");
  } else if (path == "/_emulator/names/buckets" && method == "POST") {
    const auto bucket = query_value(req.target, "bucket");
    if (bucket.empty()) co_return refused(400, "bucket is required");
    auto body = co_await read_all(req);
    if (!body) co_return refused(400, body.error());
    auto a = parse_qsn_answer(*body);
    if (!a) co_return refused(400, a.error());
    // The version goes back to the caller, which may have left it to set_bucket() to choose.
    const auto version = names_->set_bucket(bucket, std::move(*a));
    co_return answer(200, fmt::format("{{\"update_time\":{}}}", version));
  }
  co_return refused(404, "unknown control request");
}

}  // namespace emulator::internal
