// A stand-in for flatpak-spawn --host and the host side that serves it, for the tests of starting
// the helper through a launcher. It behaves as the real pair does where a host can tell:
//
//   kx_stand_in_launcher --serve SOCKET [--refuse=TEXT] [--same-namespace]
//       The host side. Listens on the Unix socket SOCKET, in a pid namespace of its own with its
//       own /proc where unshare allows (as root, or through a user namespace) unless told to stay
//       in this one, and
//       prints "ready namespace=separate|shared" once it listens. For each request it starts
//       the command in a new session (setsid: no controlling terminal, its own process group),
//       with the requester's descriptors as its standard ones, this side's environment and the
//       requester's directory, looked up in PATH, and reports its exit. With --refuse it refuses
//       every request, as the portal does for a sandbox without --talk-name. Ends, killing what
//       it started, when its standard input closes.
//
//   kx_stand_in_launcher [--host] [--watch-bus] [--env=VAR=VALUE]... [--clear-env]
//                        [--forward-fd=FD]... [--directory=DIR] COMMAND [ARGUMENT]...
//       The launcher, found by the host application in PATH or by its path. Connects to the
//       socket named by KX_STAND_IN_BUS (the session bus address of the real one), hands over
//       its standard descriptors and the forwarded ones, and waits for the command to exit,
//       forwarding SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1 and SIGUSR2 to it. With
//       --watch-bus the command gets SIGINT (to its process group) when the launcher goes away.
//
// Exit statuses and messages are the real launcher's: the command's exit status, or 128 + the
// signal that ended it; 1 with "Can't find bus: ..." when there is no socket to talk to, with
// "Portal call failed: ..." when the host side refused or could not execute the command
// ("Failed to start command: Failed to execute child process “COMMAND” (REASON)"), and after an
// option it does not know.

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/eintr.h"
#include "base/unique_fd.h"

extern char** environ;

namespace {

using kx::base::retry_on_eintr;
using kx::base::unique_fd;

constexpr const char* BUS_VARIABLE = "KX_STAND_IN_BUS";
constexpr std::uint32_t WATCH_BUS = 1;
constexpr std::uint32_t CLEAR_ENV = 2;
constexpr std::size_t MAX_FDS = 16;

// What the launcher asks of the host side.
struct spawn_request {
  std::uint32_t flags = 0;
  std::string directory;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<int> fd_numbers;  // the numbers the command gets the passed descriptors under
};

// The host side's messages: the command started (its pid), refused or failed (a text), ended (its
// raw wait status).
enum class reply : char { started = 'P', failed = 'E', exited = 'X' };
// The launcher's message beside the request: a signal for the command (u32, then u8: to its
// process group).
constexpr char SIGNAL_MESSAGE = 'S';

// Fields are u32 little-endian lengths and counts before their bytes.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
}
void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

class reader {
 public:
  explicit reader(std::string_view bytes) : rest_(bytes) {}
  std::optional<std::uint32_t> u32() {
    if (rest_.size() < 4) {
      return std::nullopt;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      v |=
          static_cast<std::uint32_t>(static_cast<unsigned char>(rest_[static_cast<std::size_t>(i)]))
          << (8 * i);
    }
    rest_.remove_prefix(4);
    return v;
  }
  std::optional<std::string> text() {
    const auto n = u32();
    if (!n || rest_.size() < *n) {
      return std::nullopt;
    }
    std::string t(rest_.substr(0, *n));
    rest_.remove_prefix(*n);
    return t;
  }
  std::optional<std::vector<std::string>> texts() {
    const auto n = u32();
    if (!n) {
      return std::nullopt;
    }
    std::vector<std::string> all;
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto t = text();
      if (!t) {
        return std::nullopt;
      }
      all.push_back(*std::move(t));
    }
    return all;
  }

 private:
  std::string_view rest_;
};

