// Throughput of what ListRegions and FindProcesses do to every byte they read.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "procfs/maps.h"
#include "procfs/text.h"
#include "protocol/buffered_writer.h"

namespace {

// A maps text shaped like a large game's: 60,000 lines, half of them passing.
std::string make_maps_text() {
  std::string text;
  char line[160];
  for (unsigned i = 0; i < 60000; ++i) {
    const unsigned long start = 0x7f0000000000UL + 0x2000UL * i;
    std::snprintf(line, sizeof line, "%lx-%lx %s 00000000 00:00 0 %s\n", start, start + 0x1000,
                  i % 2 != 0 ? "r--p" : "rw-p", i % 7 == 0 ? "[anon:game heap]" : "");
    text += line;
  }
  return text;
}

const std::string& maps_text() {
  static const std::string text = make_maps_text();
  return text;
}

void parse_maps(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kx::procfs::parse_maps(maps_text(), kx::procfs::REGION_SIZE_LIMIT));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(maps_text().size()));
}
BENCHMARK(parse_maps);

void validate_utf8(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kx::procfs::is_valid_utf8(maps_text()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(maps_text().size()));
}
BENCHMARK(validate_utf8);

void decode_lenient_mixed(benchmark::State& state) {
  // A command line with some non-ASCII and some invalid bytes.
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "Z:\\Games\\Caf\xC3\xA9\\soulframe.x64.exe\0-arg\xFF\xFE ";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(kx::procfs::decode_lenient(text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(decode_lenient_mixed);

void write_region_reply(benchmark::State& state) {
  // 30,000 regions written field by field, as the ListRegions handler does, into /dev/null.
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  kx::protocol::buffered_writer out(fd);
  for (auto _ : state) {
    bool ok = out.write_u8(1) && out.write_u32_le(30000);
    for (std::uint64_t i = 0; i < 30000; ++i) {
      ok = ok && out.write_u64_le(0x7f0000000000 + i * 0x2000) && out.write_u64_le(0x1000);
    }
    benchmark::DoNotOptimize(ok && out.flush());
  }
  state.SetBytesProcessed(state.iterations() * (5 + 16 * 30000));
  ::close(fd);
}
BENCHMARK(write_region_reply);

}  // namespace
