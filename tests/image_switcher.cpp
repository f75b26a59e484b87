// A process that keeps executing two programs in turn under one pid, for the tests of reads that
// race with a change of program image:
//
//   kx_image_switcher ORDINARY PRIVILEGED WORK_US|step [again]
//
// ORDINARY and PRIVILEGED are copies of this program, the second one set-group-ID to a group the
// user is not in. Each maps one page at a fixed address: the ordinary image fills it with 'o', the
// privileged image with 'S' (its secret). Each image works WORK_US microseconds with its page
// mapped; the privileged one then drops its group for good (it stays undumpable, as the kernel
// leaves it) and executes the ordinary program, which executes the privileged one, and so on until
// killed. The first start prints "ready page=ADDR"; a read of the page that returns 'S' is a leak.
// With "step" in place of WORK_US, each image instead writes its fill byte to standard output once
// its page is mapped, and waits for a byte on standard input before it moves on.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::uintptr_t PAGE_ADDRESS = 0x5a5a00000000;
constexpr std::size_t PAGE = 4096;

void map_page(char fill) {
  void* p = ::mmap(reinterpret_cast<void*>(PAGE_ADDRESS), PAGE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != reinterpret_cast<void*>(PAGE_ADDRESS)) {
    std::perror("mmap");
    std::exit(1);
  }
  std::memset(p, fill, PAGE);
}

void work(long microseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kx_image_switcher ORDINARY PRIVILEGED WORK_US [again]\n");
    return 2;
  }
  const bool privileged = ::getegid() != ::getgid();
  map_page(privileged ? 'S' : 'o');
  const bool stepped = std::strcmp(argv[3], "step") == 0;
  if (argc == 4 && !stepped) {
    std::printf("ready page=%lx\n", static_cast<unsigned long>(PAGE_ADDRESS));
    std::fflush(stdout);
  }
  if (stepped) {
    const char fill = privileged ? 'S' : 'o';
    char go = 0;
    if (::write(STDOUT_FILENO, &fill, 1) != 1 || ::read(STDIN_FILENO, &go, 1) != 1) {
      return 0;
    }
  } else {
    work(std::strtol(argv[3], nullptr, 10));
  }
  if (privileged) {
    const gid_t gid = ::getgid();
    if (::setresgid(gid, gid, gid) != 0) {
      std::perror("setresgid");
      return 1;
    }
  }
  char again[] = "again";
  char* next[] = {argv[0], argv[1], argv[2], argv[3], again, nullptr};
  ::execv(privileged ? argv[1] : argv[2], next);
  std::perror("execv");
  return 1;
}
