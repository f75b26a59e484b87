// FindProcesses, GetWinePrefix and FindLogFile against real processes that the test starts under
// the game's executable name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace kx::tests {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

const std::string GAME_TARGET = KX_GAME_TARGET_PATH;
constexpr std::size_t MAX_GAME_PROCESSES = 16;

bool contains(const std::vector<std::uint32_t>& pids, std::uint32_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

bytes pid_request(std::uint8_t opcode, std::uint32_t pid) {
  return {opcode, static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
          static_cast<std::uint8_t>(pid >> 16), static_cast<std::uint8_t>(pid >> 24)};
}

void append_text(bytes& out, const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  out.insert(out.end(), {1, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                         static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
  out.insert(out.end(), text.begin(), text.end());
}

std::uint32_t load_u32(const bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A copy of kx_game_target named like the game's executable, a log file and a directory whose
// name also ends like one, and the game itself: held open are the directory (lower descriptor,
// to be skipped) and then the log file; its arguments carry a Windows-style path and its
// environment a blank WINEPREFIX before the real one.
class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() {
    fs::copy_file(GAME_TARGET, exe);
    fs::permissions(exe, fs::perms::owner_all);
    fs::create_directories(dir.path() / "logs" / "oldEE.log");
    std::ofstream(log).put('\n');
    game = std::make_unique<target_process>(
        exe.string(),
        std::vector<std::string>{exe.string(), hold(dir.path() / "logs" / "oldEE.log"), hold(log),
                                 "Z:\\Games\\Soulframe\\SOULFRAME.X64.EXE", "-windowed"},
        std::vector<std::string>{"HOME=/nonexistent", "WINEPREFIX=", "WINEPREFIX= /home/u/pfx\t",
                                 "WINEPREFIX=/other"});
  }

  static std::string hold(const fs::path& path) {
    std::string argument = "--hold=";
    return argument.append(path.string());
  }

  temp_dir dir{"kx-discovery"};
  fs::path exe = dir.path() / "soulframe.x64.exe";
  fs::path log = dir.path() / "logs" / "EE.log";
  std::unique_ptr<target_process> game;
  client::helper helper = start_helper(with_stderr());
};

TEST_F(DiscoveryTest, FindProcessesListsGameProcessesOnly) {
  // Passes by comm alone: the executable's name, but nothing of it in the command line.
  const target_process by_comm(exe.string(), {"launcher"}, {});
  // Passes by the command line alone: comm is "kx_game_target".
  const target_process by_cmdline(GAME_TARGET, {GAME_TARGET, "C:\\GAMES\\SOULFRAME.EXE"}, {});
  // Near misses of every name.
  const target_process other(GAME_TARGET, {GAME_TARGET, "soulframe", "soulframe.x64", "x64.exe"},
                             {});

  const auto scan = helper.find_processes();
  ASSERT_TRUE(scan.has_value()) << client::describe(scan.error());
  EXPECT_FALSE(contains(scan->pids, other.wire_pid()));
  EXPECT_GE(scan->scanned_count, 5U);  // at least the four targets and this test
  // Game processes of other programs on this machine can fill the list before ours.
  if (scan->pids.size() < MAX_GAME_PROCESSES) {
    EXPECT_TRUE(contains(scan->pids, game->wire_pid()));
    EXPECT_TRUE(contains(scan->pids, by_comm.wire_pid()));
    EXPECT_TRUE(contains(scan->pids, by_cmdline.wire_pid()));
  }
  expect_nothing_more(helper);
}

// A child of this test that points its command line at 32 MiB of its own memory, as any process
// may without privilege (prctl PR_SET_MM_MAP), the game's name at 20 MiB in; ends with the object.
class forged_command_line {
 public:
  forged_command_line() {
    int ready[2];
    if (::pipe(ready) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const char ok = forge() ? 'y' : 'n';
      static_cast<void>(::write(ready[1], &ok, 1));
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 'n';
    forged_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
  }
  forged_command_line(const forged_command_line&) = delete;
  forged_command_line& operator=(const forged_command_line&) = delete;
  ~forged_command_line() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool forged() const { return forged_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  // In the child: the new command line, the rest of the memory map's description as it is.
  static bool forge() {
    constexpr std::size_t SIZE = std::size_t{32} << 20;
    void* memory =
        ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      return false;
    }
    auto* text = static_cast<char*>(memory);
    std::memcpy(text + (std::size_t{20} << 20), "soulframe.x64.exe", 17);
    std::ifstream stat_file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<unsigned long long> field(3);  // fields 1 and 2 are the pid and the name
    std::string word;
    while (fields >> word) {
      field.push_back(std::strtoull(word.c_str(), nullptr, 10));
    }
    if (field.size() < 52) {
      return false;
    }
    prctl_mm_map map{};
    map.start_code = field[26];
    map.end_code = field[27];
    map.start_stack = field[28];
    map.start_data = field[45];
    map.end_data = field[46];
    map.start_brk = field[47];
    map.brk = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    map.arg_start = reinterpret_cast<std::uintptr_t>(text);
    map.arg_end = map.arg_start + SIZE;
    map.env_start = field[50];
    map.env_end = field[51];
    map.exe_fd = static_cast<__u32>(-1);  // the executable stays as it is
    return ::prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0) == 0;
  }

  pid_t pid_ = -1;
  bool forged_ = false;
};

TEST_F(DiscoveryTest, ACommandLineForgedLongerThanExecAllowsIsReadOnlyToItsLimit) {
  // Read whole, such a command line, made as long as its owner likes, holds up every scan; past
  // what exec can give, nothing is read.
  const forged_command_line forged;
  if (!forged.forged()) {
    GTEST_SKIP() << "prctl(PR_SET_MM_MAP) is refused here";
  }
  std::ifstream cmdline("/proc/" + std::to_string(forged.pid()) + "/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(cmdline)),
                         std::istreambuf_iterator<char>());
  ASSERT_EQ(text.size(), std::size_t{32} << 20);  // the kernel shows the forged one
  const auto scan = helper.find_processes();
  ASSERT_TRUE(scan.has_value()) << client::describe(scan.error());
  EXPECT_FALSE(contains(scan->pids, forged.pid()));
  expect_nothing_more(helper);
}

TEST_F(DiscoveryTest, AtMostSixteenPidsInListingOrder) {
  std::vector<std::unique_ptr<target_process>> games;
  for (int i = 0; i < 20; ++i) {
    games.push_back(std::make_unique<target_process>(
        exe.string(), std::vector<std::string>{exe.string()}, std::vector<std::string>{}));
  }
  ASSERT_TRUE(helper.send_raw(bytes{1}).has_value());
  bytes reply(5 + 4 * MAX_GAME_PROCESSES);  // 69 bytes
  ASSERT_TRUE(helper.read_raw(reply).has_value());
  ASSERT_EQ(reply[4], MAX_GAME_PROCESSES);
  EXPECT_GE(load_u32(reply, 0), MAX_GAME_PROCESSES);
  std::vector<std::uint32_t> pids;
  for (std::size_t i = 0; i < MAX_GAME_PROCESSES; ++i) {
    pids.push_back(load_u32(reply, 5 + 4 * i));
  }
  // Linux lists processes by ascending pid, and the scan stops at the 16th: every game of ours
  // listed before that one is in the reply.
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  for (const auto& g : games) {
    if (g->wire_pid() <= pids.back()) {
      EXPECT_TRUE(contains(pids, g->wire_pid())) << g->wire_pid();
    }
  }
  // The reply ended after the 16th pid: the next reply's first byte is its own.
  ASSERT_TRUE(helper.send_raw(pid_request(3, MISSING_PID)).has_value());
  std::uint8_t absent[1] = {0xAA};
  ASSERT_TRUE(helper.read_raw(absent).has_value());
  EXPECT_EQ(absent[0], 0);
  expect_nothing_more(helper);
}

TEST_F(DiscoveryTest, WinePrefixAndLogFileOfTheGame) {
  const auto prefix = helper.get_wine_prefix(game->wire_pid());
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(*prefix, std::optional<std::string>("/home/u/pfx"));
  const auto log_file = helper.find_log_file(game->wire_pid());
  ASSERT_TRUE(log_file.has_value());
  EXPECT_EQ(*log_file, std::optional<std::string>(log.string()));
  // This test process has neither.
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  const auto own_log = helper.find_log_file(own_pid);
  ASSERT_TRUE(own_log.has_value());
  EXPECT_EQ(*own_log, std::nullopt);
  expect_nothing_more(helper);
}

TEST_F(DiscoveryTest, MissingPidGivesAbsentAndTheNextRequestIsServed) {
  for (const std::uint32_t pid : {MISSING_PID, std::uint32_t{0}}) {
    SCOPED_TRACE(pid);
    const auto prefix = helper.get_wine_prefix(pid);
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(*prefix, std::nullopt);
    const auto log_file = helper.find_log_file(pid);
    ASSERT_TRUE(log_file.has_value());
    EXPECT_EQ(*log_file, std::nullopt);
  }
  const auto prefix = helper.get_wine_prefix(game->wire_pid());
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(*prefix, std::optional<std::string>("/home/u/pfx"));
  expect_nothing_more(helper);
}

TEST_F(DiscoveryTest, RequestsInOneWriteAreAnsweredInOrder) {
  bytes requests = pid_request(3, game->wire_pid());
  const bytes missing = pid_request(3, MISSING_PID);
  const bytes log_request = pid_request(4, game->wire_pid());
  requests.insert(requests.end(), missing.begin(), missing.end());
  requests.insert(requests.end(), log_request.begin(), log_request.end());
  ASSERT_TRUE(helper.send_raw(requests).has_value());

  bytes expected;
  append_text(expected, "/home/u/pfx");
  expected.push_back(0);
  append_text(expected, log.string());
  bytes replies(expected.size());
  ASSERT_TRUE(helper.read_raw(replies).has_value());
  EXPECT_EQ(replies, expected);
  expect_nothing_more(helper);
}

}  // namespace
}  // namespace kx::tests
