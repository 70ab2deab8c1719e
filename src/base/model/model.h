#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/model/login_account.h"
#include "base/utils/datetime.h"

namespace model {

/// The audit fields every stored record starts with. An entity is declared as
///   struct Machine : model::Model { std::string Name; ... };
///   BOOST_DESCRIBE_STRUCT(Machine, (model::Model), (Name, ...))
/// and is then read and written by the operations of base/model/generic.h.
struct Model {
  std::uint64_t Id = 0;  // 0: not stored yet
  utils::OptDateTime CreateTime;
  std::uint64_t CreatorId = 0;
  std::string Creator;
  utils::OptDateTime UpdateTime;
  std::uint64_t ModifierId = 0;
  std::string Modifier;

  /// Fills the audit fields before a save: creation fields only for a record not
  /// stored yet, update fields always; account fields only when account is not null.
  void SetBaseInfo(const LoginAccount* account);
};
BOOST_DESCRIBE_STRUCT(Model, (),
                      (Id, CreateTime, CreatorId, Creator, UpdateTime, ModifierId, Modifier))

}  // namespace model
