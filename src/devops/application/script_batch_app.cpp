/*
 * Runs one script on several hosts at once and keeps the results of each batch in memory. Start
 * records a Batch in batches_ and launches detached workers; each takes the next host under the
 * batch's own mutex, runs it through RunHost and writes the result back under that mutex. Get
 * copies this state out, while Cancel empties the queue and raises a flag for the running
 * commands. Where both locks are held, mu_ is taken before Batch::mu. Workers use the
 * ScriptBatches object itself, so its destructor has to outwait them.
 */
#include "devops/application/script_batch_app.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>

#include "base/biz/biz_error.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "devops/infrastructure/machine/cli.h"

namespace application {

namespace {

constexpr std::size_t kMaxRunning = 10;  // batches running at once
constexpr std::size_t kKeptEnded = 100;  // ended batches still answered

constexpr std::string_view kQueued = "queued";
constexpr std::string_view kRunning = "running";
constexpr std::string_view kOk = "ok";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kDone = "done";

constexpr std::string_view kNotThisHost = "该脚本不属于该机器";

// An id no host has: a host the account may not use is looked up as this one, so it
// fails exactly as a missing host does.
constexpr std::uint64_t kNoHostId = std::numeric_limits<std::int64_t>::max();

std::unique_ptr<ScriptBatches>& Instance() {
  static std::unique_ptr<ScriptBatches> instance;
  return instance;
}

}  // namespace

// id and request are set before the workers start and only read afterwards, so they need no lock.
// hosts, next and active are guarded by mu; cancelled is atomic because a running command reads it
// without mu.
struct ScriptBatches::Batch {
  std::uint64_t id = 0;
  BatchRequest request;
  std::atomic<bool> cancelled{false};

  mutable std::mutex mu;
  std::vector<vo::ScriptBatchHostVO> hosts;
  std::size_t next = 0;          // the first host not taken yet
  std::size_t active = 0;        // workers still running
  std::condition_variable idle;  // told when the last worker is done

  bool Ended() const {
    std::lock_guard lock(mu);
    return active == 0;
  }
  void WaitEnded() {
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return active == 0; });
  }
};

ScriptBatches::ScriptBatches(const IMachine& machines, const ScriptRuns* runs,
                             std::size_t maxOutputBytes)
    : machines_(machines), runs_(runs), maxOutputBytes_(maxOutputBytes) {}

// Swapping the map out means mu_ is not held during the wait. Every batch is cancelled before the
// first wait, so they wind down side by side instead of one after another.
ScriptBatches::~ScriptBatches() {
  std::map<std::uint64_t, std::shared_ptr<Batch>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(batches_);
  }
  for (auto& [id, batch] : all) Cancel(*batch);
  for (auto& [id, batch] : all) batch->WaitEnded();
}

std::uint64_t ScriptBatches::Start(BatchRequest request) {
  auto batch = std::make_shared<Batch>();
  const std::size_t n = request.MachineIds.size();
  batch->hosts.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch->hosts[i].MachineId = request.MachineIds[i];
    if (i < request.MachineNames.size()) batch->hosts[i].Name = request.MachineNames[i];
    batch->hosts[i].State = std::string(kQueued);
  }
  // At least one worker, but no more than there are hosts: 3 hosts with Concurrency 10 give 3
  // workers, 25 hosts with Concurrency 0 give 1. No hosts give 0 workers, and such a batch counts
  // as ended from the start.
  const std::size_t workers =
      std::min<std::size_t>(n, static_cast<std::size_t>(std::max(request.Concurrency, 1)));
  batch->request = std::move(request);

  // Called before mu_ is taken below, because Forget locks it too and a std::mutex must not be
  // locked twice by one thread.
  Forget();
  {
    // Count, check and insertion share one lock, so two callers cannot both take the last free
    // place. A refusal uses up no id.
    std::lock_guard lock(mu_);
    std::size_t running = 0;
    for (auto& [id, b] : batches_) running += b->Ended() ? 0 : 1;
    biz::IsTrue(running < kMaxRunning, "批量执行任务过多，请稍后再试");
    batch->id = ++lastId_;
    batches_.emplace(batch->id, batch);
    // Workers are counted before any starts, so the batch never looks ended early.
    std::lock_guard hostsLock(batch->mu);
    batch->active = workers;
    // Detached, each holding the batch: a finished worker gives its stack back at once
    // instead of keeping it until the batch is forgotten.
    std::size_t started = 0;
    try {
      for (; started < workers; ++started) {
        std::thread([this, batch] { Work(*batch); }).detach();
      }
    } catch (const std::system_error&) {
      // Only the started workers will count down; with the full number, active would stay above 0
      // and the destructor would wait forever.
      batch->active = started;
      throw;
    }
  }
  return batch->id;
}

