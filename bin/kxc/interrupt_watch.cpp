#include "bin/kxc/interrupt_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/eintr.h"

namespace kx::kxc {
namespace {

// SIGINT and SIGTERM, but those that whoever started kxc set to be ignored (nohup, a background
// job of a shell without job control): a blocked signal is never dropped as ignored, so watching
// one would let it stop what its sender was told it could not.
sigset_t interrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) {
      sigaddset(&set, sig);
    }
  }
  return set;
}

}  // namespace

interrupt_watch::interrupt_watch(pid_t helper)
    : helper_(helper), helper_fd_(static_cast<int>(::syscall(SYS_pidfd_open, helper, 0))) {
  const sigset_t set = interrupts();
  // Blocked before the thread starts, so that it inherits the mask too and the signals stay
  // pending for the signalfd whichever thread the kernel picks.
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!signals_.is_open() || !stop_.is_open()) {
    // Without them kxc keeps the signals' usual effect: it ends at once, as it always did.
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    return;
  }
  thread_ = std::thread([this] { watch(); });
}

interrupt_watch::~interrupt_watch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    static_cast<void>(::write(stop_.get(), &one, sizeof one));
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
}

void interrupt_watch::end_helper() const {
  // Without pidfds (Linux before 5.3) by its number, which is still its own unless the helper has
  // been reaped already.
  if (helper_fd_.is_open()) {
    ::syscall(SYS_pidfd_send_signal, helper_fd_.get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(helper_, SIGKILL);
  }
}

void interrupt_watch::watch() {
  pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    if (base::retry_on_eintr([&] { return ::poll(fds, 2, -1); }) < 0) {
      return;
    }
    // A signal first, even when the stop came with it: left pending, it would end kxc as soon as
    // the mask is restored.
    signalfd_siginfo info = {};
    if ((fds[0].revents & POLLIN) != 0 &&
        ::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      // Later signals are taken and dropped: the command is already finishing up.
      int none = 0;
      if (signal_.compare_exchange_strong(none, static_cast<int>(info.ssi_signo))) {
        end_helper();
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
  }
}

}  // namespace kx::kxc
