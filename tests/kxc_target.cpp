// A process for kxc's end-to-end tests and for measuring kxc dump: it maps regions filled with a
// known pattern, can hold a log file open and leave an unreaped child behind, tells its parent
// where everything is on standard output, and lives until its standard input ends.
//
//   kxc_target [--regions N] [--region-size BYTES] [--log PATH] [--zombie]
//
// Output, one item a line: "marker ADDRESS LENGTH", "region ADDRESS SIZE" for each region,
// "zombie PID" with --zombie, then "ready". Addresses in hex, sizes in decimal.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// What the tests find in a hex dump and in the raw bytes of a read.
constexpr char MARKER[] = "kxc-target-marker-0123456789abcdef";
constexpr std::size_t PAGE = 4096;

// Byte i of region r; the tests compute the same.
std::uint8_t pattern_byte(std::size_t region, std::size_t i) {
  return static_cast<std::uint8_t>((region * 31 + i) % 251);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t regions = 0;
  std::size_t region_size = 1 << 20;
  const char* log_path = nullptr;
  bool zombie = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--regions" && i + 1 < argc) {
      regions = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--region-size" && i + 1 < argc) {
      region_size = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (arg == "--zombie") {
      zombie = true;
    }
    // Anything else is part of the command line the test wants to be seen, and is ignored.
  }

  // Under Yama's ptrace_scope 1 only a process's ancestors may read it, and the helper is not
  // one; this lets the tests' helper read the target on such machines without privileges.
  // Without Yama the call fails, which is fine.
  static_cast<void>(::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0));

  if (log_path != nullptr && ::open(log_path, O_RDWR | O_CREAT | O_APPEND, 0600) < 0) {
    std::perror("kxc_target: open log");
    return 1;
  }

  // Heap memory, so that it lies in a region the helper lists.
  char* marker = static_cast<char*>(std::malloc(PAGE));
  std::memset(marker, 0, PAGE);
  std::memcpy(marker, MARKER, sizeof MARKER - 1);
  std::printf("marker %lx %zu\n", reinterpret_cast<unsigned long>(marker), sizeof MARKER - 1);

  // One reservation with a page of no access between regions, so that they never merge into one
  // larger mapping.
  const std::size_t size = (region_size + PAGE - 1) / PAGE * PAGE;
  if (regions > 0) {
    const std::size_t stride = size + PAGE;
    auto* base = static_cast<std::uint8_t*>(
        ::mmap(nullptr, stride * regions + PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) {
      std::perror("kxc_target: mmap");
      return 1;
    }
    for (std::size_t r = 0; r < regions; ++r) {
      std::uint8_t* region = base + PAGE + r * stride;
      if (::mprotect(region, size, PROT_READ | PROT_WRITE) != 0) {
        std::perror("kxc_target: mprotect");
        return 1;
      }
      for (std::size_t i = 0; i < size; ++i) {
        region[i] = pattern_byte(r, i);
      }
      std::printf("region %lx %zu\n", reinterpret_cast<unsigned long>(region), size);
    }
  }

  if (zombie) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::_exit(0);
    }
    std::printf("zombie %d\n", static_cast<int>(child));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::free(marker);
  return 0;
}
