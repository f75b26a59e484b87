#include "client/modules.h"

#include <algorithm>
#include <array>

#include "client/pe_header.h"
#include "procfs/maps_lines.h"
#include "procfs/text.h"

namespace kx::client {
namespace {

// Bytes read at a candidate's start: enough for the whole header of nearly every image.
constexpr std::size_t FIRST_HEADER_READ = 4096;
constexpr std::string_view DELETED_SUFFIX = " (deleted)";

protection protection_of(const procfs::maps_line& line) {
  return {line.is_readable(), line.is_writable(), line.is_executable()};
}

protection protection_of(std::uint32_t characteristics) {
  return {(characteristics & PE_SECTION_READ) != 0, (characteristics & PE_SECTION_WRITE) != 0,
          (characteristics & PE_SECTION_EXECUTE) != 0};
}

std::string file_name_of(std::string_view path) {
  if (path.ends_with(DELETED_SUFFIX)) {
    path.remove_suffix(DELETED_SUFFIX.size());
  }
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return procfs::decode_lenient(path);
}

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

// Turns memory map lines, given in address order, into modules, reading each candidate's header
// as it comes. Lines arrive in address order and images do not overlap, so at most one image is
// open at a time: the lines after its header up to its end are its mappings.
class module_map_builder {
 public:
  explicit module_map_builder(const memory_reader& read) : read_(read) {}

  // Takes the next line; fails only when the conversation does.
  result<void> add(const procfs::maps_line& line) {
    if (open_ && line.start >= open_->end()) {
      close_open_image();
    }
    if (open_) {
      if (belongs_to_open_image(line)) {
        add_mapping(line);
        return {};
      }
      // Another file inside the range: the header was a file's bytes mapped as data, not the
      // first mapping of an image.
      open_.reset();
    }
    if (!is_candidate(line)) {
      return {};
    }
    return open_candidate(line);
  }

  module_map finish() {
    close_open_image();
    return std::move(map_);
  }

 private:
  static bool is_candidate(const procfs::maps_line& line) {
    return line.is_file_backed() && line.offset == 0 && line.is_readable() && line.is_private();
  }

  bool belongs_to_open_image(const procfs::maps_line& line) const {
    return !line.is_file_backed() || (line.inode == open_inode_ && line.path == open_->path);
  }

  result<void> open_candidate(const procfs::maps_line& line) {
    auto header = read_header(line);
    if (!header) {
      return header.error();
    }
    if (!*header) {
      return {};
    }
    const pe_header& pe = **header;
    module m;
    m.name = file_name_of(line.path);
    m.path = std::string(line.path);
    m.base = line.start;
    m.size_of_image = pe.size_of_image;
    m.machine = pe.machine;
    m.pointer_size = pe.pointer_size;
    for (const pe_section_header& s : pe.sections) {
      module_section section;
      section.name = procfs::decode_lenient(s.name);
      section.address = m.base + s.virtual_address;
      section.size = s.memory_size();
      section.characteristics = s.characteristics;
      section.declared = protection_of(s.characteristics);
      m.sections.push_back(std::move(section));
    }
    open_ = std::move(m);
    open_inode_ = line.inode;
    open_header_ = std::move(**header);
    add_mapping(line);
    return {};
  }

  // The header at the line's start: nullopt when it is not an image's (or could not be read,
  // which `unread` records).
  result<std::optional<pe_header>> read_header(const procfs::maps_line& line) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(
        std::min<std::uint64_t>(FIRST_HEADER_READ, line.end - line.start)));
    for (;;) {
      auto got = read_(line.start, bytes);
      if (!got) {
        return got.error();
      }
      if (!got->ok()) {
        map_.unread.push_back({line.start, std::string(line.path), *got->error_number});
        return std::optional<pe_header>();
      }
      const bool whole = got->count == bytes.size();
      bytes.resize(got->count);
      auto parsed = parse_pe_header(bytes);
      if (parsed) {
        return std::optional<pe_header>(std::move(*parsed));
      }
      // A header longer than the first read: read again with all of it. `needed` grows with
      // each try and is bounded, so this ends.
      const pe_header_error& why = parsed.error();
      if (why.what != pe_header_error::kind::truncated || !whole || why.needed <= bytes.size()) {
        return std::optional<pe_header>();
      }
      bytes.assign(why.needed, 0);
    }
  }

  void add_mapping(const procfs::maps_line& line) {
    const std::uint64_t start = std::max(line.start, open_->base);
    const std::uint64_t end = std::min(line.end, open_->end());
    image_mapping mapping;
    mapping.start = start;
    mapping.size = end - start;
    mapping.mapped = protection_of(line);
    mapping.file_backed = line.is_file_backed();
    mapping.file_offset = line.is_file_backed() ? line.offset + (start - line.start) : 0;
    open_->mappings.push_back(mapping);
  }

