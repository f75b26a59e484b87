#pragma once

// Ctrl-C (SIGINT) and SIGTERM during a command that must clean up after itself.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <thread>

#include "base/unique_fd.h"

namespace kx::kxc {

// While a watch lives, SIGINT and SIGTERM do not end kxc. The first one ends the helper at once
// instead, so that whatever waits on it returns, and the command learns from signal() that it is
// to finish up and stop. The signals are taken by a thread of the watch's own from a signalfd;
// the rest of kxc runs with them blocked. The helper is held by a pidfd, so that a signal that
// comes after it has been reaped cannot reach another process that took its number.
class interrupt_watch {
 public:
  explicit interrupt_watch(pid_t helper);
  interrupt_watch(const interrupt_watch&) = delete;
  interrupt_watch& operator=(const interrupt_watch&) = delete;
  // Stops the thread and gives the signals their usual effect back.
  ~interrupt_watch();

  // The signal that came, or 0.
  int signal() const { return signal_.load(); }

 private:
  void watch();
  void end_helper() const;

  pid_t helper_;
  base::unique_fd helper_fd_;
  sigset_t old_mask_{};
  base::unique_fd signals_;
  base::unique_fd stop_;
  std::atomic<int> signal_{0};
  std::thread thread_;
};

}  // namespace kx::kxc
