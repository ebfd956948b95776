// kiv-identity-agent: the tests' identity agent as a process, for clients in
// another process (a JVM) to fetch their identity tokens from. It serves the
// workload call on a Unix-domain socket until SIGTERM or SIGINT and answers
// the calls in order with tokens for one subject expiring the given seconds
// after the agent started, the last answer repeating.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "jor_inner/testing/fake_identity_agent.h"
#include "jor_inner/testing/jwt_builder.h"

namespace {

constexpr const char* kUsage =
    "usage: kiv-identity-agent --socket PATH --subject SPIFFE-ID --lifetimes SECONDS[,SECONDS]...\n"
    "  prints \"ready\" once it listens.\n";

std::vector<std::int64_t> parse_lifetimes(const std::string& text) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::size_t used = 0;
    try {
      const long long value = std::stoll(piece, &used);
      if (used != piece.size()) return {};
      out.push_back(value);
    } catch (const std::exception&) {
      return {};
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  std::string subject;
  std::vector<std::int64_t> lifetimes;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--socket") {
      socket = value;
    } else if (name == "--subject") {
      subject = value;
    } else if (name == "--lifetimes") {
      lifetimes = parse_lifetimes(value);
    } else {
      std::cerr << "kiv-identity-agent: unknown option " << name << "\n" << kUsage;
      return 2;
    }
  }
  if (argc % 2 == 0 || socket.empty() || !subject.starts_with("spiffe://") || lifetimes.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  jor_inner::testing::FakeIdentityAgent agent(socket);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::vector<jor_inner::testing::AgentAnswer> answers;
  for (const std::int64_t lifetime : lifetimes) {
    jor_inner::testing::AgentAnswer answer;
    answer.svids.push_back(
        {subject, jor_inner::testing::jwt_expiring_at(now + lifetime, subject), ""});
    answers.push_back(std::move(answer));
  }
  agent.script(std::move(answers));
  std::printf("ready\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
