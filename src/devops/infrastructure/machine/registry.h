#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/utils/error.h"
#include "devops/infrastructure/machine/cli.h"

namespace machine {

/// The caller's lookup of a host record by id; null when no record has that id.
using GetMachineFunc = std::function<std::shared_ptr<const Info>(uint64_t machineId)>;
/// A fresh read of a host record's connection fields (Info::Source of what the record
/// holds now); none when the record is gone.
using RecordSourceFunc = std::function<std::optional<std::string>(uint64_t machineId)>;

/// One cached client per host id. A client is made on first use and dropped as soon as
/// its connection is found gone, so the next use dials afresh. Thread-safe.
class Registry {
 public:
  explicit Registry(std::shared_ptr<KnownHosts> keys, CliOptions options = {});
  ~Registry();

  /// The cached client for `machineId`, or a newly connected one. The lock guards the
  /// map only: a cached client is returned at once, whatever dials are under way. The
  /// first callers for one id share one dial (`getMachine` of the caller that started
  /// it is used); other ids dial in parallel. Fails with "机器不存在" (Kind NotFound) when
  /// `getMachine` finds no record, or with the dial's error; nothing is stored then. What
  /// `getMachine` throws reaches its own caller only.
  utils::Result<std::shared_ptr<Cli>> GetCli(uint64_t machineId, const GetMachineFunc& getMachine);
  /// Opens a separate connection with the same settings and closes it at once. When the
  /// host key has changed, `changed` (if given) receives both fingerprints.
  utils::Err TestConn(const Info& machine, KeyChange* changed = nullptr);
  /// From now on a cached client found more than `every` after its last check is checked
  /// again by the caller that finds it: dropped (and dialled afresh) when `source` gives
  /// other connection fields than it was made from, or none. Set before the first GetCli.
  void CheckRecords(RecordSourceFunc source, std::chrono::milliseconds every);
  /// Removes the entry of `machineId` if it still holds `cli`.
  void Drop(uint64_t machineId, const Cli* cli);
  /// Removes the entry of `machineId`, whatever it holds, and keeps a dial under way for
  /// it from being stored: the next GetCli reads the record again. Users of the old
  /// client keep it until they are done (open terminals are not cut).
  void Drop(uint64_t machineId);
  KnownHosts& Keys() const { return *keys_; }
  /// Entries held.
  size_t Size() const;
  /// Drops every entry, closing the connections nobody else holds (a stopping
  /// service's last step).
  void Clear();

  struct Cache;
  struct Dial;

 private:
  /// Ends the dial `dial` of `machineId`: stores a connected client unless dropped
  /// meanwhile and wakes its waiters with `result` (null: the lookup threw, and each
  /// waiter then tries on its own).
  void EndDial(uint64_t machineId, const std::shared_ptr<Dial>& dial,
               const utils::Result<std::shared_ptr<Cli>>* result);
  /// Drops itself from the entry `id` once its connection is gone.
  utils::Result<std::shared_ptr<Cli>> newClient(std::shared_ptr<const Info> machine, uint64_t id);

  /// The cached client of the id when it may be used as it is; null when there is none or
  /// it was just dropped as gone or made from an outdated record.
  std::shared_ptr<Cli> cached(uint64_t machineId);

  std::shared_ptr<KnownHosts> keys_;
  CliOptions options_;
  RecordSourceFunc recordSource_;
  std::chrono::milliseconds checkEvery_{0};
  std::shared_ptr<Cache> clientCache;
};

/// Points the process-wide registry's host-key store at `dataDir`/known_hosts (default
/// ./data) and sets its client options. Called once at start, before the first GetCli.
void InitRegistry(const std::filesystem::path& dataDir, CliOptions options = {});
/// The same with the given host-key store.
void InitRegistry(std::shared_ptr<KnownHosts> keys, CliOptions options);

/// The process-wide registry's operations.
utils::Result<std::shared_ptr<Cli>> GetCli(uint64_t machineId, const GetMachineFunc& getMachine);
utils::Err TestConn(const Info& machine, KeyChange* changed = nullptr);
/// Drops the cached client of a host whose record changed or went away.
void DropCli(uint64_t machineId);
/// The process-wide registry's Registry::CheckRecords.
void CheckRecords(RecordSourceFunc source, std::chrono::milliseconds every);
/// The process-wide registry's host-key store.
KnownHosts& HostKeys();
/// Closes the process-wide registry's connections; see Registry::Clear.
void CloseClients();
/// Hosts with a cached client in the process-wide registry.
size_t CachedClients();

}  // namespace machine
