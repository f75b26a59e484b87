// What the restricted mode adds to one ReadMemory, on one CPU.
//
//   kx_read_check_bench [ROUNDS]
//
// In-process, as the unprivileged user with CAP_SYS_PTRACE permitted (as the restricted helper
// runs): an 8-byte process_vm_readv alone, against the checked read the helper makes instead
// (the target's /proc directory and memory file opened, the check made through the directory,
// the count asked of process_vm_readv, the bytes read through the memory file, the capability
// raised and lowered twice), and the parts of the difference apart; CPU time per call. Then through
// the helper itself: 8-byte ReadMemory requests, each answered before the next, to a helper running
// as root and to one started as the user with the capability, as a file capability would give
// it; the helper's CPU time per request (from /proc/PID/schedstat) and the wall time of a round
// trip. Everything runs pinned to one CPU; the figures are medians over the rounds, which
// alternate between the variants. CPU time is what a busy machine inflates least; wall time
// counts the time the CPU spent on other programs too. Needs root and setpriv.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "bin/kx_linux_compat/privilege.h"
#include "client/kx_client.h"
#include "memory/read_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace kx;

constexpr uid_t USER = 65534;
constexpr int IN_PROCESS_COUNT = 20000;
constexpr int ROUND_TRIP_COUNT = 5000;
constexpr int VARIANTS = 5;

// Read by the target, a forked copy of this process, at the same address.
std::uint64_t target_bytes = 0x6b78636865636b21;

double clock_ns(clockid_t clock) {
  timespec t = {};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Nanoseconds that process `pid` has run on a CPU.
double cpu_ns_of(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  schedstat >> ns;
  return ns;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Nanoseconds per call of `op` over `count` calls, by `clock`.
double time_per_call(int count, const std::function<bool()>& op,
                     clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  const double start = clock_ns(clock);
  for (int i = 0; i < count; ++i) {
    if (!op()) {
      std::fprintf(stderr, "a measured call failed\n");
      std::exit(1);
    }
  }
  return (clock_ns(clock) - start) / count;
}

bool become_user() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(USER, USER, USER) == 0 &&
         ::setresuid(USER, USER, USER) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

// A process of the user that sits still while it is read.
pid_t start_target() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!become_user()) {
      ::_exit(1);
    }
    for (;;) {
      ::pause();
    }
  }
  return pid;
}

