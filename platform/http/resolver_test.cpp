/*
 * Checks the resolver from its rule-based answers up to a query through the system, without
 * needing a network. Coroutines are run to their result on a local io_context by run_coro. The
 * last test takes its name from the machine's hosts file and skips itself when the file offers
 * none.
 */
#include "platform/http/resolver.h"

#include "platform/http/testing_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace platform::http {
namespace {
namespace asio = boost::asio;

TEST(Resolver, LocalNamesAndLiteralsNeedNoQuery) {
  const auto loopback = std::vector<asio::ip::address>{asio::ip::address_v4::loopback(),
                                                       asio::ip::address_v6::loopback()};
  // Mixed case, a final dot and one or more labels in front must all still count as localhost.
  for (const char* name : {"localhost", "LocalHost.", "bucket.localhost", "a.b.localhost."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(resolve_without_query(name), loopback);
  }
  EXPECT_EQ(resolve_without_query("10.1.2.3"),
            std::vector<asio::ip::address>{asio::ip::make_address("10.1.2.3")});
  EXPECT_EQ(resolve_without_query("[::1]"),
            std::vector<asio::ip::address>{asio::ip::make_address("::1")});
  // The first name ends in "localhost" without a dot before it, and the second has it at the front
  // only.
  for (const char* name : {"notlocalhost", "localhost.example", "example.com"}) {
    EXPECT_EQ(resolve_without_query(name), std::nullopt) << name;
  }
}

TEST(Resolver, SystemResolverPutsItsPort) {
  asio::io_context context;
  SystemResolver resolver(443);
  // The name is settled by rule, so the answer is fixed: IPv4 loopback first, then IPv6.
  auto answer = testing::run_coro(context, resolver.resolve("x.localhost"));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ(endpoint_text((*answer)[0]), "127.0.0.1:443");
  EXPECT_EQ(endpoint_text((*answer)[1]), "[::1]:443");
  auto empty = testing::run_coro(context, resolve_host(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::Resolve);
}

// A name of the hosts file other than localhost: answered by the system
// resolver without the network.
std::optional<std::pair<std::string, std::string>> hosts_file_entry() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    // For a line without '#' find gives npos, and substr then keeps the whole line.
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string ip, name;
    // Blank and comment lines fail the first read; an address without a dot, such as an IPv6 one,
    // is passed over too.
    if (!(fields >> ip) || ip.find('.') == std::string::npos) continue;
    while (fields >> name) {
      // Names containing "localhost" are left out, as they could be answered without the query
      // this test is after.
      if (name.find("localhost") == std::string::npos) return std::pair{ip, name};
    }
  }
  return std::nullopt;
}

TEST(Resolver, SystemQueryThroughTheHostsFile) {
  const auto entry = hosts_file_entry();
  if (!entry) GTEST_SKIP() << "/etc/hosts names no host besides localhost";
  asio::io_context context;
  auto answer = testing::run_coro(context, resolve_host(entry->second));
  ASSERT_TRUE(answer) << answer.error().message;
  // The system may know further addresses for the name, so the one from the file need only be
  // among them.
  EXPECT_NE(std::ranges::find(*answer, asio::ip::make_address(entry->first)), answer->end());
}

}  // namespace
}  // namespace platform::http
