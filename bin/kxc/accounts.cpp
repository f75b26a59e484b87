/*
 * Looks up user and group entries by id through the reentrant getpwuid_r and getgrgid_r, sharing
 * one loop that grows the string buffer on ERANGE, and turns the entries into names, labels and a
 * membership answer. The supplementary groups come from getgroups.
 */
#include "bin/kxc/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "bin/kxc/format.h"

namespace kx::kxc {
namespace {

// The _r lookups want room for the strings of the entry; grow it while they say ERANGE.
template <typename Entry, typename Id, typename Lookup>
std::optional<Entry> look_up(Id id, std::vector<char>& buffer, Lookup lookup) {
  // Starts at 1024 bytes and doubles on each ERANGE: 1024, 2048 and so on up to 1 MiB; an ERANGE
  // at 1 MiB is not retried and gives nullopt.
  buffer.resize(1024);
  for (;;) {
    Entry entry = {};
    Entry* found = nullptr;
    const int error = lookup(id, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Error 0 with found null means the database has no entry for the id.
    if (error != 0 || found == nullptr) {
      return std::nullopt;
    }
    // The entry's strings point into buffer, which is why the caller owns it and must keep it
    // alive while reading them.
    return entry;
  }
}

}  // namespace

std::optional<std::string> user_name(uid_t uid) {
  std::vector<char> buffer;
  const auto entry = look_up<passwd>(uid, buffer, ::getpwuid_r);
  if (!entry || entry->pw_name == nullptr) {
    return std::nullopt;
  }
  return std::string(entry->pw_name);
}

std::optional<std::string> group_name(gid_t gid) {
  std::vector<char> buffer;
  const auto entry = look_up<group>(gid, buffer, ::getgrgid_r);
  if (!entry || entry->gr_name == nullptr) {
    return std::nullopt;
  }
  return std::string(entry->gr_name);
}

std::string user_label(uid_t uid) {
  const std::string id = concat("uid ", std::to_string(uid));
  const auto name = user_name(uid);
  return name ? concat(printable(*name), " (", id, ")") : id;
}

std::string group_label(gid_t gid) {
  const std::string id = concat("gid ", std::to_string(gid));
  const auto name = group_name(gid);
  return name ? concat(printable(*name), " (", id, ")") : id;
}

bool is_listed_member(gid_t gid, const std::string& user) {
  std::vector<char> buffer;
  const auto entry = look_up<group>(gid, buffer, ::getgrgid_r);
  if (!entry || entry->gr_mem == nullptr) {
    return false;
  }
  // gr_mem is a null-terminated array of member names.
  for (char** member = entry->gr_mem; *member != nullptr; ++member) {
    if (user == *member) {
      return true;
    }
  }
  return false;
}

std::vector<gid_t> session_groups() {
  // A size of 0 asks only for the count; 0 or an error gives no groups.
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) {
    return {};
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  // The second call may return fewer groups, or -1, which leaves the list empty.
  groups.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return groups;
}

}  // namespace kx::kxc
