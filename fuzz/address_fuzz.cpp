// Address expressions as a host or a user may type them, resolved against a fixed set of modules
// and a memory in which every pointer leads somewhere: no text may crash the parser or the
// resolver, errors are one line that says where, a resolved address reads each [ ] exactly once,
// and spaces around the text change nothing.

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/address_expression.h"
#include "client/test_images.h"
#include "fuzz/fuzz_check.h"

using namespace kx::client;

namespace {

struct process {
  testing::fake_memory images;
  module_map map;
};

const process& fixed_process() {
  static const process p = [] {
    process made;
    made.images.put(0x140000000, testing::make_header(PE_MACHINE_AMD64, 8, 0x10000, {}));
    made.images.put(0x400000, testing::make_header(PE_MACHINE_I386, 4, 0x2000, {}));
    made.images.put(0x7BC00000, testing::make_header(PE_MACHINE_I386, 4, 0x1000, {}));
    made.images.put(0x170000000, testing::make_header(PE_MACHINE_AMD64, 8, 0x1000, {}));
    auto map = build_module_map(
        "400000-401000 r--p 00000000 08:01 1  /g/Old Plugin.DLL\n"
        "7bc00000-7bc01000 r--p 00000000 08:01 2  /w/i386-windows/ntdll.dll\n"
        "140000000-140001000 r--p 00000000 08:01 3  /g/game.exe\n"
        "170000000-170001000 r--p 00000000 08:01 4  /w/x86_64-windows/ntdll.dll\n",
        made.images.reader());
    KX_FUZZ_CHECK(map && map->modules.size() == 4);
    made.map = std::move(*map);
    return made;
  }();
  return p;
}

// Every address in the user half but the lowest 64 KiB holds a pointer onward, except where its
// low byte says 0x40 (a null pointer) or 0x80 (only 3 readable bytes).
kx::client::result<read_outcome> read_anywhere(std::uint64_t address,
                                               std::span<std::uint8_t> into) {
  if (address < 0x10000 || address >= 0x800000000000) {
    return read_outcome{0, EFAULT};
  }
  const std::uint64_t value =
      (address & 0xFF) == 0x40 ? 0 : 0x10000 + (address * 0x9E3779B97F4A7C15 >> 20);
  std::size_t n = (address & 0xFF) == 0x80 ? std::min<std::size_t>(3, into.size()) : into.size();
  for (std::size_t i = 0; i < n; ++i) {
    into[i] = static_cast<std::uint8_t>(value >> (8 * (i % 8)));
  }
  return read_outcome{n, std::nullopt};
}

std::size_t count_dereferences(const address_expression& e) {
  std::size_t count = 0;
  for (const auto& n : e.nodes()) {
    count += n.what == address_expression::node::kind::dereference ? 1 : 0;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = address_expression::parse(text);
  std::string spaced_text(" ");  // appended: g++ 12 warns falsely on a chain of operator+
  spaced_text.append(text).append(" ");
  const auto spaced = address_expression::parse(spaced_text);
  KX_FUZZ_CHECK(static_cast<bool>(parsed) == static_cast<bool>(spaced));
  if (!parsed) {
    const expression_syntax_error& e = parsed.error();
    KX_FUZZ_CHECK(e.position <= size);
    KX_FUZZ_CHECK(!e.message.empty() && e.message.find('\n') == std::string::npos);
    KX_FUZZ_CHECK(spaced.error().message == e.message);
    // Where the text ended too soon, the spaced one ends later still.
    KX_FUZZ_CHECK(e.message == "empty expression" ? spaced.error().position == 0
                  : e.position < size             ? spaced.error().position == e.position + 1
                                                  : spaced.error().position >= e.position);
    return 0;
  }

  const process& p = fixed_process();
  const memory_reader read = read_anywhere;
  const auto resolved = resolve(*parsed, p.map, read);
  const auto resolved_spaced = resolve(*spaced, p.map, read);
  KX_FUZZ_CHECK(static_cast<bool>(resolved) == static_cast<bool>(resolved_spaced));
  if (resolved) {
    KX_FUZZ_CHECK(resolved->address == resolved_spaced->address);
    KX_FUZZ_CHECK(resolved->steps.size() == count_dereferences(*parsed));
    KX_FUZZ_CHECK(parsed->reads_memory() == !resolved->steps.empty());
    return 0;
  }
  const resolve_error& e = resolved.error();
  KX_FUZZ_CHECK(!e.message.empty() && e.message.find('\n') == std::string::npos);
  KX_FUZZ_CHECK(e.message == resolved_spaced.error().message);
  KX_FUZZ_CHECK(e.position < size && resolved_spaced.error().position == e.position + 1);
  KX_FUZZ_CHECK(e.what != resolve_error::kind::conversation);
  if (e.what == resolve_error::kind::pointer_unreadable ||
      e.what == resolve_error::kind::null_pointer) {
    KX_FUZZ_CHECK(e.step >= 1 && e.step <= count_dereferences(*parsed));
    KX_FUZZ_CHECK(e.steps.size() == e.step - 1);
  }
  return 0;
}
