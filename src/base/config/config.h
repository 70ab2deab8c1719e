#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utils/error.h"
#include "base/utils/yml.h"

namespace config {

/// The command-line settings.
struct CmdConfigParam {
  /// Absolute path of the configuration file.
  std::string ConfigFilePath;
};

/// What the command line asks for.
struct CmdLine {
  bool Exit = false;  // usage or an error was printed: end with Status
  int Status = 0;
  std::string Stdout;  // text for standard output (the usage asked for with -h)
  std::string Stderr;  // text for standard error (a bad option and the usage)
};

/// Parses "-e path" (also "-e=path", "--e path"), "-h"; fills the process-wide
/// command-line settings with the path made absolute against cwd. An unknown option,
/// or -e without a value, asks for exit status 2 with the error and the usage.
CmdLine ParseCmdLine(int argc, const char* const* argv, const std::string& cwd);

/// The settings of the last ParseCmdLine.
const CmdConfigParam& StartConfigParam();

/// The `app` section: name and version for the start banner.
struct App {
  std::string Name;
  std::string Version;
  /// "[Name:Version]".
  std::string GetAppInfo() const;
};
BOOST_DESCRIBE_STRUCT(App, (), (Name, Version))
constexpr auto YmlKeys(const App*) {
  return std::to_array<utils::YmlKey>({{"Name", "name"}, {"Version", "version"}});
}

/// One directory served below a URL path prefix.
struct Static {
  std::string RelativePath;
  std::string Root;
};
BOOST_DESCRIBE_STRUCT(Static, (), (RelativePath, Root))
constexpr auto YmlKeys(const Static*) {
  return std::to_array<utils::YmlKey>({{"RelativePath", "relative-path"}, {"Root", "root"}});
}

/// One file served at a URL path.
struct StaticFile {
  std::string RelativePath;
  std::string Filepath;
};
BOOST_DESCRIBE_STRUCT(StaticFile, (), (RelativePath, Filepath))
constexpr auto YmlKeys(const StaticFile*) {
  return std::to_array<utils::YmlKey>(
      {{"RelativePath", "relative-path"}, {"Filepath", "filepath"}});
}

/// The `server` section.
struct Server {
  std::int64_t Port = 0;
  /// "debug", "release", "test" or empty (debug).
  std::string Model;
  bool Cors = false;
  std::vector<config::Static> Static;
  std::vector<config::StaticFile> StaticFile;
  /// Signing key of the access tokens, used as bytes; the service refuses to start
  /// without one.
  std::string JwtKey;
  /// `max-body-bytes`: largest JSON (non-multipart) request body read into memory;
  /// a larger one is refused unread. Must be positive.
  std::int64_t MaxBodyBytes = 64LL << 20;
  /// `header-timeout`: seconds a client has to send a whole request head (also the
  /// longest idle time between requests on one connection). Must be positive.
  std::int64_t HeaderTimeout = 30;
  /// `data-dir`: where the service keeps its own files (the SSH known_hosts file, a
  /// generated key file), relative to the working directory unless absolute.
  std::string DataDir = "./data";
  /// `max-public-body-bytes`: largest body of a route that needs no token (the login);
  /// a larger one is refused unread. Must be positive.
  std::int64_t MaxPublicBodyBytes = 64LL << 10;
  /// `body-idle-timeout`: seconds a request body may deliver nothing before the
  /// connection is ended. Must be positive.
  std::int64_t BodyIdleTimeout = 30;
  /// `max-upload-bytes`: largest multipart body. Must be positive.
  std::int64_t MaxUploadBytes = 10LL << 30;
  /// `min-free-disk-bytes`: an upload spill that would leave less free space than this
  /// on its file system is refused. Zero or more.
  std::int64_t MinFreeDiskBytes = 1LL << 30;
  /// `max-connections`: most connections served at once; beyond it new ones get 503.
  std::int64_t MaxConnections = 4096;
  /// `login-max-failures`: failed logins of one account name within the lockout window
  /// after which that name is refused until the window has passed.
  std::int64_t LoginMaxFailures = 10;
  /// `login-max-failures-per-address`: the same bound for one client address.
  std::int64_t LoginMaxFailuresPerAddress = 50;
  /// `login-lockout-seconds`: the sliding window of failures and the lockout's length.
  std::int64_t LoginLockoutSeconds = 900;
  /// `trusted-proxies`: peer addresses (IPs) whose X-Forwarded-For names the client.
  std::vector<std::string> TrustedProxies;
  /// `require-totp`: an account without a second factor must enrol one at its next
  /// login before it can do anything else.
  bool RequireTotp = false;
  /// `audit-days`: audit rows older than this many days are removed (daily). Positive.
  std::int64_t AuditDays = 365;
  /// `audit-queue`: audit entries waiting to be written at most; beyond it new ones are
  /// dropped and counted. Positive.
  std::int64_t AuditQueue = 10000;
  /// `shell-dir`: the directory of the probe scripts (monitor.sh, system_info.sh, ...),
  /// relative to the working directory unless absolute.
  std::string ShellDir = "./machine/shell";
  /// `secret-key-file`: the key file every replica seals stored secrets with (64 hex
  /// digits and a line feed, owner-only mode); never made by the service. Empty:
  /// data-dir/secret.key, made on first start.
  std::string SecretKeyFile;
  /// `cache-check-ms`: how often, at most, a cached host connection or database
  /// instance compares its connection fields with its row again, and longest time an
  /// account's role, grants and state are used from memory before they are read again,
  /// so other replicas' changes show. Positive.
  std::int64_t CacheCheckMs = 2000;
  /// `drain-seconds`: after a stop signal, how long the service keeps accepting while
  /// /readyz already answers 503, so a load balancer can take it out. Zero or more.
  std::int64_t DrainSeconds = 0;
  /// `shutdown-timeout`: seconds requests in flight may take to finish after a stop
  /// signal before they are cut. Zero or more.
  std::int64_t ShutdownTimeout = 15;
  /// `metrics`: serve GET /metrics.
  bool Metrics = true;
  /// `metrics-token`: when set, /metrics wants "Authorization: Bearer <token>".
  std::string MetricsToken;

