/*
 * Answers what an account may do: Allows judges the role alone, and Scope tells whether one host
 * or database is among the grants. A true from Allows says nothing about the target, so a route
 * with a target needs both.
 */
#include "base/ctx/perm.h"

#include <algorithm>

namespace perm {

std::optional<Role> ParseRole(std::string_view text) {
  if (text == "admin") return Role::Admin;
  if (text == "operator") return Role::Operator;
  if (text == "viewer") return Role::Viewer;
  return std::nullopt;
}

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::Admin:
      return "admin";
    case Role::Operator:
      return "operator";
    case Role::Viewer:
      return "viewer";
  }
  return "viewer";
}

bool Allows(Role role, Perm p) {
  if (role == Role::Admin) return true;
  switch (p) {
    case Perm::Any:
    case Perm::HostRead:
    case Perm::ScriptRead:
    case Perm::FileRead:
    case Perm::RecordingView:
    case Perm::DbRead:
      return true;
    case Perm::FileWrite:
    case Perm::TerminalOpen:
    case Perm::ScriptRun:
    case Perm::ScriptManage:
    case Perm::SqlManage:
      return role == Role::Operator;
    case Perm::Admin:
      return false;
  }
  return false;
}

bool Scope::HasHost(std::uint64_t id) const {
  // The search relies on ascending ids; in an unsorted list it could miss a granted one. All is
  // tested first, so the lists may then be empty.
  return All || std::binary_search(Hosts.begin(), Hosts.end(), id);
}

bool Scope::HasDb(std::uint64_t id) const {
  return All || std::binary_search(Dbs.begin(), Dbs.end(), id);
}

}  // namespace perm
