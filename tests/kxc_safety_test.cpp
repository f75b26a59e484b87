// kxc and the client library when other processes are hostile or go away: dump directories that
// another user prepared, dumps that fail or are interrupted, reads and command lines of any
// length, a helper that exits while requests are written, and windows larger than the pipes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/kxc_support.h"

namespace kx::tests {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

target_options small_target(std::size_t regions = 2) {
  target_options options;
  options.game_name = false;
  options.with_log = false;
  options.regions = regions;
  options.region_size = 256 * 1024;
  return options;
}

// --- kxc dump: where it writes -----------------------------------------------------------------

TEST(KxcDumpSafety, OnlyADirectoryOfItsOwnOrAnEmptyOneOfTheUsersIsWrittenTo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the attack is on root's files, by another user";
  }
  const kxc_target target(small_target());
  ASSERT_TRUE(target.ready());
  // A file only root may write, and a directory every user may write to, as /tmp is.
  const temp_dir root_only("kxc-safety");
  const fs::path victim = root_only.path() / "precious";
  std::ofstream(victim) << "root's data\n";
  const temp_dir shared("kxc-safety");
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  constexpr uid_t OTHER = 65534;

  struct attempt {
    std::string name;
    std::string directory;  // in `shared`
    std::string says;       // empty: the dump is made there
  };
  // What uid 65534 prepared in the shared directory: a link named like the index, pointing at
  // root's file; an empty directory of its own; a link to a directory of root's; and a directory
  // of root's that anyone may write to.
  const fs::path planted = shared.path() / "planted";
  fs::create_directory(planted);
  ASSERT_EQ(::symlink(victim.c_str(), (planted / "index.tsv").c_str()), 0);
  ASSERT_EQ(::lchown((planted / "index.tsv").c_str(), OTHER, OTHER), 0);
  ASSERT_EQ(::chown(planted.c_str(), OTHER, OTHER), 0);
  const fs::path theirs = shared.path() / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), OTHER, OTHER), 0);
  ASSERT_EQ(::symlink(root_only.path().c_str(), (shared.path() / "link").c_str()), 0);
  ASSERT_EQ(::lchown((shared.path() / "link").c_str(), OTHER, OTHER), 0);
  const fs::path open_to_all = shared.path() / "open";
  fs::create_directory(open_to_all);
  ASSERT_EQ(::chmod(open_to_all.c_str(), 0777), 0);
  const attempt attempts[] = {
      {"a directory holding a planted link", "planted", "belongs to another user"},
      {"an empty directory of another user", "theirs", "belongs to another user"},
      {"a link to a directory", "link", "symbolic link"},
      {"a directory anyone may write to", "open", "other users may write to it (mode 0777)"},
      {"the shared directory itself", ".", "other users may write to it (mode 1777)"},
      {"a new directory", "new", ""},
  };
  for (const attempt& a : attempts) {
    SCOPED_TRACE(a.name);
    const fs::path where = shared.path() / a.directory;
    const run_result r = kxc({"dump", target.pid(), where.string()});
    if (a.says.empty()) {
      EXPECT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(fs::status(where).permissions(), fs::perms::owner_all);
      // A file per index line: the regions, and the index itself for the line of field names.
      EXPECT_EQ(entries_of(where).size(), count_lines(read_file(where / "index.tsv")));
    } else {
      EXPECT_EQ(r.status, 1) << describe(r);
      EXPECT_TRUE(is_one_line_error(r));
      EXPECT_TRUE(contains(r.err, a.says)) << r.err;
    }
  }
  EXPECT_EQ(read_file(victim), "root's data\n");
  EXPECT_EQ(entries_of(root_only.path()), std::vector<fs::path>{"precious"});
  EXPECT_EQ(entries_of(planted), std::vector<fs::path>{"index.tsv"});
  EXPECT_TRUE(entries_of(theirs).empty());
}

// --- kxc read -o: the file it writes ---------------------------------------------------------

