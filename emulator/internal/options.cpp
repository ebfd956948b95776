/*
 * Turns the argument list into a CommandLine in one pass from left to right, and holds the usage
 * text that describes the options. An option either sets a flag or takes the argument after it,
 * and the first one that fails ends the parse with a message, so a caller gets a full result or
 * none. A repeated scalar option keeps its last value, while keys, buckets, services, token
 * subjects and faults accumulate.
 */
#include "emulator/internal/options.h"

#include "emulator/command_line.h"

namespace emulator::internal {

// This text is kept by hand beside the parser below, so an option added or changed there needs the
// same edit here.
std::string usage() {
  return "usage: kiv-internal-emulator [--port N] [--discovery-port N] [--name-service-port N]\n"
         "         [--address IP] [--threads N] [--print-port] [--domain NAME] [--region NAME]\n"
         "         [--access-key AK:SK[:TOKEN]]... [--bucket NAME[:versioned]]...\n"
         "         [--token-subject SPIFFE-ID]... [--allow-anonymous] [--fault SPEC]...\n"
         "         [--max-memory BYTES] [--max-object-size BYTES] [--service NAME]...\n"
         "  --service registers the store's address with the discovery agent under NAME,\n"
         "  in cluster \"default\" (what a client asks for unless it names a cluster);\n"
         "  the name service is registered as kiv.access.qel.\n"
         "  --region is the region signed credentials must name (default cn-local-1).\n"
         "  A client that finds the store through discovery signs with an empty region:\n"
         "  serve it with --region ''.\n"
         "  --print-port prints the store, discovery and name-service ports, one a line.\n"
         "  SPEC: op=GetObject,nth=2,times=1,action=status,status=503,header=Retry-After:1\n";
}

// args must not include the program name: parsing starts at index 0, where the name would be
// refused as an unknown option.
std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  auto& o = cl.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Steps i past the value so that the loop does not read it as an option. The next argument is
    // taken whatever it looks like: "--domain --port" sets the domain to "--port". Since a refers
    // to the option's own element, it still names the option after the step.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(a + " needs a value");
      return args[++i];
    };
    auto port_option = [&](std::uint16_t& out) -> std::expected<void, std::string> {
      auto v = value();
      // A missing value and a malformed one give the same message, because the text from value()
      // is dropped here.
      if (!v || !whole_number(*v, out)) return std::unexpected("invalid " + a);
      return {};
    };
    if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a bad option later in the list still gives an error instead
      // of help.
      cl.help = true;
    } else if (a == "--print-port") {
      cl.print_port = true;
    } else if (a == "--allow-anonymous") {
      o.store.auth.allow_anonymous = true;
    } else if (a == "--port") {
      if (auto r = port_option(o.port); !r) return std::unexpected(r.error());
    } else if (a == "--discovery-port") {
      if (auto r = port_option(o.discovery_port); !r) return std::unexpected(r.error());
    } else if (a == "--name-service-port") {
      if (auto r = port_option(o.name_service_port); !r) return std::unexpected(r.error());
    } else if (a == "--threads") {
      auto v = value();
      // The number lands in o before its range is tested; a failed test returns only the message,
      // so the bad value goes away with cl.
      if (!v || !whole_number(*v, o.threads) || o.threads == 0 || o.threads > 256)
        return std::unexpected("invalid --threads (1 to 256)");
    } else if (a == "--address") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.address = *v;
    } else if (a == "--domain") {
      auto v = value();
      if (!v || v->empty()) return std::unexpected("invalid --domain");
      o.store.domain = *v;
    } else if (a == "--region") {
      // Empty is a region of its own: the one clients that find the store
      // through discovery sign with.
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.store.auth.region = *v;
    } else if (a == "--access-key") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto parts = split_access_key(*v);
      if (!parts) return std::unexpected(parts.error());
      KeyPair pair;
      pair.secret_key = std::move(parts->secret_key);
      pair.security_token = std::move(parts->security_token);
      o.keys.emplace_back(std::move(parts->access_key), std::move(pair));
    } else if (a == "--bucket") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      InternalBucket b;
      // "logs:versioned" gives the name "logs" with versioning on; plain "logs" has no colon, so
      // substr takes it whole. A different suffix, even the empty one in "logs:", is an error. The
      // name is not checked here; StoreService::create_bucket holds the naming rules.
      const auto colon = v->find(':');
      b.name = v->substr(0, colon);
      if (colon != std::string::npos) {
        if (v->substr(colon + 1) != "versioned") return std::unexpected("--bucket NAME[:versioned]");
        b.versioning = true;
      }
      o.buckets.push_back(std::move(b));
    } else if (a == "--token-subject") {
      auto v = value();
      // Only the prefix is tested; the rest of the identifier is stored as given.
      if (!v || !v->starts_with("spiffe://")) return std::unexpected("--token-subject needs a spiffe:// identifier");
      o.store.auth.token_subjects.insert(*v);
    } else if (a == "--service") {
      auto v = value();
      if (!v || v->empty()) return std::unexpected("--service needs a discovery name");
      o.store_services.push_back(*v);
    } else if (a == "--fault") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto rule = parse_fault_spec(*v);
      if (!rule) return std::unexpected(rule.error());
      o.faults.push_back(std::move(*rule));
    } else if (a == "--max-memory") {
      auto v = value();
      if (!v || !whole_number(*v, o.store.max_memory_bytes)) return std::unexpected("invalid --max-memory");
    } else if (a == "--max-object-size") {
      auto v = value();
      if (!v || !whole_number(*v, o.store.max_object_size)) return std::unexpected("invalid --max-object-size");
    } else {
      return std::unexpected("unknown option " + a);
    }
  }
  // Built in place: g++ 12 with the thread sanitizer loses the value flag of
  // an expected converted from this local.
  return std::expected<CommandLine, std::string>(std::in_place, std::move(cl));
}

}  // namespace emulator::internal
