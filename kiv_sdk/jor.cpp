/*
 * Hands out a fixed identity token, checking on each call that it is not blank and returning it
 * with surrounding white space kept.
 */
#include "kiv_sdk/jor.h"

#include "platform/text/trim.h"

namespace kiv_sdk::jor {

boost::asio::awaitable<KivResult<std::string>> StaticJorTokenProvider::token() {
  co_return check_token_not_empty(token_);
}

KivResult<std::string> check_token_not_empty(std::string token) {
  if (platform::text::trim_whitespace(token).empty()) {
    return orv_kiv_sdk::fail("JOR token is empty");
  }
  return token;
}

}  // namespace kiv_sdk::jor
