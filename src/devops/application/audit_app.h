#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/config/config.h"
#include "base/ctx/req_ctx.h"
#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/utils/any.h"
#include "base/utils/datetime.h"
#include "base/web/context.h"
#include "devops/domain/entity/audit.h"
#include "devops/domain/repository/audit.h"

namespace application {

/// Writes audit entries to their table in batches on a thread of its own, so that no
/// request waits for the database. The queue is bounded: an entry that finds it full is
/// dropped and counted, and the count is logged (at warning level, at most once per
/// batch). A batch the database refuses is tried again a few times, then dropped,
/// counted and logged. Also removes rows older than the retention once a day.
/// Thread-safe; Submit never blocks on the database.
class AuditWriter {
 public:
  struct Options {
    std::size_t Capacity = 10000;
    std::size_t BatchRows = 500;
    /// How long a batch may wait for more rows before it is written.
    std::chrono::milliseconds Linger{100};
    /// Rows older than this many days are removed; 0: none are.
    std::int64_t RetentionDays = 365;
  };

  /// Sweeps once on the caller's thread, then starts the writer thread (which sweeps
  /// daily after).
  AuditWriter(const repository::Audit& repo, Options options);
  /// Writes what is queued, then stops the thread.
  ~AuditWriter();
  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;

  /// Queues the entry; false (and counted as dropped) when the queue is full.
  bool Submit(entity::Audit entry);

  /// Entries dropped so far (queue full, or refused by the database).
  std::uint64_t Dropped() const;

  /// Removes the rows older than the retention; how many went.
  std::uint64_t Sweep(const utils::DateTime& now) const;

 private:
  void Run();
  void SweepAndReport() const;
  void WriteBatch(std::vector<entity::Audit>& batch);
  void ReportDrops();

  const repository::Audit& repo_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<entity::Audit> queue_;
  bool stop_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t reported_ = 0;  // of dropped_, already logged
  std::thread thread_;
};

/// The service's writer: made by InitAudit, null before.
AuditWriter* AuditService();

/// Makes the writer from the configuration (retention `server.audit-days`, queue
/// `server.audit-queue`) and starts its thread.
void InitAudit(const config::Config& conf);

/// An entry for the request of g: time, account, client address, method, route pattern,
/// path and the path's machineId; the outcome is left to the caller.
entity::Audit NewAuditEntry(const web::Context& g, const model::LoginAccount* account,
                            std::string description);

/// The after-interceptor: an entry for every request that writes an operation-log
/// line (the parameters as that line shows them, cut to 4 KiB), queued on the service's
/// writer. Never fails.
utils::Any AuditHandler(ctx::ReqCtx& rc);

/// Searches the audit trail; see repository::Audit::Search.
model::PageResult<entity::Audit> SearchAudit(const repository::AuditFilter& filter,
                                             const model::PageParam& page);

}  // namespace application
