/*
 * Gives the rest of the program one const object through which terminal session rows are created,
 * changed, listed and deleted, behind the abstract repository interface.
 */
#pragma once

#include "devops/domain/repository/terminal_session.h"

namespace persistence {

/// The terminal session table through the generic data access; stateless.
class terminalSessionRepo final : public repository::TerminalSession {
 public:
  // A constexpr constructor lets the shared instance be set up at compile time, ahead of any
  // constructor that runs at startup.
  constexpr terminalSessionRepo() = default;

  // Takes the session by non-const reference, unlike UpdateById, so the implementation can write
  // to the caller's object.
  utils::Err Create(entity::TerminalSession& session) const override;
  utils::Err UpdateById(const entity::TerminalSession& session) const override;
  std::optional<entity::TerminalSession> GetById(std::uint64_t id) const override;
  // Being a pointer, onlyHosts can tell a null, the default, from a list that is present but
  // empty.
  model::PageResult<entity::TerminalSession> GetPageList(
      const entity::TerminalSession& condition, const model::PageParam& page,
      const std::vector<std::uint64_t>* onlyHosts = nullptr) const override;
  utils::Result<std::vector<entity::TerminalSession>> ListOpen(int limit) const override;
  utils::Result<std::vector<entity::TerminalSession>> ListEndedBefore(const utils::DateTime& cutoff,
                                                                      int limit) const override;
  utils::Err Delete(std::uint64_t id) const override;
};

/// The one instance.
extern const terminalSessionRepo TerminalSessionDao;

}  // namespace persistence
