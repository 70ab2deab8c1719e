/*
 * Checks the role names, what each role may do, and id lookups in a scope. The permission table is
 * written out by hand, so a change to a role's rights has to be made here as well.
 */
#include "base/ctx/perm.h"

#include <gtest/gtest.h>

namespace {

using perm::Perm;
using perm::Role;

TEST(Perm, RoleNamesRoundTrip) {
  for (Role r : {Role::Admin, Role::Operator, Role::Viewer}) {
    EXPECT_EQ(perm::ParseRole(perm::RoleName(r)), r);
  }
  // Names must match exactly: another case, a trailing space or a shortened word gives no role
  // instead of a default one.
  for (const char* bad : {"", "Admin", "root", "operator ", "view"}) {
    EXPECT_FALSE(perm::ParseRole(bad).has_value()) << bad;
  }
}

TEST(Perm, WhatEachRoleMayDo) {
  struct Case {
    Perm p;
    bool admin, op, viewer;
  };
  // clang-format off
  const Case cases[] = {
      //                     admin operator viewer
      {Perm::Any,            true, true,    true},
      {Perm::HostRead,       true, true,    true},
      {Perm::ScriptRead,     true, true,    true},
      {Perm::FileRead,       true, true,    true},
      {Perm::RecordingView,  true, true,    true},
      {Perm::DbRead,         true, true,    true},
      {Perm::FileWrite,      true, true,    false},
      {Perm::TerminalOpen,   true, true,    false},
      {Perm::ScriptRun,      true, true,    false},
      {Perm::ScriptManage,   true, true,    false},
      {Perm::SqlManage,      true, true,    false},
      {Perm::Admin,          true, false,   false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Printed on failure to tell which row of the table broke.
    const int k = static_cast<int>(c.p);
    EXPECT_EQ(perm::Allows(Role::Admin, c.p), c.admin) << k;
    EXPECT_EQ(perm::Allows(Role::Operator, c.p), c.op) << k;
    EXPECT_EQ(perm::Allows(Role::Viewer, c.p), c.viewer) << k;
  }
}

TEST(Perm, ScopeLooksUpSortedIds) {
  perm::Scope s;
  // Hosts and databases are separate lists: 7 is found as a database but not as a host, and 5 the
  // other way round.
  s.Hosts = {2, 5, 9};
  s.Dbs = {7};
  EXPECT_TRUE(s.HasHost(5));
  EXPECT_FALSE(s.HasHost(7));
  EXPECT_TRUE(s.HasDb(7));
  EXPECT_FALSE(s.HasDb(5));
  perm::Scope all;
  // All overrides the lists, which are both empty here.
  all.All = true;
  EXPECT_TRUE(all.HasHost(123456));
  EXPECT_TRUE(all.HasDb(1));
}

}  // namespace
