// Starts the helper, finds the game's processes and reads the first bytes of a memory region:
// of the game when it runs, else of the helper itself. Usage: cpp_host [HELPER]
#include <cstdio>
#include <string>

#include "client/kx_client.h"

int main(int argc, char** argv) {
  auto started = kx::client::helper::start(argc > 1 ? argv[1] : KX_HELPER);
  if (!started) {
    std::fprintf(stderr, "cannot start the helper: %s\n", describe(started.error()).c_str());
    return 1;
  }
  kx::client::helper& helper = *started;
  std::printf("helper: protocol version %d\n", helper.hello().version);

  auto scan = helper.find_processes();
  if (!scan) {
    return std::fprintf(stderr, "%s\n", describe(scan.error()).c_str()), 1;
  }
  std::printf("%u processes scanned, %zu of the game\n", scan->scanned_count, scan->pids.size());
  const auto pid = scan->pids.empty() ? static_cast<std::uint32_t>(helper.pid()) : scan->pids[0];

  auto regions = helper.list_regions(pid);
  if (!regions || !regions->ok() || regions->regions.empty()) {
    return std::fprintf(stderr, "no regions of process %u to read\n", pid), 1;
  }
  const kx::client::region& first = regions->regions.front();
  auto bytes = helper.read_memory(pid, first.start, 16);
  if (!bytes || !bytes->ok()) {
    return std::fprintf(stderr, "cannot read process %u\n", pid), 1;
  }
  std::printf("process %u: %zu regions; read %zu bytes at 0x%llx\n", pid, regions->regions.size(),
              bytes->data.size(), static_cast<unsigned long long>(first.start));
  return 0;
}
