// A stand-in for a game process, for the discovery tests to find. The tests start it under the
// game's executable name, with the environment and arguments they want to see.
//
//   kx_game_target [--hold=PATH]... [ANY]...
//
// Opens every PATH given with --hold (files or directories) in argument order, so they get
// ascending descriptor numbers, and keeps them open. Other arguments are only there to be read
// from /proc. Prints "ready" once set up and stays until its standard input closes.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  constexpr const char HOLD[] = "--hold=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], HOLD, sizeof HOLD - 1) == 0) {
      const char* path = argv[i] + sizeof HOLD - 1;
      if (::open(path, O_RDONLY | O_CLOEXEC) < 0) {
        std::perror(path);
        return 1;
      }
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