// Ended batches beyond the kept number go, oldest first.
void ScriptBatches::Forget() {
  std::vector<std::shared_ptr<Batch>> gone;
  {
    std::lock_guard lock(mu_);
    std::size_t ended = 0;
    for (auto& [id, b] : batches_) ended += b->Ended() ? 1 : 0;
    // Ids rise and the map is ordered by them, so older batches come first: with 103 ended, the
    // three lowest ended ids go. Running batches are stepped over.
    for (auto it = batches_.begin(); it != batches_.end() && ended > kKeptEnded;) {
      if (it->second->Ended()) {
        gone.push_back(it->second);
        it = batches_.erase(it);
        --ended;
      } else {
        ++it;
      }
    }
  }
}

void ScriptBatches::Work(Batch& batch) {
  for (;;) {
    std::size_t index = 0;
    {
      // Taking the host and marking it running is one step under the lock, so Cancel finds a host
      // either still queued or already taken.
      std::lock_guard lock(batch.mu);
      if (batch.next >= batch.hosts.size()) break;
      index = batch.next++;
      batch.hosts[index].State = std::string(kRunning);
      batch.hosts[index].StartTime = utils::DateTime::Now(true);
    }
    RunHost(batch, index);
  }
  std::lock_guard lock(batch.mu);
  if (--batch.active == 0) batch.idle.notify_all();
}

void ScriptBatches::RunHost(Batch& batch, std::size_t index) {
  const BatchRequest& req = batch.request;
  const std::uint64_t machineId = req.MachineIds[index];
  std::string state(kFailed);
  std::optional<std::int64_t> exitStatus;
  std::string output;

  // Publishes the result in one locked step. It moves state and output away, so each path calls it
  // once, as its last act. The index stays valid because hosts is not resized after Start.
  auto finish = [&] {
    std::lock_guard lock(batch.mu);
    vo::ScriptBatchHostVO& host = batch.hosts[index];
    host.State = std::move(state);
    host.ExitStatus = exitStatus;
    host.Output = std::move(output);
    host.EndTime = utils::DateTime::Now(true);
  };

  if (req.Script.MachineId != entity::kSharedScriptMachineId && req.Script.MachineId != machineId) {
    output = std::string(kNotThisHost);
    return finish();
  }
  std::shared_ptr<machine::Cli> cli;
  try {
    const bool hidden = std::binary_search(req.Hidden.begin(), req.Hidden.end(), machineId);
    cli = machines_.GetCli(hidden ? kNoHostId : machineId);
  } catch (const biz::BizError& e) {
    // The dial's own reason is what the operator needs to see per host.
    output = e.Cause().empty() ? e.Error() : e.Error() + "：" + e.Cause();
    return finish();
  }
  // The batch may have been cancelled while the client was being obtained; leaving here starts no
  // command and writes no history row.
  if (batch.cancelled) {
    state = std::string(kCancelled);
    return finish();
  }

  machine::RunOptions options;
  options.MaxOutputBytes = maxOutputBytes_;
  options.Abandoned = [&batch] { return batch.cancelled.load(); };
  options.AbandonSignal = "TERM";
  auto execute = [&]() -> utils::Result<machine::RunOutcome> {
    if (runs_ == nullptr) return cli->Execute(req.Shell, options);
    entity::ScriptRun row;
    row.Kind = std::string(entity::run_kind::kBatch);
    row.BatchId = batch.id;
    row.ScriptId = req.ScriptId;
    row.ScriptName = req.Script.Name;
    row.MachineId = machineId;
    row.MachineName = cli->Machine().Name;
    row.AccountId = req.Account.Id;
    row.AccountName = req.Account.Username;
    row.Script = req.Shell;
    return runs_->Record(row, *cli, req.Shell, options);
  };
  auto outcome = execute();
  if (!outcome) {
    output = "执行命令失败：" + outcome.Failure().Text;
    return finish();
  }
  // A stopped command keeps the output it had produced, but its host gets no exit status.
  if (outcome->Abandoned) {
    state = std::string(kCancelled);
    output = std::move(outcome->Output);
    return finish();
  }
  if (auto status = machine::ExitStatusOf(outcome->Report)) exitStatus = *status;
  const bool ok = !machine::ExitError(outcome->Report);
  state = std::string(ok ? kOk : kFailed);
  output = std::move(outcome->Output);
  if (outcome->Truncated) {
    if (!output.empty() && output.back() != '\n') output += '\n';
    output += machine::TruncationNote(maxOutputBytes_);
  }
  finish();
}

