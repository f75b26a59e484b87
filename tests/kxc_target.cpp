// A process for kxc's end-to-end tests and for measuring kxc dump and scan: it maps regions
// filled with a known pattern, plants given bytes in them, can map larger regions of zeros, hold
// a log file open, leave an unreaped child behind and make itself undumpable, tells its parent
// where everything is on standard output, and lives until its standard input ends.
//
//   kxc_target [--regions N] [--region-size BYTES] [--plant REGION OFFSET HEX]...
//              [--extra-region BYTES]... [--log PATH] [--zombie] [--undumpable]
//
// --plant writes the bytes that HEX spells (pairs of hex digits) at OFFSET in region REGION,
// over the pattern. --extra-region maps one more region, left untouched (zeros).
//
// Output, one item a line: "marker ADDRESS LENGTH", "region ADDRESS SIZE" for each region,
// "extra ADDRESS SIZE" for each extra region, "zombie PID" with --zombie, then "ready".
// Addresses in hex, sizes in decimal.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// What the tests find in a hex dump and in the raw bytes of a read.
constexpr char MARKER[] = "kxc-target-marker-0123456789abcdef";
constexpr std::size_t PAGE = 4096;

// Byte i of region r; the tests compute the same.
std::uint8_t pattern_byte(std::size_t region, std::size_t i) {
  return static_cast<std::uint8_t>((region * 31 + i) % 251);
}

struct plant {
  std::size_t region;
  std::size_t offset;
  const char* hex;  // decoded straight into the region, so that no other copy of the bytes exists
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// One PROT_NONE page on each side, so that the region never merges with a neighbour.
std::uint8_t* map_guarded(std::size_t size) {
  auto* base = static_cast<std::uint8_t*>(
      ::mmap(nullptr, size + 2 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (base == MAP_FAILED || ::mprotect(base + PAGE, size, PROT_READ | PROT_WRITE) != 0) {
    std::perror("kxc_target: mmap");
    std::exit(1);
  }
  return base + PAGE;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t regions = 0;
  std::size_t region_size = 1 << 20;
  const char* log_path = nullptr;
  bool zombie = false;
  bool undumpable = false;
  std::vector<plant> plants;
  std::vector<std::size_t> extra_sizes;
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
    } else if (arg == "--undumpable") {
      undumpable = true;
    } else if (arg == "--plant" && i + 3 < argc) {
      const std::size_t region = std::strtoull(argv[i + 1], nullptr, 10);
      const std::size_t offset = std::strtoull(argv[i + 2], nullptr, 10);
      plants.push_back({region, offset, argv[i + 3]});
      i += 3;
    } else if (arg == "--extra-region" && i + 1 < argc) {
      extra_sizes.push_back(std::strtoull(argv[++i], nullptr, 10));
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
  std::vector<std::uint8_t*> starts;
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
      starts.push_back(region);
      std::printf("region %lx %zu\n", reinterpret_cast<unsigned long>(region), size);
    }
  }
  for (const plant& p : plants) {
    std::size_t at = p.offset;
    for (const char* h = p.hex; h[0] != '\0' && h[1] != '\0'; h += 2, ++at) {
      const int high = hex_value(h[0]);
      const int low = hex_value(h[1]);
      if (p.region >= starts.size() || at >= size || high < 0 || low < 0) {
        std::fprintf(stderr, "kxc_target: bad --plant %zu %zu %s\n", p.region, p.offset, p.hex);
        return 1;
      }
      starts[p.region][at] = static_cast<std::uint8_t>(high << 4 | low);
    }
  }
  for (const std::size_t extra : extra_sizes) {
    const std::size_t extra_size = (extra + PAGE - 1) / PAGE * PAGE;
    std::printf("extra %lx %zu\n", reinterpret_cast<unsigned long>(map_guarded(extra_size)),
                extra_size);
  }
  if (undumpable) {
    static_cast<void>(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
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
