// The service: reads its configuration, opens the system database, builds the router
// and serves until a stop signal.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/config/config.h"
#include "base/ctx/init.h"
#include "base/ctx/token.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/orm/pool.h"
#include "base/starter/starter.h"
#include "base/utils/secret_box.h"
#include "devops/application/access_app.h"
#include "devops/application/audit_app.h"
#include "devops/application/db_app.h"
#include "devops/application/machine_app.h"
#include "devops/application/script_batch_app.h"
#include "devops/application/script_run_app.h"
#include "devops/application/terminal_session_app.h"
#include "devops/infrastructure/db/db.h"
#include "devops/infrastructure/machine/open_terminals.h"
#include "devops/infrastructure/machine/registry.h"
#include "devops/infrastructure/persistence/db_repo.h"
#include "devops/infrastructure/persistence/host_key_repo.h"
#include "devops/infrastructure/persistence/machine_repo.h"
#include "devops/infrastructure/persistence/schema_version.h"
#include "devops/initialize/router.h"

namespace {

constexpr std::size_t kMinJwtKeyBytes = 32;

// The permission check before every handler, the operation log and its audit entry
// after it.
void InstallInterceptors() {
  ctx::RegisterInterceptors();
  ctx::UseAfterHandlerInterceptor(application::AuditHandler);
}

// What the router and the token check cannot do without.
void CheckServer(mlog::Logger& log, const config::Config& conf) {
  if (!conf.Server) log.Panic("未找到服务配置信息");
  const config::Server& server = *conf.Server;
  if (server.JwtKey.empty()) log.Panic("未配置jwt-key");
  if (server.Port < 1 || server.Port > 65535) {
    log.Panic(fmt::format("端口配置无效: {}", server.Port));
  }
  if (server.MaxBodyBytes <= 0) {
    log.Panic(fmt::format("max-body-bytes配置无效: {}", server.MaxBodyBytes));
  }
  auto positive = [&](std::string_view key, std::int64_t value) {
    if (value <= 0) log.Panic(fmt::format("{}配置无效: {}", key, value));
  };
  positive("header-timeout", server.HeaderTimeout);
  positive("max-public-body-bytes", server.MaxPublicBodyBytes);
  positive("body-idle-timeout", server.BodyIdleTimeout);
  positive("max-upload-bytes", server.MaxUploadBytes);
  positive("max-connections", server.MaxConnections);
  positive("login-max-failures", server.LoginMaxFailures);
  positive("login-max-failures-per-address", server.LoginMaxFailuresPerAddress);
  positive("login-lockout-seconds", server.LoginLockoutSeconds);
  positive("audit-days", server.AuditDays);
  positive("audit-queue", server.AuditQueue);
  positive("max-result-bytes", conf.Db.MaxResultBytes);
  positive("max-rows", conf.Db.MaxRows);
  positive("max-output-bytes", conf.Script.MaxOutputBytes);
  positive("history-days", conf.Script.HistoryDays);
  positive("record-retention-days", conf.Terminal.RecordRetentionDays);
  positive("keepalive-seconds", conf.Ssh.KeepaliveSeconds);
  positive("cache-check-ms", server.CacheCheckMs);
  auto notNegative = [&](std::string_view key, std::int64_t value) {
    if (value < 0) log.Panic(fmt::format("{}配置无效: {}", key, value));
  };
  notNegative("min-free-disk-bytes", server.MinFreeDiskBytes);
  notNegative("drain-seconds", server.DrainSeconds);
  notNegative("shutdown-timeout", server.ShutdownTimeout);
  notNegative("query-timeout", conf.Db.QueryTimeout);
  if (conf.Mysql) {
    notNegative("read-timeout", conf.Mysql->ReadTimeout);
    notNegative("write-timeout", conf.Mysql->WriteTimeout);
    notNegative("conn-max-idle-seconds", conf.Mysql->ConnMaxIdleSeconds);
  }
  if (server.JwtKey.size() < kMinJwtKeyBytes) {
    log.Warn(fmt::format("jwt-key长度不足{}字节，建议使用更长的随机密钥", kMinJwtKeyBytes));
  }
  if (utils::Err err = ctx::InitTokens(server.JwtKey)) log.Panic("初始化token失败: " + err->Text);
}

machine::CliOptions SshOptions(const config::Ssh& ssh) {
  machine::CliOptions options;
  options.Keepalive = std::chrono::seconds(ssh.KeepaliveSeconds);
  return options;
}

// Stored secrets are sealed with the configured key file, shared by every replica, or
// else with the data directory's own key.
void InitSecrets(mlog::Logger& log, const config::Server& server) {
  auto box = server.SecretKeyFile.empty() ? utils::SecretBox::Load(server.DataDir)
                                          : utils::SecretBox::LoadFile(server.SecretKeyFile);
  if (!box) log.Panic("读取密钥文件失败: " + box.Failure().Text);
  utils::SetDefaultSecretBox(*box);
  application::WarnUnreadableSecrets(**box, persistence::MachineDao, persistence::DbDao);
}

// This instance as the host keys it pins first name it.
std::string InstanceName(const config::Server& server) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  return fmt::format("{}:{}", host, server.Port);
}

