// The whole request loop fed from a byte stream, against a small fake /proc tree. Bit 0 of the
// first input byte picks how ReadMemory reads: directly, or checked as in the restricted mode;
// the rest is the request stream. Invariants: no crash, no leak, and every complete request gets
// exactly one well-formed reply, in order, with nothing after the last one; a checked read of a
// process that does not pass the check never succeeds.
//
// Replayed as a test, every input is served by a child confined as the helper confines itself,
// so the sandbox is shown to let through all that the loop needs. Fuzzing serves in-process,
// where the fuzzer sees the coverage.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "bin/kx_linux_compat/privilege.h"
#include "bin/kx_linux_compat/request_loop.h"
#include "bin/kx_linux_compat/sandbox.h"
#include "fuzz/fuzz_check.h"
#include "procfs/maps.h"
#include "procfs/text.h"
#include "protocol/messages.h"

namespace {

namespace fs = std::filesystem;
using namespace kx;

// Built once per fuzzing process; removed at exit.
class fake_proc {
 public:
  fake_proc() {
    std::string pattern = (fs::temp_directory_path() / "kx-fuzz-proc-XXXXXX").string();
    KX_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    root_ = pattern;
    write("100/cmdline", std::string("Z:\\Games\\SOULFRAME.x64.exe\0-log\0", 31));
    write("100/comm", "soulframe.x64.e\n");
    write("100/environ", std::string("A=1\0WINEPREFIX=\0WINEPREFIX= /home/u/p\xFF \0", 40));
    write("100/maps",
          "1000-2000 rw-p 00000000 00:00 0\n3000-1003000 rw-p 0 0 0 [heap]\n"
          "5000-6000 r-xp 0 08:01 77 /bin/x\n10000-4010000 rw-p 0 00:00 0\n");
    write("logs/EE.log", "log");
    fs::create_directories(root_ / "logs/dirEE.log");
    fs::create_directories(root_ / "100/fd");
    fs::create_symlink("/nonexistent/ee.log", root_ / "100/fd/2");
    fs::create_symlink(root_ / "logs/dirEE.log", root_ / "100/fd/3");
    fs::create_symlink(root_ / "logs/EE.log", root_ / "100/fd/4");
    write("101/maps", "1000-2000 rw-p 00000000 00:00 0 /tmp/\xC0\xAF\n");
    // The link that the checked read reads; 103's is no link.
    fs::create_symlink("/", root_ / "100/root");
    fs::create_symlink("/", root_ / "101/root");
    write("103/root", "/");
    write("101/cmdline", "/usr/bin/soulframe.exe");
    write("+0102/comm", "  SoulFrame\n");
    fs::create_directories(root_ / "self");
  }
  fake_proc(const fake_proc&) = delete;
  fake_proc& operator=(const fake_proc&) = delete;
  ~fake_proc() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string root() const { return root_.string(); }

