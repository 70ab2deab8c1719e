#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "base/model/generic.h"
#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/utils/error.h"
#include "devops/domain/entity/machine.h"

namespace repository {

/// Reads and writes of the host table.
class Machine {
 public:
  virtual ~Machine() = default;

  /// One page of the hosts matching the non-empty fields of condition, ordered by the
  /// terms given (else newest id first), with only the fields the list shows read: Id,
  /// Name, Username, Ip, Port, CreateTime, Creator, CreatorId (never a secret). Never
  /// fails: unreadable rows give an empty page. With onlyIds, only those hosts are
  /// counted and listed.
  virtual model::PageResult<entity::Machine> GetMachineList(
      const entity::Machine& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {},
      const std::vector<std::uint64_t>* onlyIds = nullptr) const = 0;

  /// Fills condition from the first host, in id order, matching its non-empty fields,
  /// reading only the named fields (all when none are named); "record not found" (Kind
  /// NotFound) when none matches, the database's text on a failure.
  virtual utils::Err GetMachine(entity::Machine& condition,
                                std::initializer_list<std::string_view> cols = {}) const = 0;

  /// The host with that id, only the named fields read (all when none are named); none
  /// when there is no such row or it cannot be read (the cause is logged then).
  virtual std::optional<entity::Machine> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const = 0;

  /// Inserts the host and writes its new id back. A failure is logged, not reported.
  virtual void Create(entity::Machine& machine) const = 0;

  /// Writes the non-empty fields of the host into the row with its id. A failure is
  /// logged, not reported.
  virtual void UpdateById(const entity::Machine& machine) const = 0;

  /// Writes the non-empty fields of the host into the row with its id, and the fields
  /// named in written even when empty (clearing them). Fails with the database's text.
  virtual utils::Err UpdateById(const entity::Machine& machine,
                                std::initializer_list<std::string_view> written) const = 0;

  /// Makes the host's waiting key its key, clearing its password and passphrase, but only
  /// while the row still waits with exactly machine.PendingKey (a newer key generated
  /// meanwhile stays waiting); the modification fields come from machine. False when no
  /// row matched.
  virtual utils::Result<bool> PromotePendingKey(const entity::Machine& machine) const = 0;

  /// Deletes the host with its file roots, its own scripts (never the shared ones), its
  /// places in host groups and its grants in one transaction: all of them or, on a
  /// failure, none. No such row is no failure.
  virtual utils::Err DeleteWithDependents(std::uint64_t id) const = 0;

  /// How many stored secrets of the hosts (password, key, passphrase, waiting key) are
  /// encrypted under a key other than the one with `fingerprint`.
  virtual utils::Result<std::int64_t> CountSealedElsewhere(std::string_view fingerprint) const = 0;
};

}  // namespace repository
