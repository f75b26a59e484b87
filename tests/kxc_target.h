#pragma once

// kxc_target, a process dressed as the game, for the end-to-end tests of kxc and of the client
// library: regions of a known pattern, bytes planted in them, a Wine prefix and an open log.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/kx_client.h"
#include "tests/test_support.h"

namespace kx::tests {

namespace fs = std::filesystem;

inline const std::string HELPER = KX_HELPER_PATH;
inline const std::string TARGET = KX_KXC_TARGET_PATH;

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- a target process -------------------------------------------------------------------------

struct region {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

inline std::uint8_t pattern_byte(std::size_t region_index, std::size_t i) {
  return static_cast<std::uint8_t>((region_index * 31 + i) % 251);
}

inline std::string hex(std::uint64_t value) {
  std::ostringstream s;
  s << std::hex << value;
  return s.str();
}

// Bytes written over the pattern of a region: `bytes` at `offset` in region `region`.
struct planted {
  std::size_t region = 0;
  std::size_t offset = 0;
  std::string bytes;
};

struct target_options {
  bool game_name = true;    // run as .../soulframe.x64.exe
  bool with_log = true;     // hold .../EE.log open
  bool with_prefix = true;  // WINEPREFIX in the environment
  std::size_t regions = 0;
  std::size_t region_size = 1 << 20;
  std::vector<planted> plants;
  std::vector<std::size_t> extra_regions;  // untouched regions of these sizes
  bool zombie = false;
  bool undumpable = false;
  std::vector<std::string> argv0_and_extra;  // replaces argument 0 and adds arguments
  std::vector<std::string> wrapper;          // such as setpriv with its options
};

// kxc_target run as the game would be, in a temporary directory of its own; ended and cleaned up
// on destruction.
class kxc_target {
 public:
  // 0755: a target of another user must reach its program.
  explicit kxc_target(const target_options& options) : dir_("kxc-test", 0755) {
    prefix_ = (dir_.path() / "prefix with space").string();
    log_ = (dir_.path() / "EE.log").string();
    const fs::path program =
        dir_.path() / (options.game_name ? "soulframe.x64.exe" : "plain_target");
    fs::create_symlink(TARGET, program);

    kx::client::child_options child;
    child.argv = options.wrapper;
    child.argv.push_back(program.string());
    if (options.with_log) {
      child.argv.insert(child.argv.end(), {"--log", log_});
    }
    if (options.regions > 0) {
      child.argv.insert(child.argv.end(), {"--regions", std::to_string(options.regions),
                                           "--region-size", std::to_string(options.region_size)});
    }
    for (const planted& p : options.plants) {
      std::string hex_bytes;
      for (const char c : p.bytes) {
        constexpr char DIGITS[] = "0123456789abcdef";
        hex_bytes.push_back(DIGITS[static_cast<std::uint8_t>(c) >> 4]);
        hex_bytes.push_back(DIGITS[static_cast<std::uint8_t>(c) & 0xF]);
      }
      child.argv.insert(child.argv.end(),
                        {"--plant", std::to_string(p.region), std::to_string(p.offset), hex_bytes});
    }
    for (const std::size_t size : options.extra_regions) {
      child.argv.insert(child.argv.end(), {"--extra-region", std::to_string(size)});
    }
    if (options.zombie) {
      child.argv.emplace_back("--zombie");
    }
    if (options.undumpable) {
      child.argv.emplace_back("--undumpable");
    }
    if (!options.argv0_and_extra.empty()) {
      child.argv.insert(child.argv.end(), options.argv0_and_extra.begin() + 1,
                        options.argv0_and_extra.end());
      // Without a wrapper the program runs under another argument 0; with one, the wrapper is
      // looked up in PATH and passes its arguments on as they are.
      if (options.wrapper.empty()) {
        child.program = program.string();
      }
      child.argv[options.wrapper.size()] = options.argv0_and_extra.front();
    }
    child.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (options.with_prefix) {
      child.environment->push_back("WINEPREFIX=" + prefix_);
    }
    process_ = std::make_unique<target_process>(std::move(child));
    read_announcements();
  }

  kxc_target(const kxc_target&) = delete;
  kxc_target& operator=(const kxc_target&) = delete;

  bool ready() const { return process_->ready(); }
  std::string pid() const { return std::to_string(process_->pid()); }
  const fs::path& dir() const { return dir_.path(); }
  const std::string& prefix() const { return prefix_; }
  const std::string& log() const { return log_; }
  std::uint64_t marker() const { return marker_; }
  std::size_t marker_length() const { return marker_length_; }
  const std::vector<region>& regions() const { return regions_; }
  const std::vector<region>& extras() const { return extras_; }
  std::string zombie() const { return std::to_string(zombie_); }

 private:
  void read_announcements() {
    for (const std::string& line : process_->lines()) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      if (word == "marker") {
        words >> std::hex >> marker_ >> std::dec >> marker_length_;
      } else if (word == "region" || word == "extra") {
        region r;
        words >> std::hex >> r.start >> std::dec >> r.size;
        (word == "region" ? regions_ : extras_).push_back(r);
      } else if (word == "zombie") {
        words >> zombie_;
      }
    }
    ASSERT_TRUE(process_->ready()) << "the target did not start";
  }

  temp_dir dir_;  // before process_, so that the process ends before its directory goes
  std::string prefix_;
  std::string log_;
  std::unique_ptr<target_process> process_;
  std::uint64_t marker_ = 0;
  std::size_t marker_length_ = 0;
  std::vector<region> regions_;
  std::vector<region> extras_;
  pid_t zombie_ = -1;
};

}  // namespace kx::tests
