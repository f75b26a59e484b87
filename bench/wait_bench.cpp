// What waiting for requests costs the helper, and what polling for them saves a host.
//
//   kx_wait_bench [--helper PATH] [--seconds N] [--chains N]
//
// 1. CPU time the helper accrues (from /proc/PID/schedstat, nanoseconds, and /proc/PID/stat,
//    clock ticks) while a host sends one request every 50 ms for N seconds (default 10), and
//    over N idle seconds after a burst of requests. The helper may poll for the next request
//    after a quick one; these show that it does not do so for a host that only asks now and
//    then, and that an idle helper sleeps in read() and costs nothing.
// 2. A chain of 1,000 dependent 8-byte reads (each read's bytes are the address of the next),
//    with the host and the helper pinned to two different CPUs, the client's poll_for_replies
//    off and on. Helpers of both kinds stay alive and take turns, chain by chain, so that drift
//    of a busy machine hits both alike; the figures are medians.

#include <sched.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/kx_client.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
namespace client = kx::client;

constexpr std::size_t CHAIN_LENGTH = 1000;
constexpr std::size_t PAGE = 4096;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kx_wait_bench: %s\n", message.c_str());
  std::exit(1);
}

std::string read_text(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// CPU time of a process so far, two ways: the scheduler's nanoseconds and utime + stime ticks.
struct cpu_time {
  std::uint64_t nanoseconds = 0;
  std::uint64_t ticks = 0;
};

cpu_time cpu_time_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  cpu_time t;
  const std::string schedstat = read_text(dir + "/schedstat");
  std::from_chars(schedstat.data(), schedstat.data() + schedstat.size(), t.nanoseconds);
  // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
  const std::string stat = read_text(dir + "/stat");
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) {
    die("cannot read " + dir + "/stat");
  }
  std::vector<std::uint64_t> fields;
  for (int field = 3; field <= 15; ++field) {
    at = stat.find(' ', at + 1);
    std::uint64_t value = 0;
    std::from_chars(stat.data() + at + 1, stat.data() + stat.size(), value);
    fields.push_back(value);
  }
  t.ticks = fields[11] + fields[12];
  return t;
}

char state_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

void wait_until_sleeping(pid_t pid) {
  const auto deadline = clock_type::now() + 5s;
  while (state_of(pid) != 'S' && clock_type::now() < deadline) {
    std::this_thread::sleep_for(100us);
  }
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        cpus.push_back(static_cast<int>(cpu));
      }
    }
  }
  return cpus;
}

void pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(cpu), &set);
  if (::sched_setaffinity(pid, sizeof set, &set) != 0) {
    die("cannot pin process " + std::to_string(pid) + " to CPU " + std::to_string(cpu));
  }
}