std::string encode(const spawn_request& r) {
  std::string out;
  put_u32(out, r.flags);
  put_text(out, r.directory);
  put_u32(out, static_cast<std::uint32_t>(r.argv.size()));
  for (const auto& a : r.argv) {
    put_text(out, a);
  }
  put_u32(out, static_cast<std::uint32_t>(r.env.size()));
  for (const auto& e : r.env) {
    put_text(out, e);
  }
  put_u32(out, static_cast<std::uint32_t>(r.fd_numbers.size()));
  for (int fd : r.fd_numbers) {
    put_u32(out, static_cast<std::uint32_t>(fd));
  }
  return out;
}

std::optional<spawn_request> decode(std::string_view bytes) {
  reader in(bytes);
  spawn_request r;
  const auto flags = in.u32();
  auto directory = in.text();
  auto argv = in.texts();
  auto env = in.texts();
  const auto fds = in.u32();
  if (!flags || !directory || !argv || argv->empty() || !env || !fds || *fds > MAX_FDS) {
    return std::nullopt;
  }
  r.flags = *flags;
  r.directory = *std::move(directory);
  r.argv = *std::move(argv);
  r.env = *std::move(env);
  for (std::uint32_t i = 0; i < *fds; ++i) {
    const auto fd = in.u32();
    if (!fd) {
      return std::nullopt;
    }
    r.fd_numbers.push_back(static_cast<int>(*fd));
  }
  return r;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, into, size); });
    if (n <= 0) {
      return false;
    }
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void say(const std::string& line) { static_cast<void>(write_all(STDERR_FILENO, line + "\n")); }

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// --- The launcher -------------------------------------------------------------------------------

// Sends the request with the descriptors, as one message.
bool send_request(int socket, const spawn_request& request, const std::vector<int>& fds) {
  const std::string bytes = encode(request);
  std::string framed;
  put_u32(framed, static_cast<std::uint32_t>(bytes.size()));
  framed += bytes;
  iovec data{framed.data(), framed.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  return retry_on_eintr([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); }) ==
         static_cast<ssize_t>(framed.size());
}

int usage_error(const std::string& text) {
  say(std::string("kx_stand_in_launcher: ") + text);
  say("Try \"kx_stand_in_launcher --help\" for more information.");
  return 1;
}

// The command's end as the launcher reports it: its exit status, or 128 + the signal.
int exit_code_of(int raw) {
  if (WIFEXITED(raw)) {
    return WEXITSTATUS(raw);
  }
  return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 70;
}