 private:
  void write(const std::string& relative, const std::string& content) const {
    const fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::path root_;
};

// The pids whose fake directory holds the link that the check reads, the only ones a checked read
// may succeed for.
bool has_root_link(std::uint32_t pid) { return pid == 100 || pid == 101; }

// Walks the requests and the replies side by side, through the protocol's own decoders: every
// complete request has exactly one well-formed reply, and nothing follows the last one.
void check_replies(std::span<const std::uint8_t> requests, int reply_fd, bool checked) {
  protocol::buffered_reader replies(reply_fd);
  std::uint8_t hello[protocol::HELLO_SIZE];
  KX_FUZZ_CHECK(replies.read_exact(hello).has_value());
  while (!requests.empty()) {
    const auto op = protocol::to_opcode(requests[0]);
    if (!op || requests.size() < 1 + protocol::ARGUMENT_SIZES[requests[0]]) {
      break;  // an unknown opcode or a cut-short request: no reply
    }
    const auto block = requests.subspan(1, protocol::ARGUMENT_SIZES[requests[0]]);
    requests = requests.subspan(1 + block.size());
    switch (*op) {
      case protocol::opcode::ReadMemory: {
        const auto request = protocol::read_memory_request::decode(block.first<16>());
        const auto head = protocol::decode_read_memory_head(
            replies, std::min(request.length, protocol::MAX_TRANSFER));
        KX_FUZZ_CHECK(head.has_value());
        // Nothing asked is answered with nothing, unchecked, as process_vm_readv answers it.
        KX_FUZZ_CHECK(!checked || has_root_link(request.pid) || head->error_number ||
                      (request.length == 0 && head->count == 0));
        std::vector<std::uint8_t> data(head->count);
        KX_FUZZ_CHECK(replies.read_exact(data).has_value());
        break;
      }
      case protocol::opcode::FindProcesses:
        KX_FUZZ_CHECK(protocol::decode_find_processes_reply(replies).has_value());
        break;
      case protocol::opcode::ListRegions: {
        const auto request = protocol::list_regions_request::decode(block.first<5>());
        const std::uint64_t limit = request.include_large ? kx::procfs::LARGE_REGION_SIZE_LIMIT
                                                          : kx::procfs::REGION_SIZE_LIMIT;
        const auto head = protocol::decode_list_regions_head(replies);
        KX_FUZZ_CHECK(head.has_value());
        for (std::uint32_t i = 0; i < head->count; ++i) {
          const auto r = protocol::decode_region(replies);
          KX_FUZZ_CHECK(r && r->size >= 1 && r->size <= limit);
        }
        break;
      }
      case protocol::opcode::GetWinePrefix:
      case protocol::opcode::FindLogFile: {
        const auto text = protocol::decode_optional_text(replies);
        KX_FUZZ_CHECK(text.has_value());
        KX_FUZZ_CHECK(!*text || kx::procfs::is_valid_utf8(**text));
        break;
      }
    }
  }
  std::uint8_t extra[1];
  const auto more = replies.read_exact(extra);
  KX_FUZZ_CHECK(!more && more.error().number == 0);
}

base::unique_fd memory_file(std::span<const std::uint8_t> content) {
  base::unique_fd fd(::memfd_create("kx-fuzz", MFD_CLOEXEC));
  KX_FUZZ_CHECK(fd.is_open());
  KX_FUZZ_CHECK(::write(fd.get(), content.data(), content.size()) ==
                static_cast<ssize_t>(content.size()));
  KX_FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);
  return fd;
}

// The switch of a restricted helper, made from this process's sets: raising adds CAP_SYS_PTRACE
// where it is permitted, and lowering takes it out of the effective set.
compat::ptrace_switch make_ptrace_switch() {
  const auto current = compat::read_capabilities();
  KX_FUZZ_CHECK(current.has_value());
  compat::capability_sets lowered = *current;
  lowered.effective &= ~(std::uint64_t{1} << compat::PTRACE_CAPABILITY);
  return compat::ptrace_switch(lowered);
}

// Writes the Hello and serves the whole stream, as the helper does after start-up.
void serve(int in_fd, int out_fd, const compat::request_context& context, bool confined) {
  protocol::buffered_reader in(in_fd);
  protocol::buffered_writer out(out_fd);
  KX_FUZZ_CHECK(out.write_bytes(protocol::make_hello(false)) && out.flush());
  if (confined) {
#ifdef KX_SANITIZE
    constexpr bool FILTER = false;  // as in the helper: the sanitizers' runtime needs more
#else
    constexpr bool FILTER = true;
#endif
    KX_FUZZ_CHECK(compat::enter_sandbox(FILTER).has_value());
  }
  compat::serve_requests(in, out, context);
  KX_FUZZ_CHECK(out.buffered() == 0);
}

#ifdef KX_FUZZ_REPLAY
// The same in a child with the streams on descriptors 0 and 1, confined; it must end normally.
// Only replay forks: under the fuzzer a child per input would be far too slow.
void serve_confined(int in_fd, int out_fd, const compat::request_context& context) {
  const pid_t child = ::fork();
  KX_FUZZ_CHECK(child >= 0);
  if (child == 0) {
    KX_FUZZ_CHECK(::dup2(in_fd, STDIN_FILENO) == STDIN_FILENO);
    KX_FUZZ_CHECK(::dup2(out_fd, STDOUT_FILENO) == STDOUT_FILENO);
    serve(STDIN_FILENO, STDOUT_FILENO, context, true);
    ::_exit(0);
  }
  int status = 0;
  KX_FUZZ_CHECK(::waitpid(child, &status, 0) == child);
  KX_FUZZ_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fake_proc tree;
  static std::vector<std::uint8_t> transfer(protocol::MAX_TRANSFER);
  static const compat::ptrace_switch ptrace = make_ptrace_switch();
  if (size == 0) {
    return 0;
  }
  const bool checked = (data[0] & 1) != 0;
  const std::span<const std::uint8_t> requests(data + 1, size - 1);

  const base::unique_fd in_fd = memory_file(requests);
  const base::unique_fd out_fd = memory_file({});
  const std::string root = tree.root();
  const compat::request_context context = {root, transfer, checked ? &ptrace : nullptr};
#ifdef KX_FUZZ_REPLAY
  serve_confined(in_fd.get(), out_fd.get(), context);
#else
  serve(in_fd.get(), out_fd.get(), context, false);
#endif
  KX_FUZZ_CHECK(::lseek(out_fd.get(), 0, SEEK_SET) == 0);
  check_replies(requests, out_fd.get(), checked);
  return 0;
}
