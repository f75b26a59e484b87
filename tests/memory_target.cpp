// A process for the memory tests to inspect. It maps memory filled with a known pattern, prints
// where, and stays until its standard input closes.
//
//   kx_memory_target [OPTION]...     pattern pages with an unmapped page after them, and a
//                                    large region for full-size reads
// Options:
//   badname DIR      also map a file whose name is not UTF-8, created in DIR
//   hold PATH        keep PATH open (created if missing)
//   setresuid UID    run with real and effective uid UID but keep saved uid 0, as a root daemon
//                    that dropped its privileges for a while does, and stay dumpable
//
// Ready line: "ready small=ADDR small_size=N large=ADDR large_size=N" (addresses in hex).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/pattern.h"

namespace {

constexpr std::size_t PAGE = 4096;
constexpr std::size_t SMALL_SIZE = 2 * PAGE;
constexpr std::size_t LARGE_SIZE = 8 * 1024 * 1024;

std::uint8_t* map_pattern(std::size_t size, std::size_t unmapped_after) {
  void* p = ::mmap(nullptr, size + unmapped_after, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  auto* bytes = static_cast<std::uint8_t*>(p);
  if (unmapped_after > 0) {
    ::munmap(bytes + size, unmapped_after);
  }
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = kx::tests::pattern_byte(i);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "badname") {
      const std::string path = std::string(value) + "/bad\xFF\xFEname.bin";
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, PAGE) != 0 ||
          ::mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
        std::perror("map badname");
        return 1;
      }
    } else if (option == "hold") {
      if (::open(value, O_RDONLY | O_CREAT, 0644) < 0) {
        std::perror("hold");
        return 1;
      }
    } else if (option == "setresuid") {
      const auto uid = static_cast<uid_t>(std::strtoul(value, nullptr, 10));
      // Changing the effective uid clears the dumpable flag, which would hand the /proc files to
      // root; a daemon may set it back, and this one does.
      if (::setresuid(uid, uid, 0) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0) {
        std::perror("setresuid");
        return 1;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  const std::uint8_t* small = map_pattern(SMALL_SIZE, PAGE);
  const std::uint8_t* large = map_pattern(LARGE_SIZE, 0);
  std::printf("ready small=%lx small_size=%zu large=%lx large_size=%zu\n",
              reinterpret_cast<unsigned long>(small), SMALL_SIZE,
              reinterpret_cast<unsigned long>(large), LARGE_SIZE);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