TEST(KxcReadSafety, TheOutputIsNeverALinkNorAnotherUsersFileAndIsCutOnlyForNewBytes) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the attack is on root's files, by another user";
  }
  const kxc_target target(small_target(1));
  ASSERT_TRUE(target.ready());
  const region r = target.regions().at(0);
  const temp_dir root_only("kxc-safety");
  const fs::path victim = root_only.path() / "precious";
  std::ofstream(victim) << "root's data\n";
  const temp_dir shared("kxc-safety");
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  constexpr uid_t OTHER = 65534;
  // Planted by uid 65534 in the shared directory: a link to root's file, and a file of its own.
  const fs::path link = shared.path() / "block.bin";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), OTHER, OTHER), 0);
  const fs::path theirs = shared.path() / "theirs.bin";
  std::ofstream(theirs) << "their data\n";
  ASSERT_EQ(::chown(theirs.c_str(), OTHER, OTHER), 0);
  // One of root's own, and a read of it that brings no bytes.
  const fs::path mine = root_only.path() / "mine.bin";
  std::ofstream(mine) << "kept\n";

  struct attempt {
    const char* name;
    fs::path file;
    std::uint64_t address;
    std::string says;  // empty: written
  };
  const attempt attempts[] = {
      {"a planted link", link, r.start, "it is a symbolic link"},
      {"another user's file", theirs, r.start, "belongs to another user"},
      {"a read that brings nothing", mine, r.start - 4096, "EFAULT"},
      {"the user's own file", mine, r.start, ""},
  };
  for (const attempt& a : attempts) {
    SCOPED_TRACE(a.name);
    const run_result run = kxc({"read", target.pid(), hex(a.address), "64", "-o", a.file.string()});
    if (a.says.empty()) {
      EXPECT_EQ(run.status, 0) << describe(run);
      EXPECT_EQ(read_file(a.file).size(), 64U);
    } else {
      EXPECT_EQ(run.status, 1) << describe(run);
      EXPECT_TRUE(is_one_line_error(run));
      EXPECT_TRUE(contains(run.err, a.says)) << run.err;
    }
    if (a.file == mine && !a.says.empty()) {
      EXPECT_EQ(read_file(mine), "kept\n");
    }
  }
  EXPECT_EQ(read_file(victim), "root's data\n");
  EXPECT_EQ(read_file(theirs), "their data\n");
}

TEST(KxcDumpSafety, AnOlderDumpIsNeitherMixedWithNorOverwritten) {
  const kxc_target target(small_target());
  ASSERT_TRUE(target.ready());
  const temp_dir scratch("kxc-safety");
  const fs::path out = scratch.path() / "dump";
  ASSERT_EQ(kxc({"dump", target.pid(), out.string()}).status, 0);
  const std::vector<fs::path> first = entries_of(out);
  const std::string first_index = read_file(out / "index.tsv");
  std::ofstream(out / "index.tsv", std::ios::app) << "a note of the user's\n";

  const run_result again = kxc({"dump", target.pid(), out.string()});
  EXPECT_EQ(again.status, 1) << describe(again);
  EXPECT_TRUE(is_one_line_error(again));
  EXPECT_TRUE(contains(again.err, "is not empty")) << again.err;
  EXPECT_EQ(entries_of(out), first);
  EXPECT_EQ(read_file(out / "index.tsv"), first_index + "a note of the user's\n");

  // An empty directory of the user's own is fine.
  const fs::path empty = scratch.path() / "empty";
  fs::create_directory(empty);
  ASSERT_EQ(::chmod(empty.c_str(), 0755), 0);
  EXPECT_EQ(kxc({"dump", target.pid(), empty.string()}).status, 0);
  EXPECT_EQ(entries_of(empty), first);
}

TEST(KxcDumpSafety, AFailedDumpLeavesNothingBehind) {
  const temp_dir scratch("kxc-safety");
  // Process ids above the kernel's pid_max never exist: the listing fails before any byte.
  const fs::path made = scratch.path() / "made-by-kxc";
  const run_result missing = kxc({"dump", "4194305", made.string()});
  EXPECT_EQ(missing.status, 1) << describe(missing);
  EXPECT_FALSE(fs::exists(made));
  // A directory that was there stays, empty.
  const fs::path given = scratch.path() / "given";
  fs::create_directory(given);
  EXPECT_EQ(kxc({"dump", "4194305", given.string()}).status, 1);
  EXPECT_TRUE(fs::is_directory(given));
  EXPECT_TRUE(entries_of(given).empty());
  // A zombie has no memory: no region, so no dump, and a failure like the others.
  target_options with_zombie = small_target(1);
  with_zombie.zombie = true;
  const kxc_target target(with_zombie);
  ASSERT_TRUE(target.ready());
  const run_result zombie = kxc({"dump", target.zombie(), made.string()});
  EXPECT_EQ(zombie.status, 1) << describe(zombie);
  EXPECT_TRUE(contains(zombie.err, "nothing to dump")) << zombie.err;
  EXPECT_FALSE(fs::exists(made));
}

