#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/model/model.h"

namespace entity {

/// A named set of hosts, one row of t_host_group.
struct HostGroup : model::Model {
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(HostGroup, (model::Model), (Name))

/// One host of a group, one row of t_host_group_member.
struct HostGroupMember : model::Model {
  std::uint64_t GroupId = 0;
  std::uint64_t MachineId = 0;
};
BOOST_DESCRIBE_STRUCT(HostGroupMember, (model::Model), (GroupId, MachineId))

namespace grant_kind {
inline constexpr std::string_view kHost = "host";
inline constexpr std::string_view kGroup = "group";
inline constexpr std::string_view kDb = "db";
}  // namespace grant_kind

/// What an account may use: a host, a host group or a database, one row of t_grant.
struct Grant : model::Model {
  std::uint64_t AccountId = 0;
  std::string Kind;  // grant_kind
  std::uint64_t TargetId = 0;
};
BOOST_DESCRIBE_STRUCT(Grant, (model::Model), (AccountId, Kind, TargetId))

}  // namespace entity
