#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/model/generic.h"
#include "base/utils/error.h"
#include "devops/domain/entity/machine_script.h"

namespace repository {

/// Reads and writes of the script table. Field names in cols select the columns read
/// (all when none are named).
class MachineScript {
 public:
  virtual ~MachineScript() = default;

  /// Inserts the script; its new id is written back.
  virtual utils::Err Create(entity::MachineScript& script) const = 0;

  /// Deletes the script with that id; no row is no failure.
  virtual utils::Err Delete(std::uint64_t id) const = 0;

  /// The script with that id; none when there is none or it cannot be read (the cause
  /// of a failed read is logged).
  virtual std::optional<entity::MachineScript> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const = 0;

  /// Fills condition from the first script, in id order, whose columns equal its
  /// non-empty fields; "record not found" (Kind NotFound) when none does.
  virtual utils::Err GetMachineScript(entity::MachineScript& condition,
                                      std::initializer_list<std::string_view> cols = {}) const = 0;

  /// One page of the scripts matching the non-empty fields of condition, newest first
  /// unless orderBy says otherwise, with only the fields the list shows read: Id, Name,
  /// Script, Type, Description, MachineId.
  virtual model::PageResult<entity::MachineScript> GetPageList(
      const entity::MachineScript& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {}) const = 0;

  /// Writes the non-empty, non-zero fields into the row with the script's id.
  virtual utils::Err UpdateById(const entity::MachineScript& script) const = 0;
};

}  // namespace repository
