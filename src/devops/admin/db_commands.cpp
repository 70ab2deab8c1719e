/*
 * Registers, lists and removes database entries from the command line, going through the service's
 * own application layer for changes. DbAdd turns key=value words into an entity, installs the key
 * that seals passwords, reads the password and then saves; DbList reads the repository directly.
 * The application layer reports failure by throwing BizError, which is turned here into a message
 * and an exit status. Malformed arguments give kBadUsage, other failures kFailed.
 */
#include "devops/admin/db_commands.h"

#include <fmt/format.h>
#include <sodium.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "base/biz/biz_error.h"
#include "base/utils/error.h"
#include "base/utils/parse.h"
#include "base/utils/secret_box.h"
#include "devops/admin/commands.h"
#include "devops/admin/secret_input.h"
#include "devops/application/db_app.h"
#include "devops/infrastructure/persistence/db_repo.h"

namespace admin {
namespace {

void Fail(const std::string& text) {
  fmt::print(stderr, "devops-admin: {}\n", text);
}

std::optional<std::int64_t> Number(std::string_view text) {
  return utils::ParseInt<std::int64_t>(text);
}

// Fills db from "key=value" words; the reason when one is wrong.
utils::Err Apply(const std::vector<std::string>& settings, entity::Db& db) {
  // Words apply in order, so a repeated key keeps its last value. A wrong word stops the loop with
  // earlier ones already applied, and DbAdd then drops the entity.
  for (const std::string& word : settings) {
    // Splits at the first equals sign: "database=a=b" gives key "database" and value "a=b", while
    // "host=" gives an empty host.
    const auto eq = word.find('=');
    if (eq == std::string::npos) return utils::Invalid("expected key=value, got: " + word);
    const std::string_view key(word.data(), eq);
    const std::string value = word.substr(eq + 1);
    if (key == "host") {
      db.Host = value;
    } else if (key == "port") {
      auto port = Number(value);
      // The range is checked on the 64-bit value, before it is narrowed to int.
      if (!port || *port < 1 || *port > 65535) return utils::Invalid("invalid port: " + value);
      db.Port = static_cast<int>(*port);
    } else if (key == "username") {
      db.Username = value;
    } else if (key == "database") {
      db.Database = value;
    } else if (key == "type") {
      db.Type = value;
    } else if (key == "network") {
      db.Network = value;
    } else {
      return utils::Invalid("unknown setting: " + std::string(key) +
                            " (host, port, username, database, type, network)");
    }
  }
  return {};
}

// The key the service seals and opens database passwords with.
bool InstallSecretBox(const config::Config& conf) {
  // Has to run before application::Db.Save, which is given no key and depends on the process-wide
  // default.
  auto box = LoadSecretBox(conf);
  if (!box) return false;
  utils::SetDefaultSecretBox(std::move(box));
  return true;
}

std::string Address(const entity::Db& db) {
  // A unix socket has no port, so Host is shown alone; otherwise host "db1" with port 3306 gives
  // "db1:3306".
  return db.Network == "unix" ? db.Host : fmt::format("{}:{}", db.Host, db.Port);
}

}  // namespace

int DbAdd(const config::Config& conf, const std::string& name,
          const std::vector<std::string>& settings, std::FILE* in, std::FILE* out) {
  entity::Db db;
  db.Name = name;
  // Settings are checked first, so a typing mistake neither creates a key file nor prompts for a
  // password.
  if (utils::Err wrong = Apply(settings, db)) {
    Fail(wrong->Text);
    return kBadUsage;
  }
  if (!InstallSecretBox(conf)) return kFailed;
  // An empty line is an empty password: some accounts log in without one.
  auto read = ReadSecret(in, "Password", true);
  if (!read) {
    Fail("no password given on standard input");
    return kFailed;
  }
  db.Password = std::move(*read);
  db.SetBaseInfo(nullptr);
  try {
    application::Db.Save(db);
  } catch (const biz::BizError& e) {
    // After a failed save the field may still hold the clear text.
    if (!db.Password.empty()) sodium_memzero(db.Password.data(), db.Password.size());
    Fail(e.Error());
    return kFailed;
  }
  fmt::print(out, "registered database {} (id {}): {} {}\n", name, db.Id, db.Type, Address(db));
  return kOk;
}

int DbList(std::FILE* out) {
  // The column list leaves the password out, so it is never loaded for a listing.
  auto rows = persistence::DbDao.ListDbs(
      {"Id", "Name", "Type", "Network", "Host", "Port", "Username", "Database"});
  if (!rows) {
    Fail("cannot read the databases: " + rows.Failure().Text);
    return kFailed;
  }
  fmt::print(out, "ID\tNAME\tTYPE\tADDRESS\tUSERNAME\tDATABASE\n");
  for (const entity::Db& db : *rows) {
    fmt::print(out, "{}\t{}\t{}\t{}\t{}\t{}\n", db.Id, db.Name, db.Type, Address(db), db.Username,
               db.Database.empty() ? "-" : db.Database);
  }
  return kOk;
}

int DbRemove(const std::string& id, std::FILE* out) {
  auto n = Number(id);
  // Refused before the cast to unsigned, where "-1" would turn into a huge id.
  if (!n || *n <= 0) {
    Fail("invalid database id: " + id);
    return kBadUsage;
  }
  const auto dbId = static_cast<std::uint64_t>(*n);
  // The name is fetched now because the row is gone by the time the last message prints it.
  auto db = application::Db.GetById(dbId, {"Name"});
  if (!db) {
    Fail(fmt::format("no database with id {}", dbId));
    return kFailed;
  }
  try {
    application::Db.Delete(dbId);
  } catch (const biz::BizError& e) {
    Fail(e.Error() + ": " + e.Cause());
    return kFailed;
  }
  fmt::print(out, "removed database {} (id {}) and its saved SQL\n", db->Name, dbId);
  return kOk;
}

}  // namespace admin
