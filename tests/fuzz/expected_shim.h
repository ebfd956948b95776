// For the clang fuzz build only: clang 14 cannot compile the <expected> of
// libstdc++ 12 (it needs constrained destructors), so this header stands in for
// it with the subset of std::expected the reader and the records use. It is
// forced in with -include and takes <expected>'s include guard.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

// Provides a result type that holds either a value or an error. A failing function returns an
// `unexpected`, whose error the converting constructors move or copy into the `expected`; callers
// test has_value() before reading either side. The general template keeps both in a variant, and
// the void one needs room for the error alone.
#define _GLIBCXX_EXPECTED 1

namespace std {

template <class E>
class unexpected {
 public:
  // Explicit, so a plain error value does not turn into a failure unnoticed.
  constexpr explicit unexpected(const E& e) : e_(e) {}
  constexpr explicit unexpected(E&& e) : e_(std::move(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() : v_(in_place_index<0>) {}
  // The constraints keep this greedy constructor away from another `expected`, which should be
  // copied or moved, and from `unexpected<E>`, which must land on the error side.
  template <class U = T,
            enable_if_t<is_constructible_v<T, U&&> && !is_same_v<remove_cvref_t<U>, expected> &&
                            !is_same_v<remove_cvref_t<U>, unexpected<E>>,
                        int> = 0>
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

  // Index 0 is the value and index 1 the error. Selecting by index keeps them apart even when T
  // and E are the same type.
  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  // std::get checks the index, so reading the side that is not held throws
  // std::bad_variant_access.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  variant<T, E> v_;
};

// A variant cannot hold void, so success is an empty optional, which is also the default state.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u).error()) {}

  constexpr bool has_value() const { return !e_.has_value(); }
  constexpr explicit operator bool() const { return has_value(); }
  // Requires a held error: dereferencing the empty optional is undefined, unlike the checked
  // access in the general template.
  constexpr E& error() & { return *e_; }
  constexpr const E& error() const& { return *e_; }

 private:
  optional<E> e_;
};

}  // namespace std
