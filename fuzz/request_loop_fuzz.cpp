// The whole request loop fed from a byte stream, against a small fake /proc tree. The first input
// byte picks the owner restriction; the rest is the request stream. Invariants: no crash, no
// leak, and every complete request gets exactly one well-formed reply, in order, with nothing
// after the last one.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin/kx_linux_compat/request_loop.h"
#include "fuzz/fuzz_check.h"
#include "procfs/maps.h"
#include "procfs/text.h"
#include "protocol/wire.h"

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
    write("100/status", "Name:\tx\nUid:\t0\t0\t0\t0\n");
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
    write("101/status", "Uid:\t1000\t1000\t1000\t1000\n");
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

// Reads fixed-size pieces off a byte span; every take fails once the span runs out.
class cursor {
 public:
  explicit cursor(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (rest_.size() < n) {
      return std::nullopt;
    }
    const auto piece = rest_.first(n);
    rest_ = rest_.subspan(n);
    return piece;
  }
  std::optional<std::uint32_t> u32() {
    const auto b = take(4);
    return b ? std::optional(protocol::load_u32_le(b->first<4>())) : std::nullopt;
  }
  std::optional<std::uint64_t> u64() {
    const auto b = take(8);
    return b ? std::optional(protocol::load_u64_le(b->first<8>())) : std::nullopt;
  }
  std::optional<std::uint8_t> u8() {
    const auto b = take(1);
    return b ? std::optional((*b)[0]) : std::nullopt;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
};

void check_optional_text(cursor& reply) {
  const auto present = reply.u8();
  KX_FUZZ_CHECK(present && *present <= 1);
  if (*present == 1) {
    const auto length = reply.u32();
    KX_FUZZ_CHECK(length.has_value());
    const auto text = reply.take(*length);
    KX_FUZZ_CHECK(text.has_value());
    KX_FUZZ_CHECK(kx::procfs::is_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size())));
  }
}

// Walks requests and replies side by side.
void check_replies(std::span<const std::uint8_t> input, std::span<const std::uint8_t> output) {
  cursor requests(input);
  cursor reply(output);
  KX_FUZZ_CHECK(reply.take(protocol::HELLO_SIZE).has_value());
  for (;;) {
    const auto op = requests.u8();
    if (!op || !protocol::to_opcode(*op)) {
      break;
    }
    const auto args = requests.take(protocol::ARGUMENT_SIZES[*op]);
    if (!args) {
      break;  // cut short: no reply
    }
    switch (static_cast<protocol::opcode>(*op)) {
      case protocol::opcode::ReadMemory: {
        const std::uint32_t length = protocol::load_u32_le(args->subspan<12, 4>());
        const auto count = reply.u32();
        KX_FUZZ_CHECK(count.has_value());
        if (*count == protocol::READ_FAILED) {
          KX_FUZZ_CHECK(reply.u32().has_value());
        } else {
          KX_FUZZ_CHECK(*count <= std::min(length, protocol::MAX_TRANSFER));
          KX_FUZZ_CHECK(reply.take(*count).has_value());
        }
        break;
      }
      case protocol::opcode::FindProcesses: {
        KX_FUZZ_CHECK(reply.u32().has_value());
        const auto count = reply.u8();
        KX_FUZZ_CHECK(count && *count <= 16);
        KX_FUZZ_CHECK(reply.take(4U * *count).has_value());
        break;
      }
      case protocol::opcode::ListRegions: {
        const std::uint64_t limit =
            (*args)[4] == 0 ? kx::procfs::REGION_SIZE_LIMIT : kx::procfs::LARGE_REGION_SIZE_LIMIT;
        const auto status = reply.u8();
        KX_FUZZ_CHECK(status && *status <= 1);
        const auto count = reply.u32();
        KX_FUZZ_CHECK(count.has_value());
        for (std::uint32_t i = 0; *status == 1 && i < *count; ++i) {
          KX_FUZZ_CHECK(reply.u64().has_value());
          const auto size = reply.u64();
          KX_FUZZ_CHECK(size && *size >= 1 && *size <= limit);
        }
        break;
      }
      case protocol::opcode::GetWinePrefix:
      case protocol::opcode::FindLogFile:
        check_optional_text(reply);
        break;
    }
  }
  KX_FUZZ_CHECK(reply.empty());
}

int memory_file(std::span<const std::uint8_t> content) {
  const int fd = ::memfd_create("kx-fuzz", MFD_CLOEXEC);
  KX_FUZZ_CHECK(fd >= 0);
  KX_FUZZ_CHECK(::write(fd, content.data(), content.size()) ==
                static_cast<ssize_t>(content.size()));
  KX_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fake_proc tree;
  static std::vector<std::uint8_t> transfer(protocol::MAX_TRANSFER);
  if (size == 0) {
    return 0;
  }
  const std::span<const std::uint8_t> requests(data + 1, size - 1);
  std::optional<uid_t> owner;
  if ((data[0] & 3) == 1) {
    owner = 0;
  } else if ((data[0] & 3) == 2) {
    owner = 1000;
  }

  const int in_fd = memory_file(requests);
  const int out_fd = memory_file({});
  {
    protocol::buffered_reader in(in_fd);
    protocol::buffered_writer out(out_fd);
    const std::string root = tree.root();
    const server::request_context context = {root, transfer, owner};
    KX_FUZZ_CHECK(out.write_bytes(protocol::make_hello(false)) && out.flush());
    server::serve_requests(in, out, context);
    KX_FUZZ_CHECK(out.buffered() == 0);
  }
  const off_t written = ::lseek(out_fd, 0, SEEK_END);
  std::vector<std::uint8_t> output(static_cast<std::size_t>(written));
  KX_FUZZ_CHECK(::pread(out_fd, output.data(), output.size(), 0) == written);
  ::close(in_fd);
  ::close(out_fd);
  check_replies(requests, output);
  return 0;
}
