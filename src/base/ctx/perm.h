#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace perm {

/// What an account is: an admin may do everything; an operator uses the hosts and
/// databases granted to it; a viewer only looks at them.
enum class Role : std::uint8_t { Admin, Operator, Viewer };

/// "admin", "operator" or "viewer"; none for any other text.
std::optional<Role> ParseRole(std::string_view text);
std::string_view RoleName(Role role);

/// What a route needs beyond a valid token. The target is taken from the route's path:
/// `machineId`, the host of the root named by `fileId`, the host of the script named
/// by `scriptId`, the database named by `dbId`, or for recordings the session's host.
enum class Perm : std::uint8_t {
  Any,            // every account
  HostRead,       // a granted host: status, host key
  ScriptRead,     // a granted host's scripts, and the scripts every host shares
  FileRead,       // a granted host's roots: list, read, download, stat
  FileWrite,      // a granted host's roots: write, upload, remove, mkdir, rename
  TerminalOpen,   // a shell on a granted host
  ScriptRun,      // a script on a granted host
  ScriptManage,   // save and delete the scripts of a granted host
  RecordingView,  // the recording of a terminal session on a granted host
  DbRead,         // a granted database: metadata, query console, export, saved SQL
  SqlManage,      // save the SQL of a granted database
  Admin,          // admins only: accounts, grants, hosts, databases, roots
};
using enum Perm;

/// Whether role may do p at all (on a granted target when p has one).
bool Allows(Role role, Perm p);

/// What an account may see: every row when All, else the granted host and database
/// ids, ascending.
struct Scope {
  bool All = false;
  std::vector<std::uint64_t> Hosts;
  std::vector<std::uint64_t> Dbs;

  bool HasHost(std::uint64_t id) const;
  bool HasDb(std::uint64_t id) const;
};

}  // namespace perm
