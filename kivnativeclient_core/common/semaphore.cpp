/*
 * Creates semaphores, awaits single owned permits, and races two acquisitions with the awaitable
 * `||` operator, which cancels the loser once one side finishes. A closed semaphore finishes with
 * an empty optional rather than an exception, so it can win a race too.
 */
#include "kivnativeclient_core/common/semaphore.h"

#include "kivnativeclient_core/common/branch_order.h"
#include "platform/async/yield.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace kivnativeclient_core::common {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::async::OwnedPermit;
using platform::async::Semaphore;

std::shared_ptr<Semaphore> new_semaphore(std::size_t permits) {
  // A count beyond what the semaphore can represent means "unbounded" in
  // practice; clamping keeps it from being refused.
  return platform::async::make_semaphore(std::min(permits, Semaphore::max_permits()));
}

asio::awaitable<std::optional<OwnedPermit>> acquire_permit(std::shared_ptr<Semaphore> semaphore) {
  co_return co_await Semaphore::acquire_owned(std::move(semaphore));
}

asio::awaitable<RacedPermit> race_permits_select(std::shared_ptr<Semaphore> first,
                                                 std::shared_ptr<Semaphore> second) {
  co_await platform::async::consume_budget();
  // The operands themselves are swapped, because `||` starts its left one first. The index of the
  // result follows operand position, so in the swapped form below index 0 means Second and index 1
  // means First.
  if (first_branch_first()) {
    auto won = co_await (acquire_permit(first) || acquire_permit(second));
    if (won.index() == 0) co_return RacedPermit{RaceBranch::First, std::move(std::get<0>(won))};
    co_return RacedPermit{RaceBranch::Second, std::move(std::get<1>(won))};
  }
  auto won = co_await (acquire_permit(second) || acquire_permit(first));
  if (won.index() == 0) co_return RacedPermit{RaceBranch::Second, std::move(std::get<0>(won))};
  co_return RacedPermit{RaceBranch::First, std::move(std::get<1>(won))};
}

}  // namespace kivnativeclient_core::common