int run_launcher(int argc, char** argv) {
  spawn_request request;
  std::vector<int> fds = {0, 1, 2};
  request.fd_numbers = {0, 1, 2};
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string_view option = argv[i];
    if (option == "--host") {
      continue;  // the only place it starts commands
    }
    if (option == "--watch-bus") {
      request.flags |= WATCH_BUS;
    } else if (option == "--clear-env") {
      request.flags |= CLEAR_ENV;
    } else if (option.starts_with("--env=") && option.find('=', 6) != std::string_view::npos) {
      request.env.emplace_back(option.substr(6));
    } else if (option.starts_with("--directory=")) {
      request.directory = option.substr(12);
    } else if (option.starts_with("--forward-fd=")) {
      const int fd = std::atoi(argv[i] + 13);
      if (fd <= 0) {
        say("Invalid fd '" + std::string(option.substr(13)) + "'");
        return 1;
      }
      if (fd > 2 && fds.size() < MAX_FDS) {
        fds.push_back(fd);
        request.fd_numbers.push_back(fd);
      }
    } else {
      return usage_error("Unknown option " + std::string(option));
    }
  }
  if (i == argc) {
    return usage_error("No command specified");
  }
  request.argv.assign(argv + i, argv + argc);
  if (request.directory.empty()) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      request.directory = cwd;
    }
  }

  const char* bus = std::getenv(BUS_VARIABLE);
  if (bus == nullptr || *bus == '\0') {
    say(std::string("Can't find bus: ") + BUS_VARIABLE + " is not set");
    return 1;
  }
  const unique_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = socket_address(bus);
  if (!socket.is_open() ||
      retry_on_eintr([&] {
        return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }) != 0) {
    say(std::string("Can't find bus: Could not connect: ") + std::strerror(errno));
    return 1;
  }

  // Signals to forward arrive through a descriptor, beside the host side's messages.
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) {
    sigaddset(&forwarded, sig);
  }
  ::sigprocmask(SIG_BLOCK, &forwarded, nullptr);
  const unique_fd signals(::signalfd(-1, &forwarded, SFD_CLOEXEC));

  if (!send_request(socket.get(), request, fds)) {
    say(std::string("Portal call failed: ") + std::strerror(errno));
    return 1;
  }
  for (;;) {
    pollfd ready[2] = {{socket.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (retry_on_eintr([&] { return ::poll(ready, 2, -1); }) < 0) {
      return 1;
    }
    if ((ready[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signals.get(), &info, sizeof info) == sizeof info) {
        std::string message(1, SIGNAL_MESSAGE);
        put_u32(message, info.ssi_signo);
        message += static_cast<char>(info.ssi_signo == SIGINT ? 1 : 0);
        static_cast<void>(write_all(socket.get(), message));
      }
    }
    if (ready[0].revents == 0) {
      continue;
    }
    char kind = 0;
    if (!read_exact(socket.get(), &kind, 1)) {
      return 1;  // the host side went away
    }
    std::string head(4, '\0');
    if (!read_exact(socket.get(), head.data(), head.size())) {
      return 1;
    }
    const std::uint32_t value = *reader(head).u32();
    switch (static_cast<reply>(kind)) {
      case reply::started:
        break;
      case reply::failed: {
        std::string text(value, '\0');
        if (!read_exact(socket.get(), text.data(), text.size())) {
          return 1;
        }
        say("Portal call failed: " + text);
        return 1;
      }
      case reply::exited:
        return exit_code_of(static_cast<int>(value));
      default:
        return 1;
    }
  }
}

// --- The host side --------------------------------------------------------------------------

// Receives one framed request and its descriptors.
std::optional<spawn_request> receive_request(int socket, std::vector<unique_fd>& fds) {
  char first[4];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)] = {};
  iovec data{first, sizeof first};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = retry_on_eintr([&] { return ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC); });
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t k = 0; k < count; ++k) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(h) + k * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
  }
  if (n < 4 || (n < static_cast<ssize_t>(sizeof first) &&
                !read_exact(socket, first + n, sizeof first - static_cast<std::size_t>(n)))) {
    return std::nullopt;
  }
  const std::uint32_t size = *reader(std::string_view(first, sizeof first)).u32();
  if (size > (1u << 20)) {
    return std::nullopt;
  }
  std::string bytes(size, '\0');
  if (!read_exact(socket, bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  auto request = decode(bytes);
  if (!request || request->fd_numbers.size() != fds.size()) {
    return std::nullopt;
  }
  return request;
}

// In the child, between fork and exec: puts each passed descriptor under its number, lets every
// other one close at exec, starts a new session and executes the command. Returns the errno of
// what failed.
int exec_command(const spawn_request& request, const std::vector<unique_fd>& fds, char* const* argv,
                 char* const* envp) {
  // Out of the way first, so that placing one cannot close another.
  std::vector<int> moved;
  for (const unique_fd& fd : fds) {
    const int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 1000);
    if (high < 0) {
      return errno;
    }
    moved.push_back(high);
  }
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    return errno;
  }
  for (std::size_t k = 0; k < moved.size(); ++k) {
    if (::dup2(moved[k], request.fd_numbers[k]) < 0) {
      return errno;
    }
  }
  ::setsid();
  if (!request.directory.empty() && ::chdir(request.directory.c_str()) != 0) {
    return errno;
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execvpe(argv[0], argv, envp);
  return errno;
}