// Null both for an unknown id and for a batch the viewer may not see, so callers cannot tell the
// two apart. The returned share keeps the batch alive even if Forget drops it meanwhile.
std::shared_ptr<ScriptBatches::Batch> ScriptBatches::find(std::uint64_t id,
                                                          const BatchViewer& who) const {
  std::lock_guard lock(mu_);
  auto it = batches_.find(id);
  if (it == batches_.end()) return nullptr;
  if (!who.All && it->second->request.Account.Id != who.AccountId) return nullptr;
  return it->second;
}

std::optional<vo::ScriptBatchVO> ScriptBatches::Get(std::uint64_t id,
                                                    const BatchViewer& who) const {
  std::shared_ptr<Batch> batch = find(id, who);
  if (!batch) return std::nullopt;
  vo::ScriptBatchVO out;
  out.Id = batch->id;
  out.ScriptId = batch->request.ScriptId;
  out.ScriptName = batch->request.Script.Name;
  out.Concurrency = batch->request.Concurrency;
  std::lock_guard lock(batch->mu);
  out.Hosts = batch->hosts;
  // A cancelled batch still reads as running until its last worker is done.
  if (batch->active > 0) {
    out.State = std::string(kRunning);
  } else {
    out.State = std::string(batch->cancelled ? kCancelled : kDone);
  }
  return out;
}

// With 5 hosts and next at 2, hosts 2 to 4 become cancelled here, while 0 and 1 are left to their
// workers. Moving next to the end makes the workers leave their loop, and a second call finds no
// queued host to change.
void ScriptBatches::Cancel(Batch& batch) {
  batch.cancelled = true;
  std::lock_guard lock(batch.mu);
  const utils::DateTime now = utils::DateTime::Now(true);
  for (std::size_t i = batch.next; i < batch.hosts.size(); ++i) {
    batch.hosts[i].State = std::string(kCancelled);
    batch.hosts[i].EndTime = now;
  }
  batch.next = batch.hosts.size();
}

bool ScriptBatches::Cancel(std::uint64_t id, const BatchViewer& who) {
  std::shared_ptr<Batch> batch = find(id, who);
  if (!batch) return false;
  Cancel(*batch);
  return true;
}

ScriptBatches* ScriptBatchService() {
  return Instance().get();
}

// InitScriptRuns has to come first: the history pointer is fetched here once, and if it is still
// null the batches write no rows. A negative limit becomes 0 instead of wrapping to a huge size.
void InitScriptBatches(const config::Config& conf) {
  const std::size_t maxOutput =
      conf.Script.MaxOutputBytes > 0 ? static_cast<std::size_t>(conf.Script.MaxOutputBytes) : 0;
  Instance() = std::make_unique<ScriptBatches>(Machine, ScriptRunService(), maxOutput);
}

}  // namespace application
