// Result<T, E>: a value or an error, never both and never neither. It follows std::expected's
// member names so that moving to the standard type later is a rename; g++ 12 has no <expected>
// under C++20.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/core/base/check.h"

namespace varnoset {

// Wraps an error so that Result's constructors can tell it apart from a value; without it, a
// Result is always built holding a value, even when T and E are the same type.
template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Decays its argument, so unexpected("no such file") makes an Unexpected<const char*>, which
// converts into any Result whose E can be built from const char*, such as std::string.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Implicit, so a function returning Result<T, E> can simply return a plain T.
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Accepts an Unexpected of any U that E can be constructed from and moves its error in; the
  // const overload below copies it instead.
  template <typename U>
  requires(std::is_constructible_v<E, U&&>) Result(Unexpected<U>&& error)
      : state_(std::in_place_index<1>, std::move(error).error()) {}
  template <typename U>
  requires(std::is_constructible_v<E, const U&>) Result(const Unexpected<U>& error)
      : state_(std::in_place_index<1>, error.error()) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Each accessor checks which alternative is held before std::get, so reading the wrong one
  // aborts through check_failed in every build instead of throwing.
  T& value() & {
    VARNOSET_CHECK(has_value(), "result holds a value");
    return std::get<0>(state_);
  }
  const T& value() const& {
    VARNOSET_CHECK(has_value(), "result holds a value");
    return std::get<0>(state_);
  }
  // The result refers into this Result's storage, so take the moved value into an object of its
  // own before the Result goes away.
  T&& value() && {
    VARNOSET_CHECK(has_value(), "result holds a value");
    return std::get<0>(std::move(state_));
  }
  E& error() & {
    VARNOSET_CHECK(!has_value(), "result holds an error");
    return std::get<1>(state_);
  }
  const E& error() const& {
    VARNOSET_CHECK(!has_value(), "result holds an error");
    return std::get<1>(state_);
  }
  E&& error() && {
    VARNOSET_CHECK(!has_value(), "result holds an error");
    return std::get<1>(std::move(state_));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  // Goes through value(), so member access on a Result that holds an error aborts as well.
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Returns a copy of the value, or the fallback converted to T; unlike value(), it never aborts.
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

// Success carries nothing, so only the error needs storage, and an empty optional means success.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // A default-constructed Result<void, E> is a success, so "return {};" reports one.
  Result() = default;
  template <typename U>
  requires(std::is_constructible_v<E, U&&>) Result(Unexpected<U>&& error)
      : error_(std::in_place, std::move(error).error()) {}
  template <typename U>
  requires(std::is_constructible_v<E, const U&>) Result(const Unexpected<U>& error)
      : error_(std::in_place, error.error()) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  // Only checks; calling it on an error aborts, which makes it an assertion of success.
  void value() const { VARNOSET_CHECK(has_value(), "result holds a value"); }
  E& error() & {
    VARNOSET_CHECK(!has_value(), "result holds an error");
    return *error_;
  }
  const E& error() const& {
    VARNOSET_CHECK(!has_value(), "result holds an error");
    return *error_;
  }
  E&& error() && {
    VARNOSET_CHECK(!has_value(), "result holds an error");
    return std::move(*error_);
  }

 private:
  // An optional rather than a default-constructed E, so error types need no default state.
  std::optional<E> error_;
};

}  // namespace varnoset

// Returns the error of a failed Result from the enclosing function (converted to its error type).
#define VARNOSET_TRY(expr)                                                    \
  do {                                                                        \
    auto&& varnoset_try_result_ = (expr);                                     \
    if (!varnoset_try_result_.has_value()) {                                  \
      return ::varnoset::unexpected(std::move(varnoset_try_result_).error()); \
    }                                                                         \
  } while (false)
