#pragma once

#include <cerrno>
#include <type_traits>
#include <utility>
#include <variant>

namespace kx::base {

// An operating-system error number, carried as a value.
struct sys_error {
  int number;
};

// The current errno as a value; call it right after the call that failed.
inline sys_error last_error() { return {errno}; }

// A value, or the reason there is none. std::expected is C++23, and clang 14 with libstdc++ 12
// lacks it, so this is the small part of it that we need. Both sides convert implicitly, so a
// function returns either `value` or `error` as it is:
//
//   result<std::size_t> read_some(int fd) { ...; if (n < 0) return last_error(); return n; }
//
// T and E must be different types. `result<void, E>` is the form for work that has no value: it is
// a success when default-constructed.
template <typename T, typename E = sys_error>
class [[nodiscard]] result {
  static_assert(!std::is_same_v<T, E>, "a result needs a value type apart from its error type");

 public:
  result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // The value; only with has_value().
  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }

  // The error; only without has_value().
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] result<void, E> {
 public:
  result() = default;                                           // success
  result(E error) : failed_(true), error_(std::move(error)) {}  // NOLINT: implicit

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }

  // The error; only without has_value().
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  bool failed_ = false;
  E error_{};
};

}  // namespace kx::base
