// kx_linux_compat: started by the host application with pipes on standard input and output;
// answers binary requests about the processes of a game running under Wine. Takes no arguments,
// reads no settings and writes nothing to standard error in normal operation.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/allocation.h"
#include "base/eintr.h"
#include "bin/kx_linux_compat/privilege.h"
#include "bin/kx_linux_compat/request_loop.h"
#include "bin/kx_linux_compat/sandbox.h"
#include "procfs/capabilities.h"
#include "procfs/proc_path.h"
#include "protocol/buffered_reader.h"
#include "protocol/buffered_writer.h"
#include "protocol/wire.h"

namespace {

#ifdef KX_SANITIZE
// The leak checker stops the process with ptrace at exit, which the filter refuses.
constexpr bool SYSTEM_CALL_FILTER = false;
#else
constexpr bool SYSTEM_CALL_FILTER = true;
#endif

// A reply of 4 MiB crossing CPUs is about three times faster through a 1 MiB pipe than through
// the default 64 KiB one.
constexpr int OUTPUT_PIPE_SIZE = 1024 * 1024;
// Where the transfer buffer starts: half a page past a page boundary. The kernel copies each read
// into it, and out of it into the pipe's page-aligned buffers, with string moves that slow down
// when source and destination lie at nearly the same offset within their pages (the loads seem to
// alias the stores just made); half a page is as far from that as an offset can be. With 4 MiB
// reads it is 6 to 11% faster than malloc's 16 bytes past a page, and 20% faster than none.
constexpr std::size_t PAGE_BYTES = 4096;
constexpr std::size_t TRANSFER_OFFSET = PAGE_BYTES / 2;

// Opens /dev/null on every one of descriptors 0..2 that is not open, so that no file the helper
// opens later lands on a standard descriptor. Aborts if that cannot be done.
void make_standard_descriptors_valid() {
  pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  if (kx::base::retry_on_eintr([&] { return ::poll(fds, 3, 0); }) < 0) {
    std::abort();
  }
  for (const pollfd& entry : fds) {
    if ((entry.revents & POLLNVAL) == 0) {
      continue;
    }
    // open() takes the lowest free number, which is this one: the lower ones are open by now.
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd != entry.fd) {
      std::abort();
    }
  }
}

void ignore_sigpipe() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  if (::sigemptyset(&action.sa_mask) != 0 || ::sigaction(SIGPIPE, &action, nullptr) != 0) {
    kx::base::abort_with_message("kx_linux_compat: cannot ignore SIGPIPE\n");
  }
}

// For start-up steps that security depends on: the helper must not serve without them.
[[noreturn]] void fail(std::string_view message) { kx::base::abort_with_message(message); }

struct freer {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace

int main() {
  using namespace kx;
  make_standard_descriptors_valid();
  ignore_sigpipe();

  protocol::buffered_reader in(STDIN_FILENO);
  protocol::buffered_writer out(STDOUT_FILENO);

  // The Hello's flag: what the start-up effective set holds, as the status file says. It informs
  // the host and decides nothing here; a caller who spoils the file's text only misleads itself.
  const bool ptrace_capable = procfs::probe_ptrace_capable(procfs::PROC_ROOT) != 0;

  // The mode comes from the kernel's own answers. Root may inspect anything anyway, and a user's
  // own ids without a capability leave the kernel to decide alone. Any other start (a file
  // capability, a set-ID install) takes up the user's ids and keeps CAP_SYS_PTRACE only to lift
  // the ptrace restriction of the read itself.
  const auto start = compat::read_credentials();
  if (!start) {
    fail("kx_linux_compat: cannot read its own ids and capabilities\n");
  }
  std::optional<compat::ptrace_switch> ptrace;
  if (compat::decide_privilege_mode(*start) == compat::privilege_mode::restricted) {
    auto lowered = compat::enter_restricted_mode();
    if (!lowered) {
      fail("kx_linux_compat: cannot lower its capabilities\n");
    }
    if (lowered->permits_ptrace()) {
      ptrace.emplace(*lowered);
    }
  }
  // Only now, with the user's ids and capabilities, so that the user's pipe quota applies.
  // Fails harmlessly when standard output is not a pipe or the quota is spent.
  static_cast<void>(::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, OUTPUT_PIPE_SIZE));

  if (!out.write_bytes(protocol::make_hello(ptrace_capable)) || !out.flush()) {
    return 0;
  }

  // A block this large comes straight from mmap, untouched, so an idle helper does not carry
  // 4 MiB of resident memory.
  const std::unique_ptr<std::uint8_t, freer> transfer(static_cast<std::uint8_t*>(
      std::aligned_alloc(PAGE_BYTES, protocol::MAX_TRANSFER + PAGE_BYTES)));
  if (!transfer) {
    base::abort_allocation_failure(protocol::MAX_TRANSFER);
  }

  if (!compat::enter_sandbox(SYSTEM_CALL_FILTER)) {
    fail("kx_linux_compat: cannot confine itself\n");
  }

  const compat::request_context context = {
      .proc_root = procfs::PROC_ROOT,
      .transfer = {transfer.get() + TRANSFER_OFFSET, protocol::MAX_TRANSFER},
      .ptrace = ptrace ? &*ptrace : nullptr,
  };
  compat::serve_requests(in, out, context);
  // Holds nothing after a complete reply; a failed writer refuses quietly.
  static_cast<void>(out.flush());
  return 0;
}
