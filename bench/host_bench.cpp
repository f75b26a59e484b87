// What a host pays through the client library: an 8-byte read, and a launcher in front of the
// helper. The figures beside bench/python_read_bench.py's, which measures the same from Python.
//
//   kx_host_bench [--reads] [--launcher] [--rounds N] [--also LAUNCHER...]
//
// --reads: microseconds per 8-byte read of this process's own memory, one read per round trip
//   (poll_for_replies off and on) and pipelined (10,000 reads, 64 in flight, into one buffer).
// --launcher: what the stand-in for flatpak-spawn --host (tests/stand_in_launcher.cpp) adds:
//   start-up to the Hello, directly, through `env` (one exec more) and through the stand-in
//   (its host side in a pid namespace of its own where unshare allows); and a single 8-byte read
//   round trip with and without it. --also LAUNCHER... measures one more launcher beside, such as
//   a real flatpak-spawn --host --watch-bus (started outside a sandbox, with a session bus).
// Neither --reads nor --launcher: both. Each figure is the median of N rounds (default 7).

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/child_process.h"
#include "client/kx_client.h"
#include "client/launcher.h"

namespace {

namespace client = kx::client;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t SINGLE_READS = 20000;
constexpr std::size_t PIPELINED_READS = 10000;
constexpr std::size_t STARTS = 20;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kx_host_bench: %s\n", message.c_str());
  std::exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// What something cost: wall-clock time, and the CPU time of this process (the host's side of
// the work; the helper's is its own).
struct cost {
  double wall = 0;
  double cpu = 0;
};

class stopwatch {
 public:
  stopwatch() : wall_(clock_type::now()), cpu_(cpu_seconds()) {}
  // Microseconds per item for `items`.
  cost per(std::size_t items) const {
    const double n = static_cast<double>(items);
    return {std::chrono::duration<double>(clock_type::now() - wall_).count() * 1e6 / n,
            (cpu_seconds() - cpu_) * 1e6 / n};
  }

 private:
  clock_type::time_point wall_;
  double cpu_;
};

// Runs each contender once a round, in turn, so that a busy machine's drift hits them alike;
// the median of each one's figures.
std::vector<cost> medians_in_turn(int rounds, const std::vector<std::function<cost()>>& each) {
  std::vector<std::vector<double>> walls(each.size());
  std::vector<std::vector<double>> cpus(each.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < each.size(); ++i) {
      const cost c = each[i]();
      walls[i].push_back(c.wall);
      cpus[i].push_back(c.cpu);
    }
  }
  std::vector<cost> medians;
  for (std::size_t i = 0; i < each.size(); ++i) {
    medians.push_back({median(walls[i]), median(cpus[i])});
  }
  return medians;
}

client::helper start(const client::launch_choice& choice, const client::spawn_options& options) {
  auto started = client::start_helper(choice, options);
  if (!started) {
    die("cannot start the helper: " + client::describe(started.error()));
  }
  return *std::move(started);
}

client::launch_choice direct() {
  client::launch_choice choice;
  choice.helper_path = KX_HELPER_PATH;
  choice.launcher.emplace();
  return choice;
}

// Microseconds per 8-byte read, one round trip each.
cost single_reads(client::helper& h, const std::uint64_t& source) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::uint8_t into[8];
  const stopwatch watch;
  for (std::size_t i = 0; i < SINGLE_READS; ++i) {
    const auto read = h.read_memory(self, reinterpret_cast<std::uintptr_t>(&source), into);
    if (!read || !read->ok() || read->count != 8) {
      die("a read failed");
    }
  }
  return watch.per(SINGLE_READS);
}

void bench_reads(int rounds) {
  const std::uint64_t source = 0x0123456789abcdef;
  const auto self = static_cast<std::uint32_t>(::getpid());
  client::spawn_options polling;
  polling.poll_for_replies = true;
  client::helper plain = start(direct(), {});
  client::helper polled = start(direct(), polling);
  const std::vector<client::read_request> requests(
      PIPELINED_READS, {self, reinterpret_cast<std::uintptr_t>(&source), 8});
  std::vector<std::uint8_t> into(PIPELINED_READS * 8);
  std::vector<client::read_outcome> outcomes(PIPELINED_READS);
  const auto figures =
      medians_in_turn(rounds, {[&] { return single_reads(plain, source); },
                               [&] { return single_reads(polled, source); },
                               [&] {
                                 const stopwatch watch;
                                 if (!plain.read_memory_pipelined_into(requests, into, outcomes)) {
                                   die("pipelined reads failed");
                                 }
                                 return watch.per(PIPELINED_READS);
                               }});
  const char* const names[] = {"one at a time", "one at a time, polling for replies",
                               "pipelined, 64 in flight, one buffer"};
  std::printf("8-byte reads of this process, C++ client, median of %d rounds:\n", rounds);
  std::printf("  %-40s %10s %10s\n", "", "wall us", "host CPU us");
  for (std::size_t i = 0; i < 3; ++i) {
    std::printf("  %-40s %10.3f %10.3f  per read\n", names[i], figures[i].wall, figures[i].cpu);
  }
}

