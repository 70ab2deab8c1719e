#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/model/generic.h"
#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/utils/error.h"
#include "devops/domain/entity/machine_file.h"

namespace repository {

/// Reads and writes of the file root table.
class MachineFile {
 public:
  virtual ~MachineFile() = default;

  /// Inserts the root and writes its new id back. A failure is logged, not reported.
  virtual void Create(entity::MachineFile& entity) const = 0;

  /// Deletes the row with that id; no such row is no failure. The database's text on a
  /// failure.
  virtual utils::Err Delete(std::uint64_t id) const = 0;

  /// The root with that id, only the named fields read (all when none are named); none
  /// when there is no such row or it cannot be read (the cause is logged then).
  virtual std::optional<entity::MachineFile> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const = 0;

  /// Fills condition from the first root, in id order, matching its non-empty fields,
  /// reading only the named fields (all when none are named); "record not found" (Kind
  /// NotFound) when none matches, the database's text on a failure.
  virtual utils::Err GetMachineFile(entity::MachineFile& condition,
                                    std::initializer_list<std::string_view> cols = {}) const = 0;

  /// One page of the roots matching the non-empty fields of condition, ordered by the
  /// terms given (else newest id first), with only the fields the list shows read: Id,
  /// Name, Path, Type, MachineId. Never fails.
  virtual model::PageResult<entity::MachineFile> GetPageList(
      const entity::MachineFile& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {}) const = 0;

  /// Writes the non-empty fields of the root into the row with its id. A failure is
  /// logged, not reported.
  virtual void UpdateById(const entity::MachineFile& entity) const = 0;
};

}  // namespace repository
