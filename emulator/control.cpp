// The control API on the service's own port, addressed without a bucket
// host and answered to loopback peers only:
//   POST /_emulator/faults (a JSON rule) -> {"Id":n}; GET lists; DELETE clears
//   GET /_emulator/journal -> the request journal; DELETE clears it
//   POST /_emulator/buckets?name=&type=fns|hns&acl=&versioning=true
#include "emulator/call.h"
#include "emulator/json_text.h"

#include <fmt/format.h>

namespace emulator {

namespace asio = boost::asio;

asio::awaitable<ServerResponse> Service::control(Call& call) {
  const auto& path = call.target.raw_path;
  const auto& method = call.request.method;
  if (path == "/_emulator/faults") {
    if (method == "POST") {
      auto body = co_await read_body(call, 1 << 20);
      if (!body) co_return error_response(call, body.error());
      auto rule = parse_fault_json(*body);
      if (!rule) co_return error_response(call, invalid_argument(rule.error()));
      const auto id = faults_.add(std::move(*rule));
      if (id == 0) co_return error_response(call, invalid_argument("too many fault rules"));
      co_return json_response(200, fmt::format("{{\"Id\":{}}}", id));
    }
    if (method == "DELETE") {
      faults_.clear();
      co_return empty_response(204);
    }
    if (method == "GET") {
      std::string out;
      platform::json::Writer w(out);
      (void)w.begin_array();
      for (const auto& r : faults_.rules()) {
        (void)w.begin_object();
        (void)w.key("Id"), (void)w.uint64(r.id);
        (void)w.key("Operation"), json_text(w, r.operation);
        (void)w.key("Action"), json_text(w, action_name(r.action));
        (void)w.key("Seen"), (void)w.uint64(r.seen);
        (void)w.key("Fired"), (void)w.uint64(r.fired);
        (void)w.end_object();
      }
      (void)w.end_array();
      co_return json_response(200, std::move(out));
    }
  } else if (path == "/_emulator/journal") {
    if (method == "GET") co_return json_response(200, journal_.to_json());
    if (method == "DELETE") {
      journal_.clear();
      co_return empty_response(204);
    }
  } else if (path == "/_emulator/buckets" && method == "POST") {
    BucketSpec spec;
    spec.name = std::string(call.target.get("name").value_or(""));
    spec.type = std::string(call.target.get("type").value_or("fns"));
    spec.acl = std::string(call.target.get("acl").value_or("private"));
    spec.versioning = call.target.get("versioning").value_or("") == "true";
    if (auto r = create_bucket(spec); !r)
      co_return error_response(call, invalid_argument(r.error()));
    co_return empty_response(200);
  }
  co_return error_response(call, ServiceError{404, "NoSuchControl", "unknown control request", ""});
}

}  // namespace emulator
