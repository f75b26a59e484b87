#pragma once

// Users and groups by name, as people know them, through the system's account databases (NSS:
// /etc/passwd, /etc/group, or a directory service).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kx::kxc {

// The name of a user or group; nullopt when the databases do not know the id.
std::optional<std::string> user_name(uid_t uid);
std::optional<std::string> group_name(gid_t gid);

// "root (uid 0)", or "uid 1234" for an id without a name; the same for groups with "gid".
std::string user_label(uid_t uid);
std::string group_label(gid_t gid);

// Whether the group database lists `user` as a member of `gid`. It says nothing of the groups
// that a running session holds: those were fixed when the user logged in.
bool is_listed_member(gid_t gid, const std::string& user);

// The supplementary groups of this process.
std::vector<gid_t> session_groups();

}  // namespace kx::kxc
