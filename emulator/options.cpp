/*
 * Turns the argument list of the emulator binary into a CommandLine, or into one error text that
 * names the offending option. A single left-to-right pass handles each option, and those that take
 * a value pull in the next argument through a local helper that also advances the loop. Scalar
 * options overwrite, so the last one given wins, while buckets and faults accumulate. Rules that
 * span two options are checked after the pass, because the options may come in either order.
 */
#include "emulator/options.h"

#include "emulator/command_line.h"

namespace emulator {

std::string usage() {
  return "usage: kiv-emulator [--port N] [--address IP] [--print-port] [--domain NAME]\n"
         "         [--region NAME] [--access-key AK:SK[:TOKEN]]... [--bucket NAME[:fns|hns]]...\n"
         "         [--fault SPEC]... [--tls-cert FILE --tls-key FILE] [--max-clock-skew SECONDS]\n"
         "         [--data-dir DIR] [--max-memory BYTES] [--min-part-size BYTES] [--threads N]\n"
         "  SPEC: op=GetObject,nth=2,times=1,action=status,status=503,header=Retry-After:1\n";
}

std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Captures i by reference: taking the value moves the loop past it, so it is not read again as
    // an option. The next argument is taken whatever it looks like, so "--address --port" makes
    // "--port" the address.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a later bad option still yields an error instead of help.
      cl.help = true;
    } else if (a == "--print-port") {
      cl.print_port = true;
    } else if (a == "--port") {
      auto v = value();
      if (!v || !whole_number(*v, cl.options.port)) return std::unexpected("invalid --port");
    } else if (a == "--threads") {
      auto v = value();
      // The range test runs on the field whole_number has just filled. An out-of-range number may
      // be left there, which does no harm because the whole CommandLine is dropped on error.
      if (!v || !whole_number(*v, cl.options.threads) || cl.options.threads < 1 ||
          cl.options.threads > 256)
        return std::unexpected("invalid --threads");
    } else if (a == "--address") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      cl.options.address = *v;
    } else if (a == "--domain") {
      auto v = value();
      if (!v || v->empty()) return std::unexpected("invalid --domain");
      cl.options.service.domain = *v;
    } else if (a == "--region") {
      auto v = value();
      if (!v || v->empty()) return std::unexpected("invalid --region");
      cl.options.service.region = *v;
    } else if (a == "--access-key") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto parts = split_access_key(*v);
      if (!parts) return std::unexpected(parts.error());
      AccessKey key;
      key.secret_key = std::move(parts->secret_key);
      key.security_token = std::move(parts->security_token);
      if (key.secret_key.empty()) return std::unexpected("--access-key needs a secret key");
      // Keyed by access key, so repeating the option adds a key, and giving the same access key
      // again replaces its secret and token.
      cl.options.service.keys[parts->access_key] = key;
    } else if (a == "--bucket") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      BucketSpec b;
      const auto colon = v->find(':');
      // Without a colon, find gives npos and substr takes the whole text, so "logs" is just a name
      // and the type keeps its default. "logs:hns" gives name "logs" and type "hns". The type text
      // is not checked here.
      b.name = v->substr(0, colon);
      if (colon != std::string::npos) b.type = v->substr(colon + 1);
      cl.options.buckets.push_back(b);
    } else if (a == "--fault") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto rule = parse_fault_spec(*v);
      if (!rule) return std::unexpected(rule.error());
      cl.options.faults.push_back(std::move(*rule));
    } else if (a == "--tls-cert") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      cl.tls_cert_file = *v;
    } else if (a == "--tls-key") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      cl.tls_key_file = *v;
    } else if (a == "--data-dir") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      cl.data_dir = *v;
    } else if (a == "--max-clock-skew") {
      auto v = value();
      if (!v || !whole_number(*v, cl.options.service.max_skew_seconds))
        return std::unexpected("invalid --max-clock-skew");
    } else if (a == "--max-memory") {
      auto v = value();
      if (!v || !whole_number(*v, cl.options.service.max_memory_bytes))
        return std::unexpected("invalid --max-memory");
    } else if (a == "--min-part-size") {
      auto v = value();
      if (!v || !whole_number(*v, cl.options.service.min_part_size))
        return std::unexpected("invalid --min-part-size");
    } else {
      return std::unexpected("unknown option " + a);
    }
  }
  // True when exactly one of the two is empty. An option given with an empty value counts as not
  // given.
  if (cl.tls_cert_file.empty() != cl.tls_key_file.empty())
    return std::unexpected("--tls-cert and --tls-key go together");
  return cl;
}

}  // namespace emulator