  /// The listen address ":Port" (all interfaces).
  std::string GetPort() const;
};
BOOST_DESCRIBE_STRUCT(Server, (),
                      (Port, Model, Cors, Static, StaticFile, JwtKey, MaxBodyBytes, HeaderTimeout,
                       DataDir, MaxPublicBodyBytes, BodyIdleTimeout, MaxUploadBytes,
                       MinFreeDiskBytes, MaxConnections, LoginMaxFailures,
                       LoginMaxFailuresPerAddress, LoginLockoutSeconds, TrustedProxies, RequireTotp,
                       AuditDays, AuditQueue, ShellDir, SecretKeyFile, CacheCheckMs, DrainSeconds,
                       ShutdownTimeout, Metrics, MetricsToken))
constexpr auto YmlKeys(const Server*) {
  return std::to_array<utils::YmlKey>(
      {{"Port", "port"},
       {"Model", "model"},
       {"Cors", "cors"},
       {"Static", "static"},
       {"StaticFile", "static-file"},
       {"JwtKey", "jwt-key"},
       {"MaxBodyBytes", "max-body-bytes"},
       {"HeaderTimeout", "header-timeout"},
       {"DataDir", "data-dir"},
       {"MaxPublicBodyBytes", "max-public-body-bytes"},
       {"BodyIdleTimeout", "body-idle-timeout"},
       {"MaxUploadBytes", "max-upload-bytes"},
       {"MinFreeDiskBytes", "min-free-disk-bytes"},
       {"MaxConnections", "max-connections"},
       {"LoginMaxFailures", "login-max-failures"},
       {"LoginMaxFailuresPerAddress", "login-max-failures-per-address"},
       {"LoginLockoutSeconds", "login-lockout-seconds"},
       {"TrustedProxies", "trusted-proxies"},
       {"RequireTotp", "require-totp"},
       {"AuditDays", "audit-days"},
       {"AuditQueue", "audit-queue"},
       {"ShellDir", "shell-dir"},
       {"SecretKeyFile", "secret-key-file"},
       {"CacheCheckMs", "cache-check-ms"},
       {"DrainSeconds", "drain-seconds"},
       {"ShutdownTimeout", "shutdown-timeout"},
       {"Metrics", "metrics"},
       {"MetricsToken", "metrics-token"}});
}

/// The `redis` section: accepted and type-checked, used by nothing.
struct Redis {
  std::string Host;
  std::int64_t Port = 0;
  std::string Password;
  std::int64_t Db = 0;
};
BOOST_DESCRIBE_STRUCT(Redis, (), (Host, Port, Password, Db))
constexpr auto YmlKeys(const Redis*) {
  return std::to_array<utils::YmlKey>(
      {{"Host", "host"}, {"Port", "port"}, {"Password", "password"}, {"Db", "db"}});
}

/// The `mysql` section: the system database.
struct Mysql {
  std::string Host;    // "host:port"
  std::string Config;  // "k=v&k=v"
  std::string Dbname;
  std::string Username;
  std::string Password;
  std::int64_t MaxIdleConns = 0;  // 0 or less: none kept idle
  std::int64_t MaxOpenConns = 0;  // 0 or less: no limit
  bool LogMode = false;           // accepted, unused
  /// `read-timeout`, `write-timeout`: seconds a statement's network read or write may
  /// wait on the server before the connection is given up (0: no bound).
  std::int64_t ReadTimeout = 30;
  std::int64_t WriteTimeout = 30;
  /// `conn-max-idle-seconds`: a pooled connection idle for longer is closed (0: kept).
  std::int64_t ConnMaxIdleSeconds = 300;

