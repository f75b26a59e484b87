#pragma once

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace kx::client {

// Writing into a pipe whose reader is gone raises SIGPIPE, which would kill the host. While a
// guard lives SIGPIPE is blocked for this thread, and one raised meanwhile is taken off the
// pending set, so the write fails with EPIPE instead. A SIGPIPE that was pending before the guard
// is left for the host.
class sigpipe_guard {
 public:
  sigpipe_guard() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_mask_);
  }
  sigpipe_guard(const sigpipe_guard&) = delete;
  sigpipe_guard& operator=(const sigpipe_guard&) = delete;
  ~sigpipe_guard() {
    if (!was_pending_) {
      const timespec no_wait = {0, 0};
      while (sigtimedwait(&pipe_only_, nullptr, &no_wait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t pipe_only_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace kx::client
