// Finding modules: by the address they hold, and by name as Windows compares names; and naming
// an address as module+offset.

#include <algorithm>
#include <string>

#include "base/hex.h"
#include "client/modules.h"
#include "procfs/text.h"

namespace kx::client {
namespace {

// Simple uppercase of one code point, as Windows compares file names, for the letters of the
// scripts that file names mostly use; everything else stays.
char32_t fold_case(char32_t c) {
  if (c < 0x80) {
    return c >= 'a' && c <= 'z' ? c - 0x20 : c;
  }
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
      (c >= 0x430 && c <= 0x44F)) {
    return c - 0x20;
  }
  if (c == 0xFF) {
    return 0x178;
  }
  if (c == 0x3C2) {
    return 0x3A3;  // final sigma
  }
  if (c >= 0x450 && c <= 0x45F) {
    return c - 0x50;
  }
  // Latin Extended-A: pairs of capital and small letter.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return c & ~char32_t{1};
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
    return (c & 1) != 0 ? c : c - 1;
  }
  return c;
}

// The next code point of valid UTF-8 `text` at `i`, which it moves past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) {
    return lead;
  }
  const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  char32_t c = lead & (0x3F >> extra);
  for (std::size_t k = 0; k < extra && i < text.size(); ++k) {
    c = c << 6 | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return c;
}

bool names_equal_decoded(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold_case(next_code_point(a, i)) != fold_case(next_code_point(b, j))) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

std::string_view without_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

const module_section* module::find_section(std::uint64_t address) const {
  for (const module_section& section : sections) {
    if (address >= section.address && address - section.address < section.size) {
      return &section;
    }
  }
  return nullptr;
}

const module* module_map::find_containing(std::uint64_t address) const {
  // The first module that starts above the address; the one before it may hold it.
  const auto after = std::upper_bound(modules.begin(), modules.end(), address,
                                      [](std::uint64_t a, const module& m) { return a < m.base; });
  if (after == modules.begin()) {
    return nullptr;
  }
  const module& candidate = *std::prev(after);
  return candidate.contains(address) ? &candidate : nullptr;
}

std::vector<const module*> module_map::find(std::string_view name) const {
  const std::string wanted = procfs::decode_lenient(name);
  std::vector<const module*> found;
  for (const module& m : modules) {
    if (names_equal_decoded(m.name, wanted)) {
      found.push_back(&m);
    }
  }
  if (found.empty()) {
    for (const module& m : modules) {
      if (names_equal_decoded(without_extension(m.name), wanted)) {
        found.push_back(&m);
      }
    }
  }
  return found;
}

unsigned module_map::default_pointer_size() const {
  for (const module& m : modules) {
    if (m.name.size() >= 4 && names_equal_decoded(m.name.substr(m.name.size() - 4), ".exe")) {
      return m.pointer_size;
    }
  }
  return modules.empty() ? 8 : modules.front().pointer_size;
}

bool module_names_equal(std::string_view a, std::string_view b) {
  return names_equal_decoded(procfs::decode_lenient(a), procfs::decode_lenient(b));
}

namespace {

// Whether address_expression would read `name` as something other than a module name when
// written bare: a character that ends a name, a number ("cafe", "0x10"), or "0x" and more.
bool needs_quotes(std::string_view name) {
  if (name.empty()) {
    return true;
  }
  for (const char c : name) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '+' || c == '-' || c == '[' ||
        c == ']' || c == '"') {
      return true;
    }
  }
  if (name.size() >= 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
    return true;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::optional<std::string> name_address(const module_map& map, std::uint64_t address) {
  const module* m = map.find_containing(address);
  if (m == nullptr) {
    return std::nullopt;
  }
  std::string text;
  if (needs_quotes(m->name)) {
    // The grammar has no escape for a quote inside quotes, and no empty name; such a name
    // cannot be written.
    if (m->name.empty() || m->name.find('"') != std::string::npos) {
      return std::nullopt;
    }
    text.append("\"").append(m->name).append("\"");
  } else {
    text = m->name;
  }
  text.append("+").append(base::hex_number(address - m->base));
  return text;
}

}  // namespace kx::client