  /// "Username:Password@tcp(Host)/Dbname?Config", nothing escaped. Holds the password:
  /// never log it.
  std::string Dsn() const;
};
BOOST_DESCRIBE_STRUCT(Mysql, (),
                      (Host, Config, Dbname, Username, Password, MaxIdleConns, MaxOpenConns,
                       LogMode, ReadTimeout, WriteTimeout, ConnMaxIdleSeconds))
constexpr auto YmlKeys(const Mysql*) {
  return std::to_array<utils::YmlKey>({{"Host", "host"},
                                       {"Config", "config"},
                                       {"Dbname", "db-name"},
                                       {"Username", "username"},
                                       {"Password", "password"},
                                       {"MaxIdleConns", "max-idle-conns"},
                                       {"MaxOpenConns", "max-open-conns"},
                                       {"LogMode", "log-mode"},
                                       {"ReadTimeout", "read-timeout"},
                                       {"WriteTimeout", "write-timeout"},
                                       {"ConnMaxIdleSeconds", "conn-max-idle-seconds"}});
}

/// The `db` section: the query console on registered databases. Optional.
struct Db {
  /// `query-timeout`: seconds a console query may run (0: no bound).
  std::int64_t QueryTimeout = 60;
  /// `max-result-bytes`: largest JSON answer of a console query.
  std::int64_t MaxResultBytes = 64LL << 20;
  /// `max-rows`: most rows a grid query may ask for.
  std::int64_t MaxRows = 100000;
};
BOOST_DESCRIBE_STRUCT(Db, (), (QueryTimeout, MaxResultBytes, MaxRows))
constexpr auto YmlKeys(const Db*) {
  return std::to_array<utils::YmlKey>({{"QueryTimeout", "query-timeout"},
                                       {"MaxResultBytes", "max-result-bytes"},
                                       {"MaxRows", "max-rows"}});
}

/// The `script` section: script runs. Optional.
struct Script {
  /// `max-output-bytes`: most output of one run kept for its answer.
  std::int64_t MaxOutputBytes = 16LL << 20;
  /// `history-days`: rows of the run history older than this are removed.
  std::int64_t HistoryDays = 90;
};
BOOST_DESCRIBE_STRUCT(Script, (), (MaxOutputBytes, HistoryDays))
constexpr auto YmlKeys(const Script*) {
  return std::to_array<utils::YmlKey>(
      {{"MaxOutputBytes", "max-output-bytes"}, {"HistoryDays", "history-days"}});
}

/// The `terminal` section: recorded terminal sessions. Optional.
struct Terminal {
  /// `record`: every terminal session is recorded (asciicast v2).
  bool Record = true;
  /// `record-dir`: where recordings are written; empty: data-dir/recordings.
  std::string RecordDir;
  /// `record-input`: keystrokes are recorded too (they include passwords typed at prompts).
  bool RecordInput = false;
  /// `record-retention-days`: recordings and their rows older than this are removed.
  std::int64_t RecordRetentionDays = 90;
};
BOOST_DESCRIBE_STRUCT(Terminal, (), (Record, RecordDir, RecordInput, RecordRetentionDays))
constexpr auto YmlKeys(const Terminal*) {
  return std::to_array<utils::YmlKey>({{"Record", "record"},
                                       {"RecordDir", "record-dir"},
                                       {"RecordInput", "record-input"},
                                       {"RecordRetentionDays", "record-retention-days"}});
}

/// The `ssh` section: connections to hosts. Optional.
struct Ssh {
  /// `keepalive-seconds`: interval of the keep-alive probe on every host connection; a
  /// connection whose probe stays unanswered for three intervals is closed. Positive.
  std::int64_t KeepaliveSeconds = 15;
};
BOOST_DESCRIBE_STRUCT(Ssh, (), (KeepaliveSeconds))
constexpr auto YmlKeys(const Ssh*) {
  return std::to_array<utils::YmlKey>({{"KeepaliveSeconds", "keepalive-seconds"}});
}

/// The root of the configuration file; a section of the first four is null when the
/// file lacks it; `db`, `script`, `terminal` and `ssh` keep their defaults.
struct Config {
  std::shared_ptr<config::App> App;
  std::shared_ptr<config::Server> Server;
  std::shared_ptr<config::Redis> Redis;
  std::shared_ptr<config::Mysql> Mysql;
  config::Db Db;
  config::Script Script;
  config::Terminal Terminal;
  config::Ssh Ssh;
};
BOOST_DESCRIBE_STRUCT(Config, (), (App, Server, Redis, Mysql, Db, Script, Terminal, Ssh))
constexpr auto YmlKeys(const Config*) {
  return std::to_array<utils::YmlKey>({{"App", "app"},
                                       {"Server", "server"},
                                       {"Redis", "redis"},
                                       {"Mysql", "mysql"},
                                       {"Db", "db"},
                                       {"Script", "script"},
                                       {"Terminal", "terminal"},
                                       {"Ssh", "ssh"}});
}

/// A fresh Config filled from the file at path (see utils::LoadYml for the errors).
utils::Result<std::shared_ptr<const Config>> Load(const std::string& path);

}  // namespace config
