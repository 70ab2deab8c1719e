#include "devops/infrastructure/machine/registry.h"

#include <future>
#include <optional>

namespace machine {

namespace {

using CliResult = utils::Result<std::shared_ptr<Cli>>;

}  // namespace

// One dial under way; every first caller for its id waits on `result`, which is empty
// when the dial's lookup threw.
struct Registry::Dial {
  std::promise<std::optional<CliResult>> promise;
  std::shared_future<std::optional<CliResult>> result = promise.get_future().share();
  bool dropped = false;  // the record changed meanwhile: the result is not cached
};

struct Registry::Cache {
  struct Entry {
    std::shared_ptr<Cli> cli;
    std::chrono::steady_clock::time_point checked;  // last compared with its record
  };
  mutable std::mutex mu;
  std::map<uint64_t, Entry> clients;
  std::map<uint64_t, std::shared_ptr<Dial>> dialing;
};

Registry::Registry(std::shared_ptr<KnownHosts> keys, CliOptions options)
    : keys_(std::move(keys)), options_(options), clientCache(std::make_shared<Cache>()) {}

Registry::~Registry() {
  Clear();
}

void Registry::Clear() {
  std::map<uint64_t, Cache::Entry> gone;
  {
    std::lock_guard lock(clientCache->mu);
    gone.swap(clientCache->clients);
  }
}

utils::Result<std::shared_ptr<Cli>> Registry::newClient(std::shared_ptr<const Info> machine,
                                                        uint64_t id) {
  if (!machine) return utils::NotFound("机器不存在");
  std::weak_ptr<Cache> cache = clientCache;
  return Cli::Connect(std::move(machine), keys_, options_, [cache, id](Cli* cli) {
    auto c = cache.lock();
    if (!c) return;
    std::shared_ptr<Cli> dropped;  // released outside the lock
    std::lock_guard lock(c->mu);
    auto it = c->clients.find(id);
    if (it != c->clients.end() && it->second.cli.get() == cli) {
      dropped = std::move(it->second.cli);
      c->clients.erase(it);
    }
  });
}

void Registry::CheckRecords(RecordSourceFunc source, std::chrono::milliseconds every) {
  recordSource_ = std::move(source);
  checkEvery_ = every;
}

std::shared_ptr<Cli> Registry::cached(uint64_t machineId) {
  std::shared_ptr<Cli> cli;
  std::shared_ptr<Cli> dead;  // released outside the lock
  {
    std::lock_guard lock(clientCache->mu);
    auto it = clientCache->clients.find(machineId);
    if (it == clientCache->clients.end()) return nullptr;
    if (!it->second.cli->Alive()) {
      dead = std::move(it->second.cli);
      clientCache->clients.erase(it);
      return nullptr;
    }
    cli = it->second.cli;
    const auto now = std::chrono::steady_clock::now();
    if (!recordSource_ || now - it->second.checked < checkEvery_) return cli;
    // This caller checks; hits meanwhile use the client as it is.
    it->second.checked = now;
  }
  const std::optional<std::string> source = recordSource_(machineId);
  if (source && *source == cli->Machine().Source) return cli;
  // Edited or removed through another instance: the next dial reads the record again.
  Drop(machineId, cli.get());
  return nullptr;
}

utils::Result<std::shared_ptr<Cli>> Registry::GetCli(uint64_t machineId,
                                                     const GetMachineFunc& getMachine) {
  if (auto cli = cached(machineId)) return cli;
  std::shared_ptr<Dial> dial;
  bool ours = false;
  {
    std::lock_guard lock(clientCache->mu);
    // Stored by a dial that ended since the look above.
    if (auto it = clientCache->clients.find(machineId);
        it != clientCache->clients.end() && it->second.cli->Alive()) {
      return it->second.cli;
    }
    auto& slot = clientCache->dialing[machineId];
    if (!slot) {
      slot = std::make_shared<Dial>();
      ours = true;
    }
    dial = slot;
  }
  if (!ours) {
    if (const auto& shared = dial->result.get()) return *shared;
    // The dialer's lookup threw; ours may fare otherwise (or throws on this thread).
    return GetCli(machineId, getMachine);
  }

  std::optional<CliResult> result;
  try {
    result.emplace(newClient(getMachine(machineId), machineId));
  } catch (...) {
    // The lookup failed outright: nothing is stored, and the waiters try for themselves.
    EndDial(machineId, dial, nullptr);
    throw;
  }
  EndDial(machineId, dial, &*result);
  return std::move(*result);
}

void Registry::EndDial(uint64_t machineId, const std::shared_ptr<Dial>& dial,
                       const utils::Result<std::shared_ptr<Cli>>* result) {
  {
    std::lock_guard lock(clientCache->mu);
    auto it = clientCache->dialing.find(machineId);
    if (it != clientCache->dialing.end() && it->second == dial) clientCache->dialing.erase(it);
    // A failed dial is not cached, so the next call tries again.
    if (result && *result && !dial->dropped) {
      clientCache->clients[machineId] = {result->Value(), std::chrono::steady_clock::now()};
    }
  }
  dial->promise.set_value(result ? std::optional<CliResult>(*result) : std::nullopt);
}

utils::Err Registry::TestConn(const Info& m, KeyChange* changed) {
  auto conn = Conn::Dial(EndpointOf(m, options_), *keys_, {}, changed);
  if (!conn) return conn.Failure();
  return {};
}

void Registry::Drop(uint64_t machineId, const Cli* cli) {
  std::shared_ptr<Cli> dropped;
  std::lock_guard lock(clientCache->mu);
  auto it = clientCache->clients.find(machineId);
  if (it != clientCache->clients.end() && it->second.cli.get() == cli) {
    dropped = std::move(it->second.cli);
    clientCache->clients.erase(it);
  }
}

void Registry::Drop(uint64_t machineId) {
  std::shared_ptr<Cli> dropped;
  std::lock_guard lock(clientCache->mu);
  if (auto it = clientCache->clients.find(machineId); it != clientCache->clients.end()) {
    dropped = std::move(it->second.cli);
    clientCache->clients.erase(it);
  }
  // A dial that read the old record still answers its callers but is not kept; the next
  // caller starts a dial of its own.
  if (auto it = clientCache->dialing.find(machineId); it != clientCache->dialing.end()) {
    it->second->dropped = true;
    clientCache->dialing.erase(it);
  }
}

size_t Registry::Size() const {
  std::lock_guard lock(clientCache->mu);
  return clientCache->clients.size();
}

namespace {

std::mutex processMu;
Registry* process = nullptr;  // never destroyed: loop threads may outlive static teardown

Registry& Process() {
  std::lock_guard lock(processMu);
  if (!process) {
    process =
        new Registry(std::make_shared<KnownHosts>(std::filesystem::path("data") / "known_hosts"));
  }
  return *process;
}

}  // namespace

void InitRegistry(const std::filesystem::path& dataDir, CliOptions options) {
  std::lock_guard lock(processMu);
  if (!process)
    process = new Registry(std::make_shared<KnownHosts>(dataDir / "known_hosts"), options);
}

void InitRegistry(std::shared_ptr<KnownHosts> keys, CliOptions options) {
  std::lock_guard lock(processMu);
  if (!process) process = new Registry(std::move(keys), options);
}

utils::Result<std::shared_ptr<Cli>> GetCli(uint64_t machineId, const GetMachineFunc& getMachine) {
  return Process().GetCli(machineId, getMachine);
}

utils::Err TestConn(const Info& machine, KeyChange* changed) {
  return Process().TestConn(machine, changed);
}

void DropCli(uint64_t machineId) {
  Process().Drop(machineId);
}

void CheckRecords(RecordSourceFunc source, std::chrono::milliseconds every) {
  Process().CheckRecords(std::move(source), every);
}

KnownHosts& HostKeys() {
  return Process().Keys();
}

void CloseClients() {
  Process().Clear();
}

size_t CachedClients() {
  return Process().Size();
}

}  // namespace machine
