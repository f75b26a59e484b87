#pragma once

#include <cerrno>
#include <utility>
#include <variant>

namespace kx::procfs {

// An operating-system error number, carried as a value.
struct sys_error {
  int number;
};

// The current errno as a value; call it right after the call that failed.
inline sys_error last_error() { return {errno}; }

// A value or the errno of the call that failed to produce it. <expected> is C++23 and clang 14
// with libstdc++ 12 lacks it, so this is the small part of it that we need.
template <typename T>
class [[nodiscard]] sys_result {
 public:
  sys_result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  sys_result(sys_error error) : state_(std::in_place_index<1>, error) {}     // NOLINT: implicit

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }

  // The errno; only meaningful when !has_value().
  int error() const { return std::get<1>(state_).number; }

 private:
  std::variant<T, sys_error> state_;
};

}  // namespace kx::procfs
