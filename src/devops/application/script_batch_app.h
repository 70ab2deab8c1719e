#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/model/login_account.h"
#include "devops/apis/vo/script_batch_vo.h"
#include "devops/application/machine_app.h"
#include "devops/application/script_run_app.h"
#include "devops/domain/entity/machine_script.h"

namespace application {

/// What a batch runs: one filled script on the named hosts, at most Concurrency at once.
struct BatchRequest {
  std::uint64_t ScriptId = 0;
  entity::MachineScript Script;  // Name and MachineId read
  std::string Shell;             // the script as filled
  std::vector<std::uint64_t> MachineIds;
  std::vector<std::string> MachineNames;  // beside MachineIds, empty for unknown hosts
  // Of MachineIds, ascending: the hosts the account may not use; each fails as a host
  // that does not exist.
  std::vector<std::uint64_t> Hidden;
  int Concurrency = 10;
  model::LoginAccount Account;
};

/// Who asks about a batch: an admin sees every batch, anyone else only the batches the
/// account started.
struct BatchViewer {
  std::uint64_t AccountId = 0;
  bool All = false;
};

/// The batches of the service, kept in memory (the last ones that ended, and every one
/// still running). Each batch runs on threads of its own; destruction cancels what
/// runs and waits for it. Thread-safe.
class ScriptBatches {
 public:
  /// runs may be null: then no history row is written.
  ScriptBatches(const IMachine& machines, const ScriptRuns* runs, std::size_t maxOutputBytes);
  ~ScriptBatches();
  ScriptBatches(const ScriptBatches&) = delete;
  ScriptBatches& operator=(const ScriptBatches&) = delete;

  /// Starts a batch and answers its id; raises BizError "批量执行任务过多，请稍后再试"
  /// when too many run already.
  std::uint64_t Start(BatchRequest request);
  /// The batch as it stands; none when there is no such batch (or no longer) or who may
  /// not see it.
  std::optional<vo::ScriptBatchVO> Get(std::uint64_t id, const BatchViewer& who) const;
  /// Cancels the batch: queued hosts become "cancelled" at once, running ones once their
  /// command is stopped. False when there is no such batch or who may not see it.
  bool Cancel(std::uint64_t id, const BatchViewer& who);

  struct Batch;

 private:
  void Work(Batch& batch);
  void RunHost(Batch& batch, std::size_t index);
  void Forget();
  std::shared_ptr<Batch> find(std::uint64_t id, const BatchViewer& who) const;
  static void Cancel(Batch& batch);

  const IMachine& machines_;
  const ScriptRuns* runs_;
  const std::size_t maxOutputBytes_;
  mutable std::mutex mu_;
  std::uint64_t lastId_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Batch>> batches_;
};

/// The service's instance: made by InitScriptBatches, null before.
ScriptBatches* ScriptBatchService();

/// Makes the instance over the host service and the run history.
void InitScriptBatches(const config::Config& conf);

}  // namespace application
