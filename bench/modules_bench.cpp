// What building a module map costs this process, apart from the helper's round trips: cutting a
// large maps text into lines, and the whole build over a Wine process's map with headers served
// from memory here.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "client/modules.h"
#include "client/test_images.h"
#include "procfs/maps_lines.h"

namespace {

constexpr unsigned IMAGES = 150;
constexpr unsigned ANONYMOUS_LINES = 60000;

// A large game under Wine: 150 images of 12 mappings each (the header and a section from the
// file, then alternating anonymous and file-backed parts), among 60,000 anonymous lines.
struct wine_process {
  std::string maps;
  kx::client::testing::fake_memory memory;
};

wine_process make_wine_process() {
  using namespace kx::client::testing;
  wine_process p;
  char line[256];
  std::uint64_t at = 0x10000;
  for (unsigned i = 0; i < ANONYMOUS_LINES; ++i, at += 0x2000) {
    std::snprintf(line, sizeof line, "%llx-%llx rw-p 00000000 00:00 0 \n",
                  static_cast<unsigned long long>(at),
                  static_cast<unsigned long long>(at + 0x1000));
    p.maps += line;
  }
  at = 0x180000000;
  for (unsigned i = 0; i < IMAGES; ++i, at += 0x100000) {
    std::vector<test_section> sections;
    for (std::uint32_t s = 1; s < 12; ++s) {
      sections.push_back({".s" + std::to_string(s), s * 0x1000, 0x1000, s * 0x1000, 0x1000, DATA});
    }
    p.memory.put(at, make_header(kx::client::PE_MACHINE_AMD64, 8, 12 * 0x1000, sections));
    for (std::uint64_t page = 0; page < 12; ++page) {
      const std::uint64_t start = at + page * 0x1000;
      const bool from_file = page % 2 == 0;
      std::snprintf(line, sizeof line,
                    from_file ? "%llx-%llx r--p %08llx fe:00 %u    "
                                "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/module%u.dll\n"
                              : "%llx-%llx rw-p %08llx 00:00 0 \n",
                    static_cast<unsigned long long>(start),
                    static_cast<unsigned long long>(start + 0x1000),
                    static_cast<unsigned long long>(from_file ? page * 0x1000 : 0), 1000 + i, i);
      p.maps += line;
    }
  }
  return p;
}

void maps_lines(benchmark::State& state) {
  const wine_process p = make_wine_process();
  std::size_t lines = 0;
  for (auto _ : state) {
    kx::procfs::maps_line_reader reader([&](const kx::procfs::maps_line&) { ++lines; });
    reader.feed(p.maps);
    reader.finish();
  }
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.maps.size()));
}
BENCHMARK(maps_lines);

void build_module_map(benchmark::State& state) {
  wine_process p = make_wine_process();
  const kx::client::memory_reader read = p.memory.reader();
  std::size_t modules = 0;
  for (auto _ : state) {
    const auto map = kx::client::build_module_map(p.maps, read);
    modules = map ? map->modules.size() : 0;
  }
  if (modules != IMAGES) {
    state.SkipWithError("the map does not hold every image");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.maps.size()));
  state.counters["modules"] = static_cast<double>(modules);
}
BENCHMARK(build_module_map);

}  // namespace