struct started_command {
  pid_t pid = -1;
  unique_fd pidfd;
  unique_fd connection;  // closed once the launcher has gone
  bool watch_bus = false;
};

// Starts what `request` asks for; the pid, or the text of the failure.
std::optional<pid_t> start_command(const spawn_request& request, const std::vector<unique_fd>& fds,
                                   std::string& failure) {
  std::vector<std::string> env;
  if ((request.flags & CLEAR_ENV) == 0) {
    for (char** e = environ; *e != nullptr; ++e) {
      env.emplace_back(*e);
    }
  }
  for (const std::string& assignment : request.env) {
    const std::string key = assignment.substr(0, assignment.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
    env.push_back(assignment);
  }
  std::vector<char*> argv;
  for (const std::string& a : request.argv) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    failure = std::string("Failed to start command: ") + std::strerror(errno);
    return std::nullopt;
  }
  const unique_fd report_read(report[0]);
  unique_fd report_write(report[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // Above the descriptors that exec_command places; it closes at exec.
    const int report_fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, 1000 + static_cast<int>(MAX_FDS));
    const int error = exec_command(request, fds, argv.data(), envp.data());
    static_cast<void>(::write(report_fd, &error, sizeof error));
    ::_exit(127);
  }
  report_write.reset();
  if (pid < 0) {
    failure = std::string("Failed to start command: ") + std::strerror(errno);
    return std::nullopt;
  }
  int error = 0;
  if (read_exact(report_read.get(), reinterpret_cast<char*>(&error), sizeof error)) {
    ::waitpid(pid, nullptr, 0);
    failure = "Failed to start command: Failed to execute child process \xe2\x80\x9c" +
              request.argv.front() + "\xe2\x80\x9d (" + std::strerror(error) + ")";
    return std::nullopt;
  }
  return pid;
}

void send_reply(int connection, reply kind, std::uint32_t value, std::string_view text = {}) {
  std::string message(1, static_cast<char>(kind));
  put_u32(message, value);
  message += text;
  static_cast<void>(write_all(connection, message));
}