// Starts `kxc dump PID DIR` and returns it running.
client::child_process start_dump(const std::string& pid, const fs::path& dir) {
  client::child_options options;
  options.argv = {KXC, "dump", pid, dir.string()};
  options.in = client::stdio_setup::dev_null();
  options.err = client::stdio_setup::pipe();
  auto started = client::child_process::start(options);
  if (!started) {
    ADD_FAILURE() << client::describe(started.error());
    std::abort();
  }
  return *std::move(started);
}

// The children of `pid` (its helper, for kxc).
std::vector<pid_t> children_of(pid_t pid) {
  std::istringstream words(
      read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> children;
  pid_t child = 0;
  while (words >> child) {
    children.push_back(child);
  }
  return children;
}

TEST(KxcDumpSafety, ADumpStoppedPartWayLeavesAnIndexOfWhatWasWritten) {
  // 256 MiB: far more than can be dumped between the first bytes and the helper's stop below.
  target_options options = small_target(32);
  options.region_size = std::size_t{8} << 20;
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  // Ctrl-C or SIGTERM to kxc stops it at once; a helper killed leaves it nothing to dump with.
  struct stop_case {
    int sig;
    bool to_helper;
    int status;
    std::string says;
    std::string state;
  };
  const stop_case cases[] = {
      {SIGINT, false, 128 + SIGINT, "interrupted: the dump in ", "interrupted"},
      {SIGTERM, false, 128 + SIGTERM, "interrupted: the dump in ", "interrupted"},
      {SIGKILL, true, 3, "the dump in ", "helper gone"},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.state + " " + strsignal(c.sig));
    const temp_dir scratch("kxc-safety");
    const fs::path out = scratch.path() / "dump";
    client::child_process dump = start_dump(target.pid(), out);
    // Once the first file holds bytes the helper is stopped, so that the dump cannot finish
    // before the signal: only kxc can end the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < deadline) {
      for (const fs::path& name : entries_of(out)) {
        std::error_code ec;
        started = started || (name.extension() == ".bin" && fs::file_size(out / name, ec) > 0);
      }
      if (!started) {
        ::usleep(200);
      }
    }
    ASSERT_TRUE(started) << "the dump wrote nothing";
    const std::vector<pid_t> helpers = children_of(dump.pid());
    ASSERT_EQ(helpers.size(), 1U);
    ::kill(helpers[0], SIGSTOP);
    ::kill(c.to_helper ? helpers[0] : dump.pid(), c.sig);

    const auto before = std::chrono::steady_clock::now();
    const client::exit_status status = dump.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    // kxc ends its helper; should it not have, the stopped helper must not linger.
    const std::string helper_stat = read_file("/proc/" + std::to_string(helpers[0]) + "/stat");
    if (helper_stat.find(") T ") != std::string::npos) {
      ::kill(helpers[0], SIGKILL);
    }
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.code, c.status);
    std::string err;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(dump.errors().get(), chunk, sizeof chunk)) > 0) {
      err.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(contains(err, c.says + out.string() + " is incomplete")) << err;

    // One index line per listed region; every file holds what its line says, and the regions
    // not dumped whole say what stopped the dump.
    const std::string index = read_file(out / "index.tsv");
    ASSERT_GT(count_lines(index), target.regions().size()) << index;
    std::istringstream lines(index);
    std::string line;
    std::getline(lines, line);
    std::size_t unfinished = 0;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> field(6);
      for (std::string& f : field) {
        std::getline(fields, f, '\t');
      }
      const std::string& bytes_read = field[3];
      const std::string& file = field[4];
      std::error_code ec;
      const auto on_disk = fs::exists(out / file) ? fs::file_size(out / file, ec) : 0;
      EXPECT_EQ(std::to_string(on_disk), bytes_read) << line;
      if (field[5] == c.state) {
        ++unfinished;
      } else {
        EXPECT_EQ(field[5], "ok") << line;
      }
    }
    EXPECT_GT(unfinished, 0U) << index;
  }
}

