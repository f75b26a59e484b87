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

// Turns memory map lines, given in address order, into modules, reading each candidate's header
// as it comes. Lines arrive in address order and images do not overlap, so at most one image is
// open at a time: the lines after its header up to its end are its mappings.
class module_map_builder {
 public:
  explicit module_map_builder(const memory_reader& read) : read_(read) {}

  // Takes the next line; fails only when the conversation does.
  result<void> add(const procfs::maps_line& line) {
    // The kernel lists mappings in address order without overlaps; a text that does not (one
    // from elsewhere) has such lines skipped, so that no image's mappings overlap or run back.
    if (line.end <= line.start || line.start < listed_to_) {
      return {};
    }
    listed_to_ = line.end;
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
  std::uint64_t listed_to_ = 0;  // the end of the last line taken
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