// Serves on `path` until standard input closes; says "ready namespace=NAME" once it listens.
int serve(const std::string& path, const std::optional<std::string>& refusal,
          const char* namespace_name) {
  const unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = socket_address(path);
  ::unlink(path.c_str());
  if (!listener.is_open() ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    say("kx_stand_in_launcher: cannot listen on " + path + ": " + std::strerror(errno));
    return 1;
  }
  std::printf("ready namespace=%s\n", namespace_name);
  std::fflush(stdout);
  ::signal(SIGPIPE, SIG_IGN);
  std::map<pid_t, started_command> commands;
  for (;;) {
    std::vector<pollfd> watched = {{STDIN_FILENO, POLLIN, 0}, {listener.get(), POLLIN, 0}};
    std::vector<pid_t> owners = {0, 0};
    for (auto& [pid, command] : commands) {
      watched.push_back({command.pidfd.get(), POLLIN, 0});
      owners.push_back(pid);
      if (command.connection.is_open()) {
        watched.push_back({command.connection.get(), POLLIN, 0});
        owners.push_back(-pid);
      }
    }
    if (retry_on_eintr([&] { return ::poll(watched.data(), watched.size(), -1); }) < 0) {
      return 1;
    }
    if (watched[0].revents != 0) {
      char c;
      if (retry_on_eintr([&] { return ::read(STDIN_FILENO, &c, 1); }) <= 0) {
        for (auto& [pid, command] : commands) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
        ::unlink(path.c_str());
        return 0;
      }
    }
    for (std::size_t k = 2; k < watched.size(); ++k) {
      if (watched[k].revents == 0) {
        continue;
      }
      const pid_t pid = owners[k] > 0 ? owners[k] : -owners[k];
      const auto found = commands.find(pid);
      if (found == commands.end()) {
        continue;
      }
      started_command& command = found->second;
      if (owners[k] > 0) {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
          if (command.connection.is_open()) {
            send_reply(command.connection.get(), reply::exited, static_cast<std::uint32_t>(raw));
          }
          commands.erase(found);
        }
        continue;
      }
      char kind = 0;
      char rest[5];
      if (retry_on_eintr([&] { return ::read(command.connection.get(), &kind, 1); }) <= 0) {
        // The launcher went away: with --watch-bus its command goes too.
        command.connection.reset();
        if (command.watch_bus) {
          ::killpg(pid, SIGINT);
        }
      } else if (kind == SIGNAL_MESSAGE && read_exact(command.connection.get(), rest, 5)) {
        const auto sig = static_cast<int>(*reader(std::string_view(rest, 4)).u32());
        if (rest[4] != 0) {
          ::killpg(pid, sig);
        } else {
          ::kill(pid, sig);
        }
      }
    }
    if (watched[1].revents != 0) {
      unique_fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.is_open()) {
        continue;
      }
      std::vector<unique_fd> fds;
      const auto request = receive_request(connection.get(), fds);
      if (!request) {
        constexpr std::string_view INVALID = "Invalid arguments";
        send_reply(connection.get(), reply::failed, static_cast<std::uint32_t>(INVALID.size()),
                   INVALID);
        continue;
      }
      if (refusal) {
        send_reply(connection.get(), reply::failed, static_cast<std::uint32_t>(refusal->size()),
                   *refusal);
        continue;
      }
      std::string failure;
      const auto pid = start_command(*request, fds, failure);
      if (!pid) {
        send_reply(connection.get(), reply::failed, static_cast<std::uint32_t>(failure.size()),
                   failure);
        continue;
      }
      started_command command;
      command.pid = *pid;
      command.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
      command.watch_bus = (request->flags & WATCH_BUS) != 0;
      send_reply(connection.get(), reply::started, static_cast<std::uint32_t>(*pid));
      command.connection = std::move(connection);
      commands.emplace(*pid, std::move(command));
    }
  }
}

bool write_file(const char* path, const std::string& text) {
  const unique_fd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd.is_open() && write_all(fd.get(), text);
}

// Moves this process into new pid and mount namespaces when the kernel allows, through a user
// namespace that maps this user to root when it must. The namespaces take effect for children.
bool unshare_pid_namespace() {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) {
    return true;
  }
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) {
    return false;
  }
  return write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

int run_host_side(int argc, char** argv) {
  std::string path;
  std::optional<std::string> refusal;
  bool same_namespace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--serve" && i + 1 < argc) {
      path = argv[++i];
    } else if (arg.starts_with("--refuse=")) {
      refusal = std::string(arg.substr(9));
    } else if (arg == "--same-namespace") {
      same_namespace = true;
    } else {
      return usage_error("Unknown option " + std::string(arg));
    }
  }
  if (same_namespace || !unshare_pid_namespace()) {
    return serve(path, refusal, "shared");
  }
  const pid_t server = ::fork();
  if (server < 0) {
    return 1;
  }
  if (server == 0) {
    // The first process of the new namespace, with a /proc that shows the namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      say(std::string("kx_stand_in_launcher: cannot mount /proc: ") + std::strerror(errno));
      ::_exit(1);
    }
    ::_exit(serve(path, refusal, "separate"));
  }
  int raw = 0;
  retry_on_eintr([&] { return ::waitpid(server, &raw, 0); });
  // Gone at once, without exit handlers: children of this process would be born into the pid
  // namespace, which ended with its first process, and the leak checker of a sanitizer build
  // starts one at exit.
  ::_exit(exit_code_of(raw));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--serve") {
    return run_host_side(argc, argv);
  }
  return run_launcher(argc, argv);
}
