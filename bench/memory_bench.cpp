// The helper's peak memory when other processes make their /proc texts as large as they like, and
// kxc's when it shows such a process. Prints one line per case: the answer and whether it is the
// expected one, the helper's VmHWM after the request, and the time the request took.
//
//   kx_memory_bench [--helper PATH] [--kxc PATH]
//
// A process may move its argument or environment area onto a mapping of any size with
// prctl(PR_SET_MM, PR_SET_MM_MAP), no privilege needed; the bench does that in children of its
// own, and maps one file tens of thousands of times under a long name for a maps text of more
// than 50 MB. Exits with status 1 when an answer is wrong or a peak exceeds 16 MiB.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/kx_client.h"
#include "procfs/maps.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MIB = 1024 * 1024;
constexpr std::size_t HUGE_TEXT = 256 * MIB;
constexpr long LIMIT_KIB = 16 * 1024;
constexpr std::string_view PREFIX = "/home/u/.local/share/wineprefixes/soulframe";

// A child of the bench that sets itself up with `setup` and then waits until the bench closes
// the pipe to it. Ended by the destructor.
class target {
 public:
  explicit target(const std::function<bool()>& setup) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const char ok = setup() ? 'y' : 'n';
      static_cast<void>(::write(ready[1], &ok, 1));
      ::close(ready[1]);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char ok = 'n';
    ready_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  target(const target&) = delete;
  target& operator=(const target&) = delete;
  ~target() {
    if (pid_ > 0) {
      ::close(hold_);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

// A 256 MiB mapping filled with `filler` entries separated by 0 bytes, ending in `last` and a 0.
char* huge_block(std::string_view filler, std::string_view last) {
  auto* block = static_cast<char*>(
      ::mmap(nullptr, HUGE_TEXT, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (block == MAP_FAILED) {
    return nullptr;
  }
  // The fillers, one entry of 'x' for what is left over, then `last`.
  const std::size_t last_at = HUGE_TEXT - last.size() - 1;
  std::size_t at = 0;
  while (at + filler.size() + 2 < last_at) {
    std::memcpy(block + at, filler.data(), filler.size());
    at += filler.size();
    block[at++] = '\0';
  }
  std::memset(block + at, 'x', last_at - 1 - at);
  block[last_at - 1] = '\0';
  std::memcpy(block + last_at, last.data(), last.size());
  block[HUGE_TEXT - 1] = '\0';
  return block;
}

// Field `n` (from 1) of /proc/self/stat.
std::uint64_t own_stat_field(int n) {
  std::ifstream in("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= n && fields >> field; ++i) {
  }
  return std::stoull(field);
}

// The layout of this process's memory as PR_SET_MM_MAP takes it, everything as it is.
prctl_mm_map own_layout() {
  prctl_mm_map map = {};
  map.start_code = own_stat_field(26);
  map.end_code = own_stat_field(27);
  map.start_stack = own_stat_field(28);
  map.start_data = own_stat_field(45);
  map.end_data = own_stat_field(46);
  map.start_brk = own_stat_field(47);
  map.brk = reinterpret_cast<std::uint64_t>(::sbrk(0));
  map.arg_start = own_stat_field(48);
  map.arg_end = own_stat_field(49);
  map.env_start = own_stat_field(50);
  map.env_end = own_stat_field(51);
  map.exe_fd = static_cast<std::uint32_t>(-1);  // unchanged
  return map;
}

// Moves the area that /proc/self/cmdline (or environ) shows onto the HUGE_TEXT bytes at `block`.
// PR_SET_MM_MAP needs no privilege when the executable stays the same.
bool move_area(char* block, bool environment) {
  prctl_mm_map map = own_layout();
  const auto start = reinterpret_cast<std::uint64_t>(block);
  (environment ? map.env_start : map.arg_start) = start;
  (environment ? map.env_end : map.arg_end) = start + HUGE_TEXT;
  return ::prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0) == 0;
}

bool make_huge_command_line() {
  char* block = huge_block("-filler-argument", "Z:\\games\\Soulframe\\SOULFRAME.X64.EXE");
  return block != nullptr && move_area(block, false);
}

bool make_huge_environment() {
  char* block = huge_block("FILLER=some value or other", std::string("WINEPREFIX=").append(PREFIX));
  return block != nullptr && move_area(block, true);
}

// 55,000 private mappings of one file whose path is about 1,000 bytes long, read-only and
// read-write by turns, and 5,000 anonymous read-write pages between them: a maps text of about
// 60 MB, with 5,000 regions that ListRegions lists.
bool make_huge_maps(const fs::path& dir) {
  fs::path file = dir;
  for (int level = 0; level < 4; ++level) {
    file /= std::string(240, static_cast<char>('a' + level));
  }
  std::error_code ec;
  fs::create_directories(file, ec);
  file /= "mapped.bin";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) {
    return false;
  }
  for (int i = 0; i < 60000; ++i) {
    void* at = i % 12 == 11 ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                            : ::mmap(nullptr, 4096, i % 2 == 0 ? PROT_READ : PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) {
      return false;
    }
  }
  return true;
}

long vm_hwm_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct figure {
  std::string what;
  std::string answer;
  bool right = false;
  long peak_kib = -1;
  double ms = 0;
};

bool failed = false;

void print(const figure& f) {
  const bool within = f.peak_kib >= 0 && f.peak_kib <= LIMIT_KIB;
  failed = failed || !f.right || !within;
  std::printf("%-44s %-40s %-9s %7.1f MiB %-4s %8.0f ms\n", f.what.c_str(), f.answer.c_str(),
              f.right ? "expected" : "WRONG", static_cast<double>(f.peak_kib) / 1024.0,
              within ? "ok" : "OVER", f.ms);
  std::fflush(stdout);
}

// Starts a fresh helper, so that its peak is that of the one request `ask` makes.
template <typename Ask>
figure measure(const std::string& helper_path, const std::string& what, Ask ask) {
  figure f;
  f.what = what;
  auto h = kx::client::helper::start(helper_path);
  if (!h) {
    f.answer = "cannot start the helper: " + kx::client::describe(h.error());
    return f;
  }
  const auto before = std::chrono::steady_clock::now();
  ask(*h, f);
  f.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
  f.peak_kib = vm_hwm_kib(h->pid());
  return f;
}

// Runs kxc with `args`, its output into a pipe read here, and returns its peak resident memory
// (from wait4) and exit status.
figure measure_kxc(const std::string& kxc, const std::string& what,
                   const std::vector<std::string>& args, pid_t expected_in_output) {
  figure f;
  f.what = what;
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    f.answer = "no pipe";
    return f;
  }
  std::vector<char*> arguments = {const_cast<char*>(kxc.c_str())};
  for (const std::string& arg : args) {
    arguments.push_back(const_cast<char*>(arg.c_str()));
  }
  arguments.push_back(nullptr);
  const auto before = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::execv(kxc.c_str(), arguments.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  std::string out;
  char chunk[65536];
  ssize_t n = 0;
  while ((n = ::read(out_pipe[0], chunk, sizeof chunk)) > 0) {
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int raw = 0;
  rusage usage = {};
  ::wait4(child, &raw, 0, &usage);
  f.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
  f.peak_kib = usage.ru_maxrss;
  const bool shown =
      out.find("process " + std::to_string(expected_in_output) + " ") != std::string::npos;
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  f.right = status == 0 && shown;
  f.answer = "exit " + std::to_string(status) + (shown ? ", the process shown" : ", NOT shown");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string helper = KX_HELPER_PATH;
  std::string kxc = KX_KXC_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--helper") {
      helper = argv[i + 1];
    } else if (option == "--kxc") {
      kxc = argv[i + 1];
    }
  }
  std::printf("helper %s\nkxc    %s\n\n", helper.c_str(), kxc.c_str());
  std::printf("%-44s %-40s %-9s %11s %-4s %11s\n", "case", "answer", "", "peak", "", "time");

  {
    const target game(make_huge_command_line);
    if (!game.ready()) {
      std::printf("cannot move a command line onto 256 MiB (prctl PR_SET_MM_MAP failed)\n");
      return 1;
    }
    const auto pid = static_cast<std::uint32_t>(game.pid());
    print(measure(
        helper, "FindProcesses, a 256 MiB cmdline present", [&](kx::client::helper& h, figure& f) {
          const auto scan = h.find_processes();
          if (!scan) {
            f.answer = kx::client::describe(scan.error());
            return;
          }
          f.right = std::find(scan->pids.begin(), scan->pids.end(), pid) != scan->pids.end();
          f.answer = std::to_string(scan->pids.size()) + " found among " +
                     std::to_string(scan->scanned_count) +
                     (f.right ? ", the game's included" : ", NOT the game");
        }));
    print(measure_kxc(kxc, "kxc status (kxc's peak), same process", {"status"}, game.pid()));
  }
  {
    const target game(make_huge_environment);
    if (!game.ready()) {
      std::printf("cannot move an environment onto 256 MiB\n");
      return 1;
    }
    print(
        measure(helper, "GetWinePrefix, a 256 MiB environ", [&](kx::client::helper& h, figure& f) {
          const auto prefix = h.get_wine_prefix(static_cast<std::uint32_t>(game.pid()));
          if (!prefix) {
            f.answer = kx::client::describe(prefix.error());
            return;
          }
          f.right = *prefix == std::string(PREFIX);
          f.answer =
              prefix->has_value() ? "\"" + prefix->value().substr(0, 30) + "...\"" : "absent";
        }));
  }
  {
    char pattern[] = "/tmp/kx-memory-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    {
      const target mapper([&] { return make_huge_maps(dir); });
      if (!mapper.ready()) {
        std::printf("cannot make 60,000 mappings (vm.max_map_count?)\n");
      } else {
        // The expected answer from the whole text, read here; the target does not change.
        const std::string maps = read_text("/proc/" + std::to_string(mapper.pid()) + "/maps");
        const auto expected = kx::procfs::parse_maps(maps, kx::procfs::REGION_SIZE_LIMIT);
        char what[80];
        std::snprintf(what, sizeof what, "ListRegions, a maps text of %.1f MB",
                      static_cast<double>(maps.size()) / 1e6);
        print(measure(helper, what, [&](kx::client::helper& h, figure& f) {
          const auto list = h.list_regions(static_cast<std::uint32_t>(mapper.pid()));
          if (!list) {
            f.answer = kx::client::describe(list.error());
            return;
          }
          f.right = list->ok() && list->regions.size() == expected.size() &&
                    std::equal(list->regions.begin(), list->regions.end(), expected.begin(),
                               [](const auto& a, const auto& b) {
                                 return a.start == b.start && a.size == b.size;
                               });
          f.answer = list->ok() ? std::to_string(list->regions.size()) + " regions"
                                : "error " + std::to_string(*list->error_number);
        }));
      }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::printf("\n%s\n", failed ? "FAILED: a wrong answer, or a peak above 16 MiB"
                               : "every answer as expected, every peak within 16 MiB");
  return failed ? 1 : 0;
}
