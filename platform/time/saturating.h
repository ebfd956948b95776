// Clock arithmetic that saturates instead of wrapping. Time-outs and periods
// come from configuration, where a huge value (Long.MAX_VALUE milliseconds from
// Java, say) means no practical limit; in the clocks' nanoseconds such a value
// overflows (milliseconds do from about 9.2e12 on), and a wrapped deadline lies
// in the past. Here it becomes the clock's last instant instead.
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>
#include <ratio>
#include <type_traits>

#include "platform/time/clock.h"

namespace platform::time {

namespace detail {

using Wide = __int128;

template <class Rep>
constexpr Rep clamp_to(Wide v) {
  constexpr Wide lo = std::numeric_limits<Rep>::min();
  constexpr Wide hi = std::numeric_limits<Rep>::max();
  return static_cast<Rep>(std::clamp(v, lo, hi));
}

}  // namespace detail

// `d` in the units of `To`, truncated toward zero as duration_cast does, and
// clamped to what `To` can hold.
template <class To, class Rep, class Period>
constexpr To saturating_cast(std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_integral_v<Rep> && std::is_integral_v<typename To::rep>);
  using Ratio = std::ratio_divide<Period, typename To::period>;
  // A 64-bit count times a factor below 2^62 stays inside the wide type.
  static_assert(Ratio::num < (std::intmax_t{1} << 62));
  const detail::Wide scaled = detail::Wide{d.count()} * Ratio::num / Ratio::den;
  return To(detail::clamp_to<typename To::rep>(scaled));
}

// `from + d`, clamped to the clock's first and last instants.
template <class Clock, class Dur, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Dur> saturating_add(
    std::chrono::time_point<Clock, Dur> from, std::chrono::duration<Rep, Period> d) {
  const detail::Wide sum =
      detail::Wide{from.time_since_epoch().count()} + saturating_cast<Dur>(d).count();
  return std::chrono::time_point<Clock, Dur>(Dur(detail::clamp_to<typename Dur::rep>(sum)));
}

// The monotonic instant `d` from now: the clock's last instant when `d` reaches
// past it.
template <class Rep, class Period>
MonotonicTime deadline_after(std::chrono::duration<Rep, Period> d) {
  return saturating_add(monotonic_now(), d);
}

}  // namespace platform::time
