#pragma once

// A temporary directory that stands in for /proc in tests.

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kx::procfs {

// Joins pieces with append; g++ 12 gives a false -Wrestrict on chains of string operator+.
inline std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) {
    out.append(piece);
  }
  return out;
}

// Names of a directory's entries in the order readdir yields them, without "." and "..": the
// order in which a scan of a fake tree sees them.
inline std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(d);
  return names;
}

class test_proc_tree {
 public:
  test_proc_tree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-proc-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  test_proc_tree(const test_proc_tree&) = delete;
  test_proc_tree& operator=(const test_proc_tree&) = delete;
  ~test_proc_tree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::string& root() const { return root_; }
  std::filesystem::path path(std::string_view relative) const {
    return std::filesystem::path(root_) / relative;
  }

  // Writes `content` byte for byte to root/relative, making the directories on the way.
  void write(std::string_view relative, std::string_view content) const {
    const auto file = path(relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  void make_directory(std::string_view relative) const {
    std::filesystem::create_directories(path(relative));
  }

  // root/relative becomes a symbolic link whose text is `target`, byte for byte.
  void link(std::string_view relative, std::string_view target) const {
    const auto file = path(relative);
    std::filesystem::create_directories(file.parent_path());
    ::symlink(std::string(target).c_str(), file.c_str());
  }

 private:
  std::string root_;
};

}  // namespace kx::procfs