#ifdef KX_STAND_IN_LAUNCHER_PATH
// The stand-in's host side, serving for as long as the object lives.
class stand_in_host {
 public:
  stand_in_host(const std::string& socket, bool same_namespace) : socket_(socket) {
    client::child_options options;
    options.argv = {KX_STAND_IN_LAUNCHER_PATH, "--serve", socket};
    if (same_namespace) {
      options.argv.emplace_back("--same-namespace");
    }
    auto started = client::child_process::start(options);
    if (!started) {
      die("cannot start the stand-in's host side");
    }
    server_.emplace(*std::move(started));
    std::string line;
    char c = 0;
    while (::read(server_->output().get(), &c, 1) == 1 && c != '\n') {
      line += c;
    }
    if (!line.starts_with("ready")) {
      die("the stand-in's host side did not get ready");
    }
    namespace_ = line.substr(line.find("namespace=") + 10);
  }
  ~stand_in_host() { server_.reset(); }
  const std::string& pid_namespace() const { return namespace_; }
  const std::string& bus() const { return socket_; }

 private:
  std::string socket_;
  std::optional<client::child_process> server_;
  std::string namespace_;
};

// One way of starting the helper, and whether the helper sees this process (for the reads).
struct way {
  std::string name;
  client::launch_choice choice;
  bool reads = true;
};

void bench_launcher(int rounds, const std::vector<std::string>& other) {
  std::string dir = "/tmp/kx-host-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    die("mkdtemp failed");
  }
  {
    // Two host sides: one in a pid namespace of its own where it can be, as the real host is
    // another namespace than the sandbox; one in this namespace, so that the helper it starts
    // can read this process.
    const stand_in_host separate(dir + "/separate", false);
    const stand_in_host same(dir + "/same", true);
    const std::vector<std::string> stand_in = {KX_STAND_IN_LAUNCHER_PATH, "--host", "--watch-bus"};
    std::vector<way> ways = {{"directly", direct()}};
    ways.push_back({"through env (one exec more)", direct(), false});
    ways.back().choice.launcher = std::vector<std::string>{"/usr/bin/env"};
    ways.push_back(
        {"through the stand-in, " + separate.pid_namespace() + " namespace", direct(), false});
    ways.back().choice.launcher = stand_in;
    ways.push_back({"through the stand-in, same namespace", direct()});
    ways.back().choice.launcher = stand_in;
    if (!other.empty()) {
      ways.push_back({"through " + other.front().substr(other.front().rfind('/') + 1), direct()});
      ways.back().choice.launcher = other;
    }
    // Each way's start with the stand-in's bus it needs.
    const auto bus_for = [&](const way& w) {
      return w.name.ends_with("same namespace") ? same.bus() : separate.bus();
    };

    std::vector<double> ending(ways.size());
    std::vector<std::function<cost()>> starts;
    for (std::size_t w = 0; w < ways.size(); ++w) {
      starts.emplace_back([&, w] {
        ::setenv("KX_STAND_IN_BUS", bus_for(ways[w]).c_str(), 1);
        double total = 0;
        double ended = 0;
        for (std::size_t i = 0; i < STARTS; ++i) {
          const stopwatch starting;
          client::helper h = start(ways[w].choice, {});
          total += starting.per(1).wall;
          const stopwatch ending_watch;
          h.close_input();
          h.wait();
          ended += ending_watch.per(1).wall;
        }
        ending[w] = ended / 1e3 / STARTS;
        return cost{total / 1e3 / STARTS, 0};
      });
    }
    const auto start_ms = medians_in_turn(rounds, starts);
    std::printf("\nstarting the helper until its Hello, median of %d rounds of %zu starts:\n",
                rounds, STARTS);
    for (std::size_t w = 0; w < ways.size(); ++w) {
      std::printf("  %-44s %7.2f ms (%.2f ms to end it, last round)\n", ways[w].name.c_str(),
                  start_ms[w].wall, ending[w]);
    }

    const std::uint64_t source = 0x0123456789abcdef;
    std::vector<std::unique_ptr<client::helper>> helpers;
    std::vector<std::function<cost()>> reads;
    std::vector<std::string> names;
    for (const way& w : ways) {
      if (w.reads) {
        ::setenv("KX_STAND_IN_BUS", bus_for(w).c_str(), 1);
        helpers.push_back(std::make_unique<client::helper>(start(w.choice, {})));
        reads.emplace_back([&h = *helpers.back(), &source] { return single_reads(h, source); });
        names.push_back(w.name);
      }
    }
    const auto per_read = medians_in_turn(rounds, reads);
    std::printf("\na single 8-byte read round trip, median of %d rounds of %zu reads:\n", rounds,
                SINGLE_READS);
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::printf("  %-44s %7.2f us per read (host CPU %.2f us)\n", names[i].c_str(),
                  per_read[i].wall, per_read[i].cpu);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  bool reads = false;
  bool launcher = false;
  int rounds = 7;
  std::vector<std::string> other;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--reads") {
      reads = true;
    } else if (arg == "--launcher") {
      launcher = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--also") {
      other.assign(argv + i + 1, argv + argc);  // the rest: another launcher to measure
      break;
    } else {
      die("usage: kx_host_bench [--reads] [--launcher] [--rounds N] [--also LAUNCHER...]");
    }
  }
  if (!reads && !launcher) {
    reads = launcher = true;
  }
  std::printf("helper: %s\n\n", KX_HELPER_PATH);
  if (reads) {
    bench_reads(rounds);
  }
  if (launcher) {
#ifdef KX_STAND_IN_LAUNCHER_PATH
    bench_launcher(rounds, other);
#else
    std::printf("launcher: not measured, the stand-in is built with the tests only\n");
#endif
  }
  return 0;
}
