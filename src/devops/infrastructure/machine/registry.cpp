#include "devops/infrastructure/machine/registry.h"

namespace machine {

struct Registry::Cache {
  mutable std::mutex mu;
  std::map<uint64_t, std::shared_ptr<Cli>> clients;
};

Registry::Registry(std::shared_ptr<KnownHosts> keys, CliOptions options)
    : keys_(std::move(keys)), options_(options), clientCache(std::make_shared<Cache>()) {}

Registry::~Registry() {
  std::map<uint64_t, std::shared_ptr<Cli>> gone;
  {
    std::lock_guard lock(clientCache->mu);
    gone.swap(clientCache->clients);
  }
}

utils::Result<std::shared_ptr<Cli>> Registry::newClient(std::shared_ptr<const Info> machine,
                                                        uint64_t id) {
  if (!machine) return utils::Error{"机器不存在"};
  std::weak_ptr<Cache> cache = clientCache;
  return Cli::Connect(std::move(machine), keys_, options_, [cache, id](Cli* cli) {
    auto c = cache.lock();
    if (!c) return;
    std::shared_ptr<Cli> dropped;  // released outside the lock
    std::lock_guard lock(c->mu);
    auto it = c->clients.find(id);
    if (it != c->clients.end() && it->second.get() == cli) {
      dropped = std::move(it->second);
      c->clients.erase(it);
    }
  });
}

utils::Result<std::shared_ptr<Cli>> Registry::GetCli(uint64_t machineId,
                                                     const GetMachineFunc& getMachine) {
  std::lock_guard serial(mutex);
  {
    std::lock_guard lock(clientCache->mu);
    auto it = clientCache->clients.find(machineId);
    if (it != clientCache->clients.end()) {
      if (it->second->Alive()) return it->second;
      clientCache->clients.erase(it);
    }
  }
  auto cli = newClient(getMachine(machineId), machineId);
  if (!cli) return cli;
  std::lock_guard lock(clientCache->mu);
  clientCache->clients[machineId] = *cli;
  return cli;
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
  if (it != clientCache->clients.end() && it->second.get() == cli) {
    dropped = std::move(it->second);
    clientCache->clients.erase(it);
  }
}

void Registry::Drop(uint64_t machineId) {
  std::shared_ptr<Cli> dropped;
  std::lock_guard lock(clientCache->mu);
  auto it = clientCache->clients.find(machineId);
  if (it == clientCache->clients.end()) return;
  dropped = std::move(it->second);
  clientCache->clients.erase(it);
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

void InitRegistry(const std::filesystem::path& dataDir) {
  std::lock_guard lock(processMu);
  if (!process) process = new Registry(std::make_shared<KnownHosts>(dataDir / "known_hosts"));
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

KnownHosts& HostKeys() {
  return Process().Keys();
}

}  // namespace machine