// --- reads and command lines of any length ---------------------------------------------------

TEST(KxcBoundedMemory, AHugeReadMakesItsRequestsAsItGoes) {
  if (!command_works({"prlimit", "--as=536870912", "--", "true"})) {
    GTEST_SKIP() << "prlimit cannot limit the address space here";
  }
#if defined(KX_SANITIZE)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
  const kxc_target target(small_target(1));
  ASSERT_TRUE(target.ready());
  const region r = target.regions().at(0);
  // A million GiB is 250 million requests; all at once they would need 4 GB. Under a limit of
  // 512 MiB the read must still run and stop where the memory does.
  const std::vector<std::string> limited = {"prlimit", "--as=536870912", "--"};
  const run_result unmapped = kxc({"read", target.pid(), "0x1000", "1000000G"}, limited);
  EXPECT_EQ(unmapped.status, 1) << describe(unmapped);
  EXPECT_TRUE(is_one_line_error(unmapped));
  EXPECT_TRUE(contains(unmapped.err, "EFAULT")) << unmapped.err;

  const run_result mapped =
      kxc({"read", target.pid(), hex(r.start), "1000000G", "-o", "/dev/null"}, limited);
  EXPECT_EQ(mapped.status, 1) << describe(mapped);
  EXPECT_TRUE(contains(mapped.err, "only " + std::to_string(r.size) + " of ")) << mapped.err;
}

TEST(KxcBoundedMemory, AReaderThatGoesAwayEndsTheCommandAtOnce) {
  // As `kxc read ... | head -c 10` does: the reader has gone before the first bytes come. Read
  // on, kxc would fetch every byte asked for (here a million GiB, until the memory ends) for
  // nobody, and then report a failure.
  const kxc_target target(small_target(1));
  ASSERT_TRUE(target.ready());
  const region r = target.regions().at(0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  const base::unique_fd write_end(ends[1]);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"read", target.pid(), hex(r.start), "1000000G", "-o", "-"},
        std::vector<std::string>{"scan", target.pid(), "--text", "kxc"}}) {
    SCOPED_TRACE(command[0]);
    client::child_options options;
    options.argv = {KXC};
    options.argv.insert(options.argv.end(), command.begin(), command.end());
    options.out = client::stdio_setup::given(write_end.get());
    auto child = client::child_process::start(options);
    ASSERT_TRUE(child.has_value());
    const client::exit_status status = child->wait();
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.signal, SIGPIPE);
  }
}

