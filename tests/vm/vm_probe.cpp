// Asks one helper what it may do, for the checks in the virtual machine, and prints each answer
// on a line of its own for the shell to compare:
//
//   kx_vm_probe [--wrapper ARG]... HELPER NAME=PID@ADDRESS...
//
//   hello 1                 the Hello's CAP_SYS_PTRACE byte
//   read NAME ok            ReadMemory of 8 bytes at ADDRESS, or its errno's name (EPERM)
//   regions NAME ok         ListRegions, or its errno's name (EACCES)
//   idle CapEff 0000000000000000
//                           the helper's own /proc status lines while it waits for the next
//                           request, once it has served the reads: CapInh, CapPrm, CapEff,
//                           CapAmb, Uid, Gid, NoNewPrivs and Seccomp, tabs made single spaces
//   stopped WHY             the helper could not be started, or the conversation broke
//
// The --wrapper words run the helper (prlimit --nofile=3 --). Exits 0 when every request got an
// answer, 3 when the helper could not be started or the conversation broke, 2 on a bad command
// line.

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/kx_client.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_HELPER = 3;
constexpr std::uint32_t READ_LENGTH = 8;

struct target {
  std::string name;
  std::uint32_t pid = 0;
  std::uint64_t address = 0;
};

std::string errno_name(std::uint32_t number) {
  switch (number) {
    case EPERM:
      return "EPERM";
    case ESRCH:
      return "ESRCH";
    case EACCES:
      return "EACCES";
    case ENOENT:
      return "ENOENT";
    case EFAULT:
      return "EFAULT";
    case EIO:
      return "EIO";
    case EMFILE:
      return "EMFILE";
    default:
      return "errno " + std::to_string(number);
  }
}

template <typename T>
bool parse_number(std::string_view text, T& value, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// NAME=PID@ADDRESS, the address in hex.
bool parse_target(std::string_view text, target& t) {
  const auto equals = text.find('=');
  const auto at = text.find('@');
  if (equals == std::string_view::npos || at == std::string_view::npos || at < equals) {
    return false;
  }
  t.name = text.substr(0, equals);
  return parse_number(text.substr(equals + 1, at - equals - 1), t.pid, 10) &&
         parse_number(text.substr(at + 1), t.address, 16);
}

void print_idle_state(pid_t helper_pid) {
  static constexpr std::string_view KEYS[] = {
      "CapInh:", "CapPrm:", "CapEff:", "CapAmb:", "Uid:", "Gid:", "NoNewPrivs:", "Seccomp:"};
  std::ifstream status("/proc/" + std::to_string(helper_pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    for (const std::string_view key : KEYS) {
      if (line.starts_with(key)) {
        std::string fields;
        for (char c : line.substr(key.size())) {
          fields += c == '\t' ? ' ' : c;
        }
        std::printf("idle %.*s%s\n", static_cast<int>(key.size() - 1), key.data(), fields.c_str());
      }
    }
  }
}

int fail_conversation(const kx::client::client_error& error) {
  std::printf("stopped %s\n", kx::client::describe(error).c_str());
  return EXIT_HELPER;
}

}  // namespace

int main(int argc, char** argv) {
  kx::client::spawn_options options;
  int i = 1;
  while (i + 1 < argc && std::string_view(argv[i]) == "--wrapper") {
    options.wrapper.emplace_back(argv[i + 1]);
    i += 2;
  }
  // The idle state is read after a reply, once the helper has confined itself: one target at least.
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: kx_vm_probe [--wrapper ARG]... HELPER NAME=PID@ADDRESS...\n");
    return EXIT_USAGE;
  }
  const std::string helper_path = argv[i++];
  std::vector<target> targets;
  for (; i < argc; ++i) {
    target t;
    if (!parse_target(argv[i], t)) {
      std::fprintf(stderr, "kx_vm_probe: not NAME=PID@ADDRESS: %s\n", argv[i]);
      return EXIT_USAGE;
    }
    targets.push_back(t);
  }

  options.hello_timeout = std::chrono::seconds(30);
  auto started = kx::client::helper::start(helper_path, options);
  if (!started) {
    std::printf("stopped %s\n", kx::client::describe(started.error()).c_str());
    return EXIT_HELPER;
  }
  kx::client::helper& helper = *started;
  std::printf("hello %d\n", helper.hello().ptrace_capable ? 1 : 0);
  for (const target& t : targets) {
    const auto bytes = helper.read_memory(t.pid, t.address, READ_LENGTH);
    if (!bytes) {
      return fail_conversation(bytes.error());
    }
    std::printf("read %s %s\n", t.name.c_str(),
                bytes->ok() ? "ok" : errno_name(*bytes->error_number).c_str());
    const auto regions = helper.list_regions(t.pid);
    if (!regions) {
      return fail_conversation(regions.error());
    }
    std::printf("regions %s %s\n", t.name.c_str(),
                regions->ok() ? "ok" : errno_name(*regions->error_number).c_str());
  }
  // The last reply is in, so the helper has confined itself and waits for the next request.
  print_idle_state(helper.pid());
  std::fflush(stdout);
  return 0;
}
