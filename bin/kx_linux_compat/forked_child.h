#pragma once

// For tests that change what the process itself may do (capabilities, uids, the system call
// filter): they do it in a forked child, which reports through memory shared with the test.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <type_traits>

namespace kx::compat::testing {

// One T in memory that a forked child writes and the test reads after waiting for it.
template <typename T>
class shared_value {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  shared_value() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::abort();
    }
    value_ = new (p) T{};
  }
  shared_value(const shared_value&) = delete;
  shared_value& operator=(const shared_value&) = delete;
  ~shared_value() { ::munmap(value_, sizeof(T)); }

  T& operator*() { return *value_; }
  T* operator->() { return value_; }

 private:
  T* value_;
};

struct child_end {
  bool exited = false;  // by _exit; `code` holds the status
  int code = 0;
  int signal = 0;  // the signal that ended it otherwise
};

// Runs `body` in a forked child, which ends with _exit(body()): no atexit handlers, no leak check,
// nothing flushed twice. Waits for it and says how it ended.
template <typename F>
child_end run_in_child(F body) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::abort();
  }
  if (pid == 0) {
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  child_end end;
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : 0;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

}  // namespace kx::compat::testing
