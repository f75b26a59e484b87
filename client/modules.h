#pragma once

// The module map of a process: each PE image (the game's executable, its DLLs, Wine's own) that
// is mapped in it, with the name Windows gives it, its base, size, machine and sections.
//
// Built from two sources. The process's memory map, "/proc/PID/maps", read by this process
// itself: the helper's ListRegions lists only private anonymous writable ranges, without paths,
// and an image's header is a read-only mapping of its file. Reading the map needs no more than
// ListRegions does (the kernel's ptrace read check, which Yama leaves alone), so this process may
// read it whenever the helper could. And each image's header, read from memory through the
// helper's ReadMemory: an image is a readable private mapping of a file from offset 0 that
// starts with a PE header, and the header in memory says how large the image is and where its
// sections lie. Wine maps the header and each section whose bytes start on a page boundary of
// the file from the file itself, and reads the others into anonymous memory.
//
//   auto map = kx::client::read_module_map(h, pid);
//   if (map && map->ok())
//     for (const auto& m : map->modules) use(m.name, m.base, m.size_of_image);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/kx_client.h"

namespace kx::client {

// Reads up to into.size() bytes at `address` of one process: helper::read_memory with the pid
// bound, or memory of another kind in tests.
using memory_reader =
    std::function<result<read_outcome>(std::uint64_t address, std::span<std::uint8_t> into)>;

// A memory_reader over process `pid` through `h`, which must outlive it.
memory_reader reader_for(helper& h, std::uint32_t pid);

struct protection {
  bool read = false;
  bool write = false;
  bool execute = false;
  friend bool operator==(const protection&, const protection&) = default;
};

// One line of the memory map within an image, cut to the image's range.
struct image_mapping {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  protection mapped;
  bool file_backed = false;       // mapped from the image's file, else anonymous memory
  std::uint64_t file_offset = 0;  // where `start` lies in the file, when file_backed
};

// How a section's bytes are mapped.
enum class section_backing {
  file,       // every byte from the image's file
  anonymous,  // every byte in anonymous memory (read in from the file, or zeroed)
  mixed,      // some of each: a section whose end is zero-filled past its data, say
  unmapped,   // some byte of it lies in no mapping at all
};

struct module_section {
  std::string name;  // ".text"
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint32_t characteristics = 0;
  protection declared;  // what the section table asks the loader for
  // What the memory map shows for every byte of it now (Wine and the program may have changed
  // it); nullopt when parts of it differ or are unmapped.
  std::optional<protection> mapped;
  section_backing backing = section_backing::unmapped;
};

struct module {
  // The file's name as Windows reports a module's name: "kernel32.dll", "soulframe.x64.exe";
  // decoded as UTF-8 with each invalid sequence replaced by U+FFFD.
  std::string name;
  // The file's Unix path as the memory map shows it ("/usr/lib/.../ntdll.dll"); a file removed
  // since it was mapped has " (deleted)" after it there, and here.
  std::string path;
  std::uint64_t base = 0;
  std::uint32_t size_of_image = 0;
  std::uint16_t machine = 0;  // PE_MACHINE_AMD64, PE_MACHINE_I386, ...
  unsigned pointer_size = 0;  // 8 for a PE32+ image, 4 for PE32
  std::vector<module_section> sections;
  // The memory map's lines within [base, end()), in address order.
  std::vector<image_mapping> mappings;

  std::uint64_t end() const { return base + size_of_image; }
  bool contains(std::uint64_t address) const { return address >= base && address < end(); }
  // The section that holds `address`, or nullptr (the header, or a gap between sections).
  const module_section* find_section(std::uint64_t address) const;
};

// A readable file mapping at offset 0 whose first bytes could not be read, so that whether it is
// an image is not known: the helper may not read the process (EPERM), or it went away.
struct unread_mapping {
  std::uint64_t start = 0;
  std::string path;
  std::uint32_t error_number = 0;
};

struct module_map {
  std::vector<module> modules;  // in address order
  std::vector<unread_mapping> unread;
  // Set when the memory map itself could not be read (the errno; 0 when there was none); the
  // lists are empty then.
  std::optional<std::uint32_t> error_number;
  bool ok() const { return !error_number.has_value(); }

  // The module whose range holds `address`, or nullptr.
  const module* find_containing(std::uint64_t address) const;
  // The modules that `name` names, compared as Windows compares file names (letters without
  // regard to case: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic): those whose whole name
  // matches, or, when none does, those whose name without its last extension matches
  // ("KERNEL32" and "kernel32.DLL" both name kernel32.dll). More than one means the name is
  // ambiguous; in address order.
  std::vector<const module*> find(std::string_view name) const;
  // The pointer size of the process's executable (the first module whose name ends in ".exe"),
  // else of the first module, else 8.
  unsigned default_pointer_size() const;
};

// Reads the memory map of process `pid` under `proc_root` and the header of each image in it
// through `h`. A memory map that cannot be read is an answer (error_number), as a ListRegions
// failure is; only a failed conversation is an error.
result<module_map> read_module_map(helper& h, std::uint32_t pid,
                                   std::string_view proc_root = "/proc");

// The same from a memory map's text and a reader of the process's memory; what
// read_module_map does once the text is read.
result<module_map> build_module_map(std::string_view maps_text, const memory_reader& read);

// Whether `a` and `b` are the same name to Windows: equal but for the case of letters (see
// module_map::find).
bool module_names_equal(std::string_view a, std::string_view b);

// "soulframe.x64.exe+0x16a" for an address inside a module, nullopt outside every module. The
// text is an address expression that reads back: a name that would not read as a name bare
// ("Old Plugin.DLL", "my-game.exe", "cafe") is in double quotes; an empty one, or one that holds
// a '"', cannot be written, and gives nullopt. Where several modules share the name (the 64-bit
// and the 32-bit ntdll.dll of a WoW64 process) the text names the module but resolves as
// ambiguous.
std::optional<std::string> name_address(const module_map& map, std::uint64_t address);

}  // namespace kx::client
