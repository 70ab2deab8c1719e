#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/utils/datetime.h"
#include "base/utils/error.h"
#include "devops/domain/entity/terminal_session.h"

namespace repository {

/// Reads and writes of the terminal session table.
class TerminalSession {
 public:
  virtual ~TerminalSession() = default;

  /// Inserts the row; its new id is written back.
  virtual utils::Err Create(entity::TerminalSession& session) const = 0;

  /// Writes the non-empty, non-zero fields into the row with the session's id.
  virtual utils::Err UpdateById(const entity::TerminalSession& session) const = 0;

  /// The row with that id; none when there is none or it cannot be read (the cause of a
  /// failed read is logged).
  virtual std::optional<entity::TerminalSession> GetById(std::uint64_t id) const = 0;

  /// One page of the rows matching the non-zero fields of condition, newest first.
  virtual model::PageResult<entity::TerminalSession> GetPageList(
      const entity::TerminalSession& condition, const model::PageParam& page,
      const std::vector<std::uint64_t>* onlyHosts = nullptr) const = 0;

  /// Up to limit rows that have no end time (in id order).
  virtual utils::Result<std::vector<entity::TerminalSession>> ListOpen(int limit) const = 0;

  /// Up to limit rows that ended (or, never ended, started) before cutoff, oldest first.
  virtual utils::Result<std::vector<entity::TerminalSession>> ListEndedBefore(
      const utils::DateTime& cutoff, int limit) const = 0;

  /// Deletes the row with that id; no row is no failure.
  virtual utils::Err Delete(std::uint64_t id) const = 0;
};

}  // namespace repository
