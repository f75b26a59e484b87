// A process for the memory tests to inspect. It maps memory filled with a known pattern, prints
// where, and stays until its standard input closes.
//
//   kx_memory_target [OPTION]...     pattern pages with an unmapped page after them, a large
//                                    region for full-size reads, and a page before a guard page
// Options, applied in the order given:
//   badname DIR      also map a file whose name is not UTF-8, created in DIR
//   hold PATH        keep PATH open (created if missing)
//   setresuid UID    run with real and effective uid UID but keep saved uid 0, as a root daemon
//                    that dropped its privileges for a while does, and stay dumpable
//   dropgroup GID    run with real and effective gid GID but keep the saved gid, as a setgid
//                    program that dropped its group does
//   user UID         run with real, effective and saved uid UID, and stay dumpable
//   undumpable       make itself undumpable, as programs that hold secrets do
//   comm-not-utf8    take a process name that ends in the middle of a UTF-8 character, as the
//                    kernel's cut of a long name at 15 bytes can leave it
//   thread-user UID  start a thread that alone switches all its uids to UID with the raw system
//                    call, as a root daemon's worker thread may; its id is printed as thread=TID
//
// Ready line: "ready small=ADDR small_size=N large=ADDR large_size=N guarded=ADDR [thread=TID]"
// (addresses in hex); the guarded page is followed by an inaccessible one.

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

bool make_dumpable() {
  // Changing the effective ids clears the dumpable flag, which would hand the /proc files to
  // root; a daemon may set it back, and this one does.
  return ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

struct thread_start {
  uid_t uid = 0;
  int ready[2] = {-1, -1};  // the thread writes its id here once it has switched
};

void* switch_thread_uid(void* argument) {
  auto* start = static_cast<thread_start*>(argument);
  // glibc's setresuid would switch every thread; the raw call switches this one only.
  pid_t tid = -1;
  if (::syscall(SYS_setresuid, start->uid, start->uid, start->uid) == 0) {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
  }
  if (::write(start->ready[1], &tid, sizeof tid) != sizeof tid) {
    std::exit(1);
  }
  for (;;) {
    ::pause();
  }
}

// The id of a thread that switched to `uid`, or -1.
pid_t start_switched_thread(uid_t uid) {
  static thread_start start;
  start.uid = uid;
  pthread_t thread;
  pid_t tid = -1;
  if (::pipe(start.ready) != 0 ||
      ::pthread_create(&thread, nullptr, switch_thread_uid, &start) != 0 ||
      ::read(start.ready[0], &tid, sizeof tid) != sizeof tid) {
    return -1;
  }
  return tid;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t switched_thread = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "undumpable") {
      if (::prctl(PR_SET_DUMPABLE, 0) != 0) {
        std::perror("undumpable");
        return 1;
      }
      continue;
    }
    if (option == "comm-not-utf8") {
      // 15 bytes: "kx-target-", two e-acute, and the first byte of a third.
      if (::prctl(PR_SET_NAME, "kx-target-\xC3\xA9\xC3\xA9\xC3") != 0) {
        std::perror("comm-not-utf8");
        return 1;
      }
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", option.c_str());
      return 2;
    }
    const char* value = argv[++i];
    const auto id = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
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
      if (::setresuid(id, id, 0) != 0 || !make_dumpable()) {
        std::perror("setresuid");
        return 1;
      }
    } else if (option == "dropgroup") {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, static_cast<gid_t>(-1)) != 0) {
        std::perror("dropgroup");
        return 1;
      }
    } else if (option == "user") {
      if (::setresuid(id, id, id) != 0 || !make_dumpable()) {
        std::perror("user");
        return 1;
      }
    } else if (option == "thread-user") {
      switched_thread = start_switched_thread(id);
      if (switched_thread < 0) {
        std::perror("thread-user");
        return 1;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  const std::uint8_t* small = map_pattern(SMALL_SIZE, PAGE);
  const std::uint8_t* large = map_pattern(LARGE_SIZE, 0);
  // A pattern page followed by one the process has made inaccessible, as a guard page is.
  std::uint8_t* guarded = map_pattern(2 * PAGE, 0);
  if (::mprotect(guarded + PAGE, PAGE, PROT_NONE) != 0) {
    std::perror("mprotect");
    return 1;
  }
  std::printf("ready small=%lx small_size=%zu large=%lx large_size=%zu guarded=%lx",
              reinterpret_cast<unsigned long>(small), SMALL_SIZE,
              reinterpret_cast<unsigned long>(large), LARGE_SIZE,
              reinterpret_cast<unsigned long>(guarded));
  if (switched_thread >= 0) {
    std::printf(" thread=%d", static_cast<int>(switched_thread));
  }
  std::printf("\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