// The in-process figures, measured in a child that runs as the restricted helper does; per
// round: alone, checked, the opens and the check, raise and lower, the count.
std::vector<std::array<double, VARIANTS>> measure_in_process(pid_t target, int rounds) {
  int results[2];
  if (::pipe(results) != 0) {
    std::exit(1);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    if (!become_user()) {
      ::_exit(1);
    }
    const auto ptrace = compat::enter_restricted_mode();
    if (!ptrace) {
      ::_exit(1);
    }
    std::uint8_t into[8];
    const iovec local = {into, sizeof into};
    const iovec remote = {&target_bytes, sizeof into};
    const auto pid = static_cast<std::uint32_t>(target);
    const std::string dir = "/proc/" + std::to_string(target);
    const std::array<std::function<bool()>, VARIANTS> ops = {
        [&] { return ::process_vm_readv(target, &local, 1, &remote, 1, 0) == 8; },
        [&] {
          const auto n = compat::read_memory_checked(
              *ptrace, "/proc", pid, reinterpret_cast<std::uintptr_t>(&target_bytes), into);
          return n && *n == 8;
        },
        [&] {
          // The directory and the memory file opened, the check made and the bytes read through
          // the memory file, as the checked read does (the capability left out).
          const base::unique_fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          const base::unique_fd m(::openat(d.get(), "mem", O_RDONLY | O_CLOEXEC));
          char link[1];
          return ::readlinkat(d.get(), "root", link, 1) == 1 &&
                 ::pread(m.get(), into, sizeof into,
                         static_cast<off_t>(reinterpret_cast<std::uintptr_t>(&target_bytes))) == 8;
        },
        [&] {
          if (!ptrace->raise()) {
            return false;
          }
          ptrace->lower();
          return true;
        },
        [&] {
          // How much process_vm_readv would read, through its page of scratch memory.
          if (!ptrace->raise()) {
            return false;
          }
          const auto n =
              memory::count_readable(pid, reinterpret_cast<std::uintptr_t>(&target_bytes), 8);
          ptrace->lower();
          return n && *n == 8;
        },
    };
    for (int r = 0; r < rounds; ++r) {
      std::array<double, VARIANTS> round = {};
      for (int k = 0; k < VARIANTS; ++k) {
        const int v = r % 2 == 0 ? k : VARIANTS - 1 - k;
        round[static_cast<std::size_t>(v)] =
            time_per_call(IN_PROCESS_COUNT, ops[static_cast<std::size_t>(v)]);
      }
      if (::write(results[1], &round, sizeof round) != sizeof round) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  ::close(results[1]);
  std::vector<std::array<double, VARIANTS>> rows;
  std::array<double, VARIANTS> round = {};
  while (::read(results[0], &round, sizeof round) == sizeof round) {
    rows.push_back(round);
  }
  ::close(results[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || static_cast<int>(rows.size()) != rounds) {
    std::fprintf(stderr, "the in-process measurement failed\n");
    std::exit(1);
  }
  return rows;
}

client::helper start_helper(const std::string& path, std::vector<std::string> wrapper) {
  client::spawn_options options;
  options.wrapper = std::move(wrapper);
  auto started = client::helper::start(path, options);
  if (!started) {
    std::fprintf(stderr, "cannot start the helper: %s\n",
                 client::describe(started.error()).c_str());
    std::exit(1);
  }
  return std::move(*started);
}

double column(const std::vector<std::array<double, VARIANTS>>& rows, std::size_t i) {
  std::vector<double> values;
  for (const auto& row : rows) {
    values.push_back(row[i]);
  }
  return median(values);
}

double difference(const std::vector<std::array<double, VARIANTS>>& rows, std::size_t a,
                  std::size_t b) {
  std::vector<double> values;
  for (const auto& row : rows) {
    values.push_back(row[a] - row[b]);
  }
  return median(values);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    std::fprintf(stderr, "needs root and /usr/bin/setpriv, to run as another user\n");
    return 1;
  }
  // One CPU for this process, the target and the helpers, which inherit it.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<std::size_t>(std::max(0, ::sched_getcpu())), &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) {
    std::perror("sched_setaffinity");
    return 1;
  }
  const pid_t target = start_target();
  const auto in_process = measure_in_process(target, rounds);

  // A copy of the helper that the user can reach.
  std::string scratch = (fs::temp_directory_path() / "kx-bench-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) {
    return 1;
  }
  ::chmod(scratch.c_str(), 0755);
  const std::string helper = scratch + "/kx_linux_compat";
  fs::copy_file(KX_HELPER_PATH, helper);
  ::chmod(helper.c_str(), 0755);
  auto root = start_helper(helper, {});
  auto restricted =
      start_helper(helper, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "--inh-caps=+sys_ptrace", "--ambient-caps=+sys_ptrace", "--"});
  // Per round: the helper's CPU time as root and restricted, then the round trips' wall time.
  std::vector<std::array<double, VARIANTS>> trips;
  std::uint8_t into[8];
  const auto address = reinterpret_cast<std::uintptr_t>(&target_bytes);
  for (int r = 0; r < rounds; ++r) {
    std::array<double, VARIANTS> round = {};
    for (int k = 0; k < 2; ++k) {
      const int v = (r + k) % 2;
      client::helper& h = v == 0 ? root : restricted;
      const double cpu_before = cpu_ns_of(h.pid());
      round[static_cast<std::size_t>(2 + v)] = time_per_call(
          ROUND_TRIP_COUNT,
          [&] {
            const auto outcome = h.read_memory(static_cast<std::uint32_t>(target), address, into);
            return outcome && outcome->ok() && outcome->count == 8;
          },
          CLOCK_MONOTONIC);
      round[static_cast<std::size_t>(v)] = (cpu_ns_of(h.pid()) - cpu_before) / ROUND_TRIP_COUNT;
    }
    trips.push_back(round);
  }
  root.close_input();
  restricted.close_input();
  static_cast<void>(root.wait());
  static_cast<void>(restricted.wait());
  ::kill(target, SIGKILL);
  ::waitpid(target, nullptr, 0);
  fs::remove_all(scratch);

  std::printf("ReadMemory of 8 bytes in the restricted mode, one CPU, median of %d rounds\n",
              rounds);
  std::printf(
      "in-process, as uid %u with CAP_SYS_PTRACE permitted, CPU time per call (%d calls "
      "a round)\n",
      USER, IN_PROCESS_COUNT);
  std::printf("  process_vm_readv alone           %7.2f us\n", column(in_process, 0) / 1000);
  std::printf("  checked read                     %7.2f us   extra %.2f us\n",
              column(in_process, 1) / 1000, difference(in_process, 1, 0) / 1000);
  std::printf("    opens, check and pread         %7.2f us\n", column(in_process, 2) / 1000);
  std::printf("    raise and lower                %7.2f us   (twice per read)\n",
              column(in_process, 3) / 1000);
  std::printf("    count of process_vm_readv      %7.2f us   (with a raise and lower)\n",
              column(in_process, 4) / 1000);
  std::printf("through the helper, %d requests a round   helper CPU    round trip\n",
              ROUND_TRIP_COUNT);
  std::printf("  root                             %7.2f us    %7.2f us\n", column(trips, 0) / 1000,
              column(trips, 2) / 1000);
  std::printf("  restricted                       %7.2f us    %7.2f us\n", column(trips, 1) / 1000,
              column(trips, 3) / 1000);
  std::printf("  extra per request                %7.2f us    %7.2f us\n",
              difference(trips, 1, 0) / 1000, difference(trips, 3, 2) / 1000);
  return 0;
}