// Host keys are pinned in the system database, where every replica checks them; the
// keys of a data directory's known_hosts file from before are copied in once.
void InitHostKeys(mlog::Logger& log, const config::Server& server) {
  const std::string self = InstanceName(server);
  const std::filesystem::path file = std::filesystem::path(server.DataDir) / "known_hosts";
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    auto imported = machine::ImportKnownHosts(file, persistence::HostKeyDao, self);
    if (!imported) log.Panic("导入主机密钥失败: " + file.string() + ": " + imported.Failure().Text);
    // Renamed, so a key reset later is not brought back by the next start.
    const std::filesystem::path done = file.string() + ".imported";
    std::filesystem::rename(file, done, ec);
    if (ec) {
      log.Warn(fmt::format("已导入 {} 中的 {} 个主机密钥，但无法改名为 {}: {}", file.string(),
                           *imported, done.string(), ec.message()));
    } else {
      log.Info(fmt::format("已导入 {} 中的 {} 个主机密钥，原文件改名为 {}", file.string(),
                           *imported, done.string()));
    }
  }
  auto keys = std::make_shared<machine::KnownHosts>(
      std::shared_ptr<const machine::HostKeyStore>(&persistence::HostKeyDao,
                                                   [](const machine::HostKeyStore*) {}),
      self);
  machine::InitRegistry(std::move(keys), SshOptions(global::Config->Ssh));
}

// Another replica may edit a host or database at any time: cached connections compare
// themselves with their records now and then.
void InitCacheChecks(const config::Server& server) {
  const std::chrono::milliseconds every(server.CacheCheckMs);
  application::CheckCachedHosts(every);
  application::CheckCachedDbs(every);
}

// The tables must be those this build was written for; the service alters none.
void CheckSchemaVersion(mlog::Logger& log, orm::Pool& pool) {
  auto version = persistence::ReadSchemaVersion(pool);
  if (!version) log.Panic("读取数据库结构版本失败: " + version.Failure().Text);
  const std::int64_t required = persistence::RequiredSchemaVersion();
  if (*version < required) {
    log.Panic(fmt::format("数据库结构版本为 {}，需要 {}：请先运行 devops-admin db migrate",
                          *version, required));
  }
  if (*version > required) {
    log.Warn(fmt::format("数据库结构版本为 {}，高于本程序所需的 {}", *version, required));
  }
}

// What a stopping service ends besides its HTTP connections.
starter::StopHooks StopHooks() {
  starter::StopHooks hooks;
  hooks.CloseTerminals = [] { machine::Terminals().CloseAll("服务重启"); };
  hooks.Release = [] {
    machine::CloseClients();
    db::CloseDbInstances();
    if (global::Db) global::Db->SetMaxIdleConns(0);
  };
  return hooks;
}

}  // namespace

int main(int argc, char** argv) {
  // A client gone mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread exists, so that all of them leave the stop signals alone.
  starter::CatchStopSignals();

  mlog::Logger& log = *global::Log;
  mlog::InstallSignalHandlers();

  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    fmt::print(stderr, "读取当前目录失败: {}\n", ec.message());
    return 2;
  }
  const config::CmdLine cmd = config::ParseCmdLine(argc, argv, cwd.string());
  if (cmd.Exit) {
    std::fputs(cmd.Stdout.c_str(), stdout);
    std::fputs(cmd.Stderr.c_str(), stderr);
    return cmd.Status;
  }
  const std::string& path = config::StartConfigParam().ConfigFilePath;
  auto conf = config::Load(path);
  if (!conf) {
    fmt::print(stderr, "读取配置文件[{}]失败: {}\n", path, conf.Failure().Text);
    return 2;
  }
  global::Config = *conf;

  InstallInterceptors();

  global::Db = starter::GormMysql();
  CheckSchemaVersion(log, *global::Db);

  CheckServer(log, *global::Config);
  application::InitAccess(std::chrono::milliseconds(global::Config->Server->CacheCheckMs));
  InitSecrets(log, *global::Config->Server);
  InitHostKeys(log, *global::Config->Server);
  InitCacheChecks(*global::Config->Server);
  application::InitTerminalSessions(*global::Config);
  application::InitScriptRuns(*global::Config);
  application::InitScriptBatches(*global::Config);
  application::InitAudit(*global::Config);
  auto router = initialize::InitRouter();
  starter::RunWebServer(*router, StopHooks());
}
