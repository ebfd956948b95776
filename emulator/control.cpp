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
      co_return json_response(200, fault_rules_json(faults_));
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
