// Starts the helper, finds the game's processes and reads the first bytes of a memory region of
// the first one it may read, saying why it skips the others; with no game running, of the helper
// itself. Usage: cpp_host [HELPER]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/kx_client.h"

namespace {

enum class outcome { read, skipped, broken };

std::string reason(std::uint32_t error_number) {
  // ListRegions says 0 for a memory map it could not take apart.
  return error_number == 0 ? "its memory map is not text"
                           : std::strerror(static_cast<int>(error_number));
}

// Reads 16 bytes at the start of the first region of `pid` that the helper lists. A process the
// kernel keeps from this user (another user's, an undumpable one, or one that Yama's ptrace
// restriction protects from a helper without CAP_SYS_PTRACE) is skipped with the reason; a
// conversation that broke ends it all.
outcome read_first_bytes(kx::client::helper& helper, std::uint32_t pid) {
  auto regions = helper.list_regions(pid);
  if (!regions) {
    std::fprintf(stderr, "%s\n", describe(regions.error()).c_str());
    return outcome::broken;
  }
  if (!regions->ok()) {
    std::printf("skipping process %u: its regions may not be listed: %s\n", pid,
                reason(*regions->error_number).c_str());
    return outcome::skipped;
  }
  if (regions->regions.empty()) {
    std::printf("skipping process %u: it has no region to read\n", pid);
    return outcome::skipped;
  }
  const kx::client::region& first = regions->regions.front();
  auto bytes = helper.read_memory(pid, first.start, 16);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", describe(bytes.error()).c_str());
    return outcome::broken;
  }
  if (!bytes->ok()) {
    std::printf("skipping process %u: its memory may not be read: %s\n", pid,
                reason(*bytes->error_number).c_str());
    return outcome::skipped;
  }
  std::printf("process %u: %zu regions; read %zu bytes at 0x%llx\n", pid, regions->regions.size(),
              bytes->data.size(), static_cast<unsigned long long>(first.start));
  return outcome::read;
}

}  // namespace

int main(int argc, char** argv) {
  auto started = kx::client::helper::start(argc > 1 ? argv[1] : KX_HELPER);
  if (!started) {
    std::fprintf(stderr, "cannot start the helper: %s\n", describe(started.error()).c_str());
    return 1;
  }
  kx::client::helper& helper = *started;
  std::printf("helper: protocol version %d%s\n", helper.hello().version,
              helper.hello().ptrace_capable ? ", holds CAP_SYS_PTRACE" : "");

  auto scan = helper.find_processes();
  if (!scan) {
    return std::fprintf(stderr, "%s\n", describe(scan.error()).c_str()), 1;
  }
  std::printf("%u processes scanned, %zu of the game\n", scan->scanned_count, scan->pids.size());
  if (scan->pids.empty()) {
    std::printf("no game running: reading the helper's own memory\n");
    const auto own = static_cast<std::uint32_t>(helper.pid());
    return read_first_bytes(helper, own) == outcome::read ? 0 : 1;
  }
  // The search finds every user's game; the first one this user may read is the one to use.
  for (const std::uint32_t pid : scan->pids) {
    switch (read_first_bytes(helper, pid)) {
      case outcome::read:
        return 0;
      case outcome::broken:
        return 1;
      case outcome::skipped:
        break;
    }
  }
  std::printf("no game process may be read here; 'kxc doctor' says why\n");
  return 1;
}
