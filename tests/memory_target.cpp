// A process for the memory tests to inspect. It maps memory filled with a known pattern, prints
// where, and stays until its standard input closes.
//
//   kx_memory_target                 pattern pages with an unmapped page after them, and a
//                                    large region for full-size reads
//   kx_memory_target badname DIR     also maps a file whose name is not UTF-8, created in DIR
//
// Ready line: "ready small=ADDR small_size=N large=ADDR large_size=N" (addresses in hex).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
  if (argc == 3 && std::strcmp(argv[1], "badname") == 0) {
    const std::string path = std::string(argv[2]) + "/bad\xFF\xFEname.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, PAGE) != 0 ||
        ::mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
      std::perror("map badname");
      return 1;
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