TEST(KxcClientSafety, StartedWithoutStandardDescriptorsNothingReachesTheHelperAsARequest) {
  // With 1 and 2 closed, the pipes to the helper would take those numbers, and the trace meant
  // for standard error would be sent to the helper as requests.
  const kxc_target target(small_target(1));
  ASSERT_TRUE(target.ready());
  client::child_options options;
  options.argv = {KXC, "--trace", "read", target.pid(), hex(target.regions().at(0).start), "16"};
  options.in = client::stdio_setup::dev_null();
  options.out = client::stdio_setup::closed();
  options.err = client::stdio_setup::closed();
  auto child = client::child_process::start(options);
  ASSERT_TRUE(child.has_value());
  const client::exit_status status = child->wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

TEST(KxcBoundedMemory, ALongCommandLineIsShownByItsHeadAndItsLength) {
  // Three arguments of 100,000 bytes (the kernel takes at most 128 KiB in one).
  target_options options = small_target(0);
  options.game_name = true;
  const std::string long_argument(100000, 'x');
  options.argv0_and_extra = {"Z:\\games\\soulframe.x64.exe", long_argument, long_argument,
                             long_argument};
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const std::string length = std::to_string(read_file("/proc/" + target.pid() + "/cmdline").size());

  const run_result text = kxc({"processes"});
  ASSERT_EQ(text.status, 0) << describe(text);
  const std::string entry = process_entry(text.out, target.pid());
  if (entry.empty() && contains(text.out, "16 game processes among")) {
    GTEST_SKIP() << "16 other game processes run on this machine; the search stops before ours";
  }
  EXPECT_TRUE(entry.find("  Z:\\games\\soulframe.x64.exe xxx") != std::string::npos) << entry;
  EXPECT_TRUE(contains(entry, "... (" + length + " bytes in all)\n")) << entry;
  EXPECT_FALSE(contains(text.out, long_argument));

  const run_result json = kxc({"processes", "--json"});
  ASSERT_EQ(json.status, 0) << describe(json);
  EXPECT_TRUE(json_checker::is_valid(json.out)) << json.out.substr(0, 2000);
  EXPECT_TRUE(contains(json.out, "\"command_line\":[\"Z:\\\\games\\\\soulframe.x64.exe\",\"xxx"));
  EXPECT_TRUE(
      contains(json.out, "\"command_line_length\":" + length + ",\"command_line_truncated\":true"));
  // The head is a few KiB, whatever the length.
  EXPECT_FALSE(contains(json.out, long_argument));

  const run_result status = kxc({"status"});
  ASSERT_EQ(status.status, 0) << describe(status);
  EXPECT_TRUE(contains(status_block(status.out, target.pid()), " bytes in all)\n"))
      << status.out.substr(0, 2000);
}

// --- the client library ----------------------------------------------------------------------

// Waits until `pid`, a child not yet reaped, has exited.
void wait_for_exit(pid_t pid) { ASSERT_EQ(wait_for_state(std::to_string(pid), 'Z'), 'Z'); }

TEST(KxcClientSafety, WritesToAHelperThatHasGoneFailInsteadOfKillingTheHost) {
  const kxc_target target(small_target(1));
  ASSERT_TRUE(target.ready());
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  // In a child of the test, with SIGPIPE at its default as in a host that never thought of it.
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        auto h = client::helper::start(HELPER);
        if (!h) {
          std::_Exit(10);
        }
        const std::uint8_t end[] = {5};  // an opcode that ends the conversation
        if (!h->send_raw(end)) {
          std::_Exit(11);
        }
        wait_for_exit(h->pid());
        // More than the writer's buffer: the bytes leave before the flush.
        const std::vector<std::uint8_t> large(200 * 1024, 0);
        const auto raw = h->send_raw(large);
        if (raw || raw.error().number != EPIPE) {
          std::_Exit(12);
        }
        std::vector<client::read_request> many(10000, {pid, target.regions()[0].start, 8});
        const auto read = h->read_memory_pipelined(
            many, [](std::size_t, const client::read_outcome&, auto) { return true; }, 10000);
        if (read) {
          std::_Exit(13);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(KxcClientSafety, AWindowLargerThanThePipesCanHoldStillCompletes) {
  const kxc_target target(small_target(1));
  ASSERT_TRUE(target.ready());
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  const region r = target.regions().at(0);
  // 20,000 requests of 4 KiB are 340 KB of requests and 80 MB of replies: written at once, they
  // fill the pipe to the helper while its replies fill the pipe back. In a child with an alarm,
  // so that a deadlock ends as a failure.
  EXPECT_EXIT(
      {
        ::alarm(60);
        auto h = client::helper::start(HELPER);
        if (!h) {
          std::_Exit(10);
        }
        constexpr std::size_t COUNT = 20000;
        std::size_t next = 0;
        std::size_t good = 0;
        const auto read = h->read_memory_pipelined(
            [&]() -> std::optional<client::read_request> {
              if (next == COUNT) {
                return std::nullopt;
              }
              const std::uint64_t offset = (next++ % 64) * 4096;
              return client::read_request{pid, r.start + offset, 4096};
            },
            [&](std::size_t index, const client::read_outcome& outcome,
                std::span<const std::uint8_t> bytes) {
              const std::size_t offset = (index % 64) * 4096;
              const bool right = outcome.ok() && bytes.size() == 4096 &&
                                 bytes[0] == pattern_byte(0, offset) &&
                                 bytes[4095] == pattern_byte(0, offset + 4095);
              good += right ? 1U : 0U;
              return true;
            },
            COUNT);
        std::_Exit(read && good == COUNT ? 0 : 12);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kx::tests
