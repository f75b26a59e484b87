// A process that maps a PE image the way Wine does, for the module map tests on machines without
// Wine: the header and a section whose file offset falls on a page are mapped from the file,
// the other sections are anonymous memory. It prints where, and stays until its standard input
// closes.
//
//   kx_image_target DIR [DIR2]   writes DIR/Fake Image.DLL and maps it; with DIR2, a second
//                                copy there too, so that the name is ambiguous
//
// KX_IMAGE_NAME in the environment names the file instead, and KX_IMAGE_SECTION the .text
// section (up to 8 bytes): names a hostile program would choose.
//
// The image, 0x4000 bytes: the header; .text at 0x1000 (its bytes at file offset 0x400, so read
// into anonymous memory, r-x); .data at 0x2000 (at file offset 0x2000: mapped from the file,
// rw-), which holds the text "planted data" and, at 0x2010, a pointer to a heap object that holds
// 0x5eed at offset 0x40; .bss at 0x3000 (anonymous, rw-), which holds "kx bss marker" at 0x3020.
//
// Ready line: "ready base=ADDR object=ADDR" (hex), and " second=ADDR" with DIR2 (its .data holds
// no pointer). On its standard input, '+' adds 1 to the value at 0x40 of the object and 'm'
// moves the object elsewhere.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/test_images.h"

namespace {

constexpr std::size_t PAGE = 4096;
constexpr std::size_t IMAGE_SIZE = 4 * PAGE;

void* map_or_die(void* at, std::size_t size, int protection, int flags, int fd, off_t offset) {
  void* p = ::mmap(at, size, protection, flags, fd, offset);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  return p;
}

std::string from_environment(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : otherwise;
}

// Writes DIR/Fake Image.DLL and maps it; returns its base.
std::uint8_t* map_image(const std::string& dir) {
  using namespace kx::client::testing;
  const std::string text_section = from_environment("KX_IMAGE_SECTION", ".text");
  std::vector<std::uint8_t> file = make_header(kx::client::PE_MACHINE_AMD64, 8, IMAGE_SIZE,
                                               {{text_section, 0x1000, 0x800, 0x400, 0x800, CODE},
                                                {".data", 0x2000, 0x100, 0x2000, 0x200, DATA},
                                                {".bss", 0x3000, 0x80, 0, 0, DATA}});
  file.resize(0x2200);
  std::memcpy(file.data() + 0x2000, "planted data", 12);
  const std::string path = dir + "/" + from_environment("KX_IMAGE_NAME", "Fake Image.DLL");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }

  // The whole range first, then each part in its place, as a loader does.
  auto* base = static_cast<std::uint8_t*>(
      map_or_die(nullptr, IMAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  map_or_die(base, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
  auto* text = static_cast<std::uint8_t*>(map_or_die(
      base + 0x1000, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0));
  std::memcpy(text, file.data() + 0x400, 0x800);
  ::mprotect(text, PAGE, PROT_READ | PROT_EXEC);
  map_or_die(base + 0x2000, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0x2000);
  map_or_die(base + 0x3000, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS,
             -1, 0);
  ::close(fd);
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: kx_image_target DIR [DIR2]\n");
    return 2;
  }
  std::uint8_t* base = map_image(argv[1]);
  std::uint8_t* data = base + 0x2000;
  const std::uint8_t* second = argc == 3 ? map_image(argv[2]) : nullptr;

  // Text in .bss, the part of the image that the helper lists as a region, for scans.
  std::memcpy(base + 0x3020, "kx bss marker", 13);
  auto* object = static_cast<std::uint8_t*>(std::calloc(1, 0x100));
  const std::uint32_t seed = 0x5eed;
  std::memcpy(object + 0x40, &seed, sizeof seed);
  const auto object_address = reinterpret_cast<std::uintptr_t>(object);
  std::memcpy(data + 0x10, &object_address, sizeof object_address);

  std::printf("ready base=%llx object=%llx",
              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(base)),
              static_cast<unsigned long long>(object_address));
  if (second != nullptr) {
    std::printf(" second=%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(second)));
  }
  std::printf("\n");
  std::fflush(stdout);
  // Input changes what the chain leads to, for watches: '+' adds 1 to the value at 0x40 of the
  // object, 'm' moves the object to a new allocation (and frees the old one), as a game does.
  char input[64];
  ssize_t n = 0;
  while ((n = ::read(0, input, sizeof input)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (input[i] == '+') {
        std::uint32_t value = 0;
        std::memcpy(&value, object + 0x40, sizeof value);
        ++value;
        std::memcpy(object + 0x40, &value, sizeof value);
      } else if (input[i] == 'm') {
        auto* moved = static_cast<std::uint8_t*>(std::malloc(0x100));
        std::memcpy(moved, object, 0x100);
        const auto moved_address = reinterpret_cast<std::uintptr_t>(moved);
        std::memcpy(data + 0x10, &moved_address, sizeof moved_address);
        std::free(object);
        object = moved;
      }
    }
  }
  std::free(object);
  return 0;
}