  // Whether a file-backed mapping holds the bytes that an image mapping of the file would put
  // there: the header's at the base, a section's raw data in the section. A file mapped as data
  // (flat, as it lies on disk) fails this wherever a section's raw offset differs from its
  // address.
  bool file_mappings_fit() const {
    for (const image_mapping& mapping : open_->mappings) {
      if (!mapping.file_backed) {
        continue;
      }
      const std::uint64_t mapping_end = mapping.start + mapping.size;
      for (std::size_t i = 0; i < open_->sections.size(); ++i) {
        const module_section& section = open_->sections[i];
        const std::uint64_t from = std::max(mapping.start, section.address);
        const std::uint64_t to = std::min(mapping_end, section.address + section.size);
        if (from >= to || open_header_.sections[i].raw_size == 0) {
          continue;
        }
        const std::uint64_t expected =
            open_header_.sections[i].raw_offset + (from - section.address);
        if (mapping.file_offset + (from - mapping.start) != expected) {
          return false;
        }
      }
    }
    return true;
  }

  void describe_sections() {
    for (module_section& section : open_->sections) {
      const std::uint64_t section_end = section.address + section.size;
      std::uint64_t covered_to = section.address;
      bool any_file = false;
      bool any_anonymous = false;
      bool gap = false;
      std::optional<protection> mapped;
      bool uniform = true;
      for (const image_mapping& mapping : open_->mappings) {
        const std::uint64_t mapping_end = mapping.start + mapping.size;
        if (mapping_end <= section.address || mapping.start >= section_end) {
          continue;
        }
        gap = gap || mapping.start > covered_to;
        covered_to = std::max(covered_to, mapping_end);
        (mapping.file_backed ? any_file : any_anonymous) = true;
        if (!mapped) {
          mapped = mapping.mapped;
        } else if (*mapped != mapping.mapped) {
          uniform = false;
        }
      }
      gap = gap || covered_to < section_end;
      if (section.size == 0) {
        section.backing = section_backing::anonymous;
        continue;
      }
      section.backing = gap                         ? section_backing::unmapped
                        : any_file && any_anonymous ? section_backing::mixed
                        : any_file                  ? section_backing::file
                                                    : section_backing::anonymous;
      section.mapped = gap || !uniform ? std::nullopt : mapped;
    }
  }

  void close_open_image() {
    if (!open_) {
      return;
    }
    if (file_mappings_fit()) {
      describe_sections();
      map_.modules.push_back(std::move(*open_));
    }
    open_.reset();
  }

  const memory_reader& read_;
  module_map map_;
  std::optional<module> open_;
  std::uint64_t open_inode_ = 0;
  pe_header open_header_;
};

}  // namespace

memory_reader reader_for(helper& h, std::uint32_t pid) {
  return [&h, pid](std::uint64_t address, std::span<std::uint8_t> into) {
    return h.read_memory(pid, address, into);
  };
}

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
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::uint64_t offset = address - m->base;
  char digits[16];
  std::size_t n = 0;
  do {
    digits[n++] = DIGITS[offset & 0xF];
    offset >>= 4;
  } while (offset != 0);
  std::string text;
  if (needs_quotes(m->name)) {
    // The grammar has no escape for a quote inside quotes; such a name cannot be written.
    if (m->name.find('"') != std::string::npos) {
      return std::nullopt;
    }
    text.append("\"").append(m->name).append("\"");
  } else {
    text = m->name;
  }
  text.append("+0x");
  while (n > 0) {
    text.push_back(digits[--n]);
  }
  return text;
}

result<module_map> build_module_map(std::string_view maps_text, const memory_reader& read) {
  module_map_builder builder(read);
  std::optional<client_error> failed;
  procfs::maps_line_reader lines([&](const procfs::maps_line& line) {
    if (!failed) {
      if (auto added = builder.add(line); !added) {
        failed = std::move(added).error();
      }
    }
  });
  lines.feed(maps_text);
  lines.finish();
  if (failed) {
    return std::move(*failed);
  }
  return builder.finish();
}

result<module_map> read_module_map(helper& h, std::uint32_t pid, std::string_view proc_root) {
  const memory_reader read = reader_for(h, pid);
  module_map_builder builder(read);
  std::optional<client_error> failed;
  const auto listed = procfs::read_maps_lines(proc_root, pid, [&](const procfs::maps_line& line) {
    if (!failed) {
      if (auto added = builder.add(line); !added) {
        failed = std::move(added).error();
      }
    }
  });
  if (failed) {
    return std::move(*failed);
  }
  if (!listed) {
    module_map map;
    map.error_number = static_cast<std::uint32_t>(listed.error().number);
    return map;
  }
  return builder.finish();
}

}  // namespace kx::client
