/*
 * Records finished requests as audit entries and saves them in the background. AuditHandler builds
 * an entry from the request context and hands it to Submit, which only appends it to a bounded
 * queue in memory. One thread, in Run, takes entries off in batches, inserts them over a
 * connection separate from the main pool, and sweeps out expired rows between batches. The mutex
 * guards the queue, the stop flag and the drop counters, and is not held during database calls.
 * Until InitAudit has made the writer, AuditHandler does nothing.
 */
#include "devops/application/audit_app.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <utility>

#include "base/biz/biz_error.h"
#include "base/ctx/log_handler.h"
#include "base/ginx/client_ip.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/utils/parse.h"
#include "base/utils/str_utils.h"
#include "devops/infrastructure/persistence/audit_repo.h"

namespace application {
namespace {

constexpr std::size_t kParamsCap = 4096;
// Room for the "…(N bytes)" mark a cut text ends with.
constexpr std::size_t kCapMark = 32;
constexpr int kWriteAttempts = 3;
constexpr std::chrono::seconds kRetryPause{1};
constexpr std::chrono::hours kSweepPeriod{24};
constexpr int kSweepChunk = 10000;
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;

std::unique_ptr<AuditWriter>& Instance() {
  static std::unique_ptr<AuditWriter> instance;
  return instance;
}

// The writer's own connection to the system database, opened now.
std::unique_ptr<persistence::auditRepo>& WriterRepo() {
  static std::unique_ptr<persistence::auditRepo> repo;
  return repo;
}

// Null when the service has no main database. One connection is enough because the constructor's
// sweep ends before the writer thread starts, so the two never need it at once.
std::shared_ptr<orm::Pool> OwnPool() {
  const auto& main = global::Db;
  if (!main) return nullptr;
  auto pool = orm::Pool::Open(main->Config());
  if (!pool) {
    global::Log->Panic("审计记录连接数据库失败: " +
                       utils::Redacted(pool.Failure().Text, main->Config().Password));
  }
  (*pool)->SetMaxOpenConns(1);
  (*pool)->SetMaxIdleConns(1);
  // Idle like any other connection of the service: a proxy or firewall that drops
  // quiet connections sees the same limit from both pools.
  if (global::Config && global::Config->Mysql && global::Config->Mysql->ConnMaxIdleSeconds > 0) {
    (*pool)->SetConnMaxIdleTime(std::chrono::seconds(global::Config->Mysql->ConnMaxIdleSeconds));
  }
  return *pool;
}

std::uint64_t PathMachineId(const web::Context& g) {
  return utils::ParseInt<std::uint64_t>(g.Param("machineId")).value_or(0);
}

// The code and message the client got for the caught failure.
void SetOutcome(entity::Audit& entry, const utils::Any& err) {
  if (!err.HasValue()) {
    entry.Code = 200;
    entry.Message = "success";
  } else if (const auto* be = err.Get<biz::BizError>()) {
    entry.Code = be->Code();
    entry.Message = be->Error();
  } else {
    entry.Code = 500;
    entry.Message = "server error";
  }
}

}  // namespace

AuditWriter::AuditWriter(const repository::Audit& repo, Options options)
    : repo_(repo), options_(options) {
  // The first sweep runs on the starting thread, so a start that fails right after
  // finds the writer only waiting, never inside a statement while statics go away.
  SweepAndReport();
  thread_ = std::thread([this] { Run(); });
}

void AuditWriter::SweepAndReport() const {
  const std::uint64_t removed = Sweep(utils::DateTime::Now(true));
  if (removed > 0) global::Log->Info("已删除过期审计记录: " + std::to_string(removed));
}

AuditWriter::~AuditWriter() {
  {
    // The flag is set under the lock so that it cannot slip in between the writer's check of it
    // and its wait. The wake-up would then be lost, and join could hang until the next sweep is
    // due, up to a day later.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool AuditWriter::Submit(entity::Audit entry) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= options_.Capacity) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(entry));
  }
  cv_.notify_one();
  return true;
}

std::uint64_t AuditWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t AuditWriter::Sweep(const utils::DateTime& now) const {
  if (options_.RetentionDays <= 0) return 0;
  utils::DateTime cutoff = now;
  cutoff.UnixMicros -= options_.RetentionDays * kMicrosPerDay;
  std::uint64_t total = 0;
  // Small deletes keep each statement short. With 25000 expired rows the calls remove 10000, 10000
  // and 5000, and the short last one ends the loop; with exactly 20000, a third call that removes
  // nothing does.
  for (;;) {
    auto removed = repo_.DeleteBefore(cutoff, kSweepChunk);
    if (!removed) {
      global::Log->Error("删除过期审计记录失败: " + removed.Failure().Text);
      break;
    }
    total += *removed;
    if (*removed < static_cast<std::uint64_t>(kSweepChunk)) break;
  }
  return total;
}

void AuditWriter::ReportDrops() {
  std::uint64_t dropped = 0, fresh = 0;
  {
    std::lock_guard lock(mu_);
    dropped = dropped_;
    // With 12 dropped and 5 already reported, this logs 7 as new and 12 as the total.
    fresh = dropped_ - reported_;
    reported_ = dropped_;
  }
  if (fresh > 0) {
    global::Log->Warn("审计记录队列已满，丢弃 " + std::to_string(fresh) + " 条 (累计 " +
                      std::to_string(dropped) + " 条)");
  }
}

void AuditWriter::WriteBatch(std::vector<entity::Audit>& batch) {
  // The whole batch is sent again each time: three attempts with two pauses of a second between
  // them. The queue keeps filling meanwhile, so a long outage also shows up as drops in Submit.
  for (int attempt = 1;; ++attempt) {
    utils::Err err = repo_.InsertAll(batch);
    if (!err) return;
    if (attempt == kWriteAttempts) {
      global::Log->Error("写入审计记录失败，丢弃 " + std::to_string(batch.size()) +
                         " 条: " + err->Text);
      std::lock_guard lock(mu_);
      dropped_ += batch.size();
      reported_ += batch.size();  // logged just now
      return;
    }
    global::Log->Warn("写入审计记录失败，稍后重试: " + err->Text);
    std::unique_lock lock(mu_);
    // Stopping cuts the pause short, not the attempts.
    cv_.wait_for(lock, kRetryPause, [&] { return stop_; });
  }
}

void AuditWriter::Run() {
  auto nextSweep = std::chrono::steady_clock::now() + kSweepPeriod;
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextSweep && !stop_) {
      lock.unlock();
      SweepAndReport();
      lock.lock();
      nextSweep = std::chrono::steady_clock::now() + kSweepPeriod;
    }
    cv_.wait_until(lock, nextSweep, [&] { return stop_ || !queue_.empty(); });
    // Empty without a stop means the wait ended because a sweep is due, so the loop goes round to
    // run it. A stop ends the thread only here, once the queue has been drained.
    if (queue_.empty()) {
      if (stop_) return;
      continue;
    }
    // Let a burst gather into one batch, unless it is full already (or the queue is).
    const std::size_t enough = std::min(options_.BatchRows, options_.Capacity);
    // With a capacity of 100 and batches of 500, the wait ends at 100 rows; waiting for 500 would
    // sit out the whole linger while Submit turned entries away.
    if (!stop_ && queue_.size() < enough) {
      cv_.wait_for(lock, options_.Linger, [&] { return stop_ || queue_.size() >= enough; });
    }
    std::vector<entity::Audit> batch;
    const std::size_t n = std::min(queue_.size(), options_.BatchRows);
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // WriteBatch and ReportDrops lock the mutex themselves, so holding it here would deadlock.
    // Releasing it also lets Submit go on during the insert.
    lock.unlock();
    WriteBatch(batch);
    ReportDrops();
    lock.lock();
  }
}

