#include "client/launcher.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/eintr.h"
#include "base/unique_fd.h"

namespace kx::client {
namespace {

constexpr std::string_view HELPER_NAME = "kx_linux_compat";
// The longest quote of a launcher's standard error in a message.
constexpr std::size_t MAX_QUOTE = 480;

// An object of this library, whose address tells the loader which file holds the library.
constexpr char ANCHOR = 0;

std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string read_link(const char* path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path, target.data(), target.size());
    if (n < 0) {
      return {};
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The file that holds this code: the shared library, as the loader opened it (a relative name
// is taken from the current directory), or the program it is linked into, which the loader
// leaves unnamed and the kernel knows.
std::string this_module_path() {
  Dl_info info{};
  link_map* module = nullptr;
  if (::dladdr1(&ANCHOR, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) != 0 &&
      module != nullptr && module->l_name != nullptr && module->l_name[0] != '\0') {
    std::error_code ignored;
    return std::filesystem::absolute(module->l_name, ignored).string();
  }
  return read_link("/proc/self/exe");
}

// What a launcher wrote to standard error, as one line for a message.
std::string quote(std::string_view errors) {
  std::string line;
  for (char c : trim(errors)) {
    if (c == '\n') {
      line += " / ";
    } else if (c != '\r') {
      line += c;
    }
  }
  if (line.size() > MAX_QUOTE) {
    line.resize(MAX_QUOTE);
    line += "...";
  }
  return line.empty() ? line : ": " + line;
}

}  // namespace

std::vector<std::string> flatpak_launcher() { return {"flatpak-spawn", "--host", "--watch-bus"}; }

flatpak_sandbox parse_flatpak_info(std::string_view text) {
  flatpak_sandbox sandbox;
  std::string_view group;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (group == "Application" && key == "name") {
      sandbox.app_id = value;
    } else if (group == "Instance" && key == "app-path") {
      sandbox.app_path = value;
    }
  }
  return sandbox;
}

std::optional<flatpak_sandbox> detect_flatpak(const std::string& info_path) {
  const base::unique_fd fd(
      base::retry_on_eintr([&] { return ::open(info_path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.is_open()) {
    // The file marks the sandbox; one that is there but unreadable still does.
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    return flatpak_sandbox{};
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = base::retry_on_eintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return parse_flatpak_info(text);
}

std::string host_path(const flatpak_sandbox& sandbox, const std::string& path) {
  constexpr std::string_view APP = "/app";
  if (sandbox.app_path.empty() || !path.starts_with(APP) ||
      (path.size() > APP.size() && path[APP.size()] != '/')) {
    return path;
  }
  return sandbox.app_path + path.substr(APP.size());
}

helper_search find_helper_near(const std::string& module_path) {
  helper_search search;
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::path module(module_path);
  if (const fs::path resolved = fs::canonical(module, ignored); !resolved.empty()) {
    module = resolved;
  }
  const fs::path dir = module.parent_path();
  std::vector<fs::path> candidates;
#ifdef KX_LIBDIR_TO_BINDIR
  // Installed: from the library directory to the programs' (../../bin from lib/<triplet>).
  candidates.push_back(dir / KX_LIBDIR_TO_BINDIR / HELPER_NAME);
#endif
  // A build tree: client/ or any other folder of it, beside bin/kx_linux_compat/.
  candidates.push_back(dir / ".." / "bin" / HELPER_NAME / HELPER_NAME);
  // A program installed beside the helper, as kxc is.
  candidates.push_back(dir / HELPER_NAME);
#ifdef KX_INSTALL_BINDIR
  // The library was moved, or linked into a program elsewhere: where its build installs the
  // helper.
  candidates.push_back(fs::path(KX_INSTALL_BINDIR) / HELPER_NAME);
#endif
  for (const fs::path& candidate : candidates) {
    const std::string path = candidate.lexically_normal().string();
    if (std::find(search.tried.begin(), search.tried.end(), path) != search.tried.end()) {
      continue;
    }
    search.tried.push_back(path);
    if (is_regular_file(path)) {
      search.found = path;
      break;
    }
  }
  return search;
}

helper_search find_helper() { return find_helper_near(this_module_path()); }

result<launch_plan> plan_launch(const launch_choice& choice) {
  launch_plan plan;
  plan.sandbox = detect_flatpak(choice.flatpak_info);
  if (choice.helper_path) {
    plan.helper_path = *choice.helper_path;
  } else {
    helper_search search = find_helper();
    if (!search.found) {
      std::string places;
      for (const std::string& tried : search.tried) {
        places += (places.empty() ? "" : ", ") + tried;
      }
      return client_error{client_error::kind::helper_missing, ENOENT,
                          "no helper " + std::string(HELPER_NAME) +
                              " beside the client library; looked for " + places};
    }
    plan.helper_path = *std::move(search.found);
  }
  if (choice.launcher) {
    plan.launcher = *choice.launcher;
  } else if (plan.sandbox) {
    plan.launcher = flatpak_launcher();
  }
  // The launcher executes the helper on its side, which in a sandbox is the host.
  if (plan.sandbox && !plan.launcher.empty()) {
    plan.helper_path = host_path(*plan.sandbox, plan.helper_path);
  }
  return plan;
}

result<helper> start_helper(const launch_choice& choice, spawn_options options) {
  auto plan = plan_launch(choice);
  if (!plan) {
    return std::move(plan).error();
  }
  options.launcher = std::move(plan->launcher);
  return helper::start(plan->helper_path, options);
}

client_error launcher_exec_failure(const std::vector<std::string>& launcher, int number) {
  return {client_error::kind::launcher_missing, number,
          "cannot execute the launcher " + launcher.front() + ": " + std::strerror(number)};
}

client_error launcher_end_failure(const std::vector<std::string>& launcher,
                                  const std::string& helper_path, const exit_status& status,
                                  std::string_view errors) {
  const std::string& name = launcher.front();
  const std::string said = quote(errors);
  if (!status.exited) {
    return {client_error::kind::bad_hello, 0,
            "the launcher " + name + " was ended by signal " + std::to_string(status.signal) +
                " before the helper's Hello" + said};
  }
  const std::string code = " (exit status " + std::to_string(status.code) + ")";
  // flatpak-spawn exits with 1 whatever failed; its host side's words tell an exec that failed
  // there from a refusal. They are not translated, unlike the reason that follows them.
  const bool exec_failed_there = errors.find("Failed to start command") != std::string_view::npos;
  if (status.code == 127 || status.code == 126 || exec_failed_there) {
    const int number = status.code == 127 ? ENOENT : status.code == 126 ? EACCES : 0;
    return {client_error::kind::helper_missing, number,
            "the launcher " + name + " could not execute the helper " + helper_path +
                " on its side" + code + said};
  }
  // A launcher that refuses says why; a program on the other side that exits quietly is only
  // not the helper.
  if (status.code >= 1 && status.code <= 125 && !said.empty()) {
    return {client_error::kind::launcher_refused, 0,
            "the launcher " + name + " refused to start the helper " + helper_path + code + said};
  }
  if (status.code >= 128) {
    return {client_error::kind::bad_hello, 0,
            "the helper " + helper_path + ", started by " + name + ", was ended by signal " +
                std::to_string(status.code - 128) + " before its Hello" + said};
  }
  return {client_error::kind::bad_hello, 0,
          "the launcher " + name + " ended without the helper's Hello" + code + said};
}

}  // namespace kx::client