double thread_cpu_seconds() {
  timespec t = {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// 1,000 nodes, each on its own page, linked in a shuffled cycle: every node holds the address of
// the next, so a host that follows them cannot know an address before it has read the previous.
class pointer_chain {
 public:
  pointer_chain() : pages_(CHAIN_LENGTH * PAGE / sizeof(std::uint64_t)) {
    std::vector<std::size_t> order(CHAIN_LENGTH);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin() + 1, order.end(), std::mt19937(12));
    for (std::size_t i = 0; i < CHAIN_LENGTH; ++i) {
      node(order[i]) = address_of(order[(i + 1) % CHAIN_LENGTH]);
    }
  }
  std::uint64_t start() const { return address_of(0); }

 private:
  std::uint64_t& node(std::size_t i) { return pages_[i * PAGE / sizeof(std::uint64_t)]; }
  std::uint64_t address_of(std::size_t i) const {
    return reinterpret_cast<std::uintptr_t>(&pages_[i * PAGE / sizeof(std::uint64_t)]);
  }
  std::vector<std::uint64_t> pages_;
};

// The host (this process) on one CPU, every helper on another, when there are two; cross-CPU
// hand-overs are where polling saves most and where it could burn most.
struct placement {
  std::optional<int> host_cpu;
  std::optional<int> helper_cpu;

  static placement across_cpus() {
    const std::vector<int> cpus = allowed_cpus();
    placement p;
    if (cpus.size() >= 2) {
      p.host_cpu = cpus[0];
      p.helper_cpu = cpus[1];
      pin(0, cpus[0]);
    }
    return p;
  }
  std::string describe() const {
    return host_cpu ? "host on CPU " + std::to_string(*host_cpu) + ", helper on CPU " +
                          std::to_string(*helper_cpu)
                    : "one CPU only, host and helper share it";
  }
};

client::helper start(const std::string& path, const placement& where, bool poll_for_replies) {
  client::spawn_options options;
  options.poll_for_replies = poll_for_replies;
  auto started = client::helper::start(path, options);
  if (!started) {
    die("cannot start " + path + ": " + client::describe(started.error()));
  }
  if (where.helper_cpu) {
    pin(started->pid(), *where.helper_cpu);
  }
  return std::move(*started);
}

std::uint64_t read_u64(client::helper& h, std::uint64_t address) {
  std::uint8_t bytes[8];
  const auto read = h.read_memory(static_cast<std::uint32_t>(::getpid()), address, bytes);
  if (!read) {
    die("the helper failed: " + client::describe(read.error()));
  }
  if (!read->ok() || read->count != 8) {
    die("ReadMemory of this process failed (errno " +
        std::to_string(read->error_number.value_or(0)) +
        "); run as root or where the helper may read its parent");
  }
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

// Follows the whole chain through `h`, then waits until the helper sleeps: the last reply may be
// followed by one polling window. Returns the next address of the chain.
std::uint64_t after_a_burst(client::helper& h, const pointer_chain& chain) {
  std::uint64_t address = chain.start();
  for (std::size_t i = 0; i < CHAIN_LENGTH; ++i) {
    address = read_u64(h, address);
  }
  wait_until_sleeping(h.pid());
  return address;
}

void cpu_at_a_low_rate(const std::string& path, const placement& where, const pointer_chain& chain,
                       int seconds) {
  client::helper h = start(path, where, false);
  const pid_t pid = h.pid();
  // A burst first, so the helper has learned to poll, then one request every 50 ms.
  std::uint64_t address = after_a_burst(h, chain);
  const cpu_time before = cpu_time_of(pid);
  const auto begin = clock_type::now();
  auto next = begin;
  std::uint32_t requests = 0;
  while (clock_type::now() - begin < std::chrono::seconds(seconds)) {
    next += 50ms;
    address = read_u64(h, address);
    ++requests;
    std::this_thread::sleep_until(next);
  }
  const double elapsed = std::chrono::duration<double>(clock_type::now() - begin).count();
  const cpu_time after = cpu_time_of(pid);
  const auto ns = static_cast<double>(after.nanoseconds - before.nanoseconds);
  std::printf("one request every 50 ms, %u requests in %.1f s:\n", requests, elapsed);
  std::printf("  helper CPU time %.3f ms (%llu ticks), %.4f%% of one CPU, %.1f us per request\n",
              ns * 1e-6, static_cast<unsigned long long>(after.ticks - before.ticks),
              ns * 1e-9 / elapsed * 100, ns * 1e-3 / requests);
}

void cpu_while_idle(const std::string& path, const placement& where, const pointer_chain& chain,
                    int seconds) {
  client::helper h = start(path, where, false);
  const pid_t pid = h.pid();
  after_a_burst(h, chain);
  const cpu_time asleep = cpu_time_of(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const cpu_time after = cpu_time_of(pid);
  // The system call it sleeps in, and its arguments; "0 0x0" is read(2) of descriptor 0 on x86-64.
  std::string syscall = read_text("/proc/" + std::to_string(pid) + "/syscall");
  syscall = syscall.substr(0, syscall.find(' ', syscall.find(' ') + 1));
  std::printf("idle for %d s after a burst of %zu requests:\n", seconds, CHAIN_LENGTH);
  std::printf("  helper CPU time %llu ns (%llu ticks); state %c, in system call \"%s\"\n",
              static_cast<unsigned long long>(after.nanoseconds - asleep.nanoseconds),
              static_cast<unsigned long long>(after.ticks - asleep.ticks), state_of(pid),
              syscall.c_str());
}

struct chain_run {
  double seconds = 0;
  double host_cpu = 0;
  double helper_cpu = 0;
};

chain_run follow_chain(client::helper& h, const pointer_chain& chain) {
  const cpu_time helper_before = cpu_time_of(h.pid());
  const double host_before = thread_cpu_seconds();
  const auto begin = clock_type::now();
  std::uint64_t address = chain.start();
  for (std::size_t i = 0; i < CHAIN_LENGTH; ++i) {
    address = read_u64(h, address);
  }
  chain_run run;
  run.seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
  run.host_cpu = thread_cpu_seconds() - host_before;
  run.helper_cpu =
      static_cast<double>(cpu_time_of(h.pid()).nanoseconds - helper_before.nanoseconds) * 1e-9;
  if (address != chain.start()) {
    die("the chain did not lead back to its start");
  }
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void dependent_reads(const std::string& path, const placement& where, const pointer_chain& chain,
                     int chains) {
  std::array<client::helper, 2> helpers = {start(path, where, false), start(path, where, true)};
  for (client::helper& h : helpers) {
    follow_chain(h, chain);  // warm-up
  }
  std::array<std::vector<chain_run>, 2> runs;
  for (int i = 0; i < chains; ++i) {
    // Turns in the order A B B A ..., so neither side always goes first.
    for (const std::size_t side : {std::size_t(i % 2), std::size_t(1 - i % 2)}) {
      runs[side].push_back(follow_chain(helpers[side], chain));
    }
  }
  std::printf("chain of %zu dependent 8-byte reads, median of %d chains:\n", CHAIN_LENGTH, chains);
  std::printf("  %-22s %10s %12s %14s %16s\n", "poll_for_replies", "chain ms", "us per read",
              "host CPU ms", "helper CPU ms");
  std::array<double, 2> medians{};
  for (std::size_t side = 0; side < 2; ++side) {
    std::vector<double> seconds;
    std::vector<double> host;
    std::vector<double> helper;
    for (const chain_run& r : runs[side]) {
      seconds.push_back(r.seconds);
      host.push_back(r.host_cpu);
      helper.push_back(r.helper_cpu);
    }
    medians[side] = median(seconds);
    std::printf("  %-22s %10.2f %12.1f %14.2f %16.2f\n", side == 0 ? "off" : "on",
                medians[side] * 1e3, medians[side] * 1e6 / CHAIN_LENGTH, median(host) * 1e3,
                median(helper) * 1e3);
  }
  std::printf("  on is %.2f times as fast as off\n", medians[0] / medians[1]);
}

int parse_count(std::string_view text, const char* what) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) {
    die(std::string("bad ") + what + ": " + std::string(text));
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = KX_HELPER_PATH;
  int seconds = 10;
  int chains = 21;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      die("usage: kx_wait_bench [--helper PATH] [--seconds N] [--chains N]");
    }
    if (arg == "--helper") {
      path = argv[++i];
    } else if (arg == "--seconds") {
      seconds = parse_count(argv[++i], "seconds");
    } else if (arg == "--chains") {
      chains = parse_count(argv[++i], "chains");
    } else {
      die("unknown argument " + std::string(arg));
    }
  }
  // Where Yama allows only descendants to be read, let the helper read this process, its parent.
  static_cast<void>(::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0));
  const pointer_chain chain;
  const placement where = placement::across_cpus();
  std::printf("helper: %s\n%s\n\n", path.c_str(), where.describe().c_str());
  std::fflush(stdout);
  dependent_reads(path, where, chain, chains);
  std::fflush(stdout);
  cpu_at_a_low_rate(path, where, chain, seconds);
  std::fflush(stdout);
  cpu_while_idle(path, where, chain, seconds);
  return 0;
}