// The pointer is read without a lock, so InitAudit must have returned before other threads call
// this.
AuditWriter* AuditService() {
  return Instance().get();
}

void InitAudit(const config::Config& conf) {
  AuditWriter::Options options;
  if (conf.Server) {
    options.Capacity = static_cast<std::size_t>(conf.Server->AuditQueue);
    options.RetentionDays = conf.Server->AuditDays;
  }
  // The repository must exist first: the writer keeps a reference to it and already sweeps through
  // it in its constructor.
  WriterRepo() = std::make_unique<persistence::auditRepo>(OwnPool());
  Instance() = std::make_unique<AuditWriter>(*WriterRepo(), options);
}

entity::Audit NewAuditEntry(const web::Context& g, const model::LoginAccount* account,
                            std::string description) {
  entity::Audit entry;
  // This is when the entry is built. For AuditHandler that is after the request was handled, so
  // the start lies about ElapsedMs earlier.
  entry.Time = utils::DateTime::Now(true);
  if (account != nullptr) {
    entry.AccountId = account->Id;
    entry.AccountName = account->Username;
  }
  entry.ClientAddress = ginx::ClientIp(g);
  entry.Method = g.Method();
  entry.Route = g.RoutePattern();
  entry.Path = g.Path();
  entry.MachineId = PathMachineId(g);
  entry.Description = std::move(description);
  return entry;
}

utils::Any AuditHandler(ctx::ReqCtx& rc) {
  AuditWriter* writer = AuditService();
  if (writer == nullptr || !rc.LogInfo || rc.GinCtx == nullptr) return {};
  const model::LoginAccount* account =
      rc.LoginAccount ? rc.LoginAccount.get() : rc.ActingAccount.get();
  entity::Audit entry = NewAuditEntry(*rc.GinCtx, account, rc.LogInfo->Description);
  // The text is cut at 4064 bytes, so that with the 32 kept for the mark it stays within 4096.
  entry.Params = ctx::LoggedParams(rc, kParamsCap - kCapMark);
  SetOutcome(entry, rc.Err);
  entry.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - rc.Started)
                        .count();
  if (rc.AuditRef) {
    entry.RefKind = rc.AuditRef->Kind;
    entry.RefId = rc.AuditRef->Id;
  }
  writer->Submit(std::move(entry));
  return {};
}

// Reads the table only: entries still queued or in a batch being written do not appear yet.
model::PageResult<entity::Audit> SearchAudit(const repository::AuditFilter& filter,
                                             const model::PageParam& page) {
  return persistence::AuditDao.Search(filter, page);
}

}  // namespace application
