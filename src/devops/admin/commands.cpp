/*
 * Runs the admin tool's account, key and migration commands, each of which ends in an exit status.
 * The account commands and DbMigrate work on the process-wide pool global::Db, so OpenSystemDb has
 * to succeed before them. The key commands need no database: SecretInit takes a bare path and
 * SecretEncrypt finds its key through the configuration. Clear text comes in through ReadSecret
 * and is held in a Secret, which wipes it on every return. Results go to out and failures to
 * stderr, so output can be redirected alone.
 */
#include "devops/admin/commands.h"

#include <fmt/format.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "base/global/global.h"
#include "base/orm/dsn.h"
#include "base/orm/pool.h"
#include "base/utils/password.h"
#include "base/utils/secret_box.h"
#include "base/utils/str_utils.h"
#include "devops/admin/secret_input.h"
#include "devops/domain/entity/account.h"
#include "devops/infrastructure/persistence/account_repo.h"
#include "devops/infrastructure/persistence/schema_version.h"

namespace admin {
namespace {

const repository::Account& Repo() {
  return persistence::AccountDao;
}

void Fail(const std::string& text) {
  fmt::print(stderr, "devops-admin: {}\n", text);
}

// A secret string that is wiped when it goes.
struct Secret {
  std::string text;
  ~Secret() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

// Reports its own failure before returning none, so callers just return kFailed and print nothing
// more.
std::optional<std::string> NewPasswordHash(std::FILE* in) {
  auto read = ReadSecret(in, "Password", true);
  if (!read) {
    Fail("no password given on standard input");
    return std::nullopt;
  }
  // From here on the clear text belongs to Secret, so the early returns below wipe it too.
  Secret password{std::move(*read)};
  if (password.text.empty()) {
    Fail("empty password refused");
    return std::nullopt;
  }
  auto hash = utils::password::Hash(password.text);
  if (!hash) {
    Fail(hash.Failure().Text);
    return std::nullopt;
  }
  return std::move(*hash);
}

// Loads just Id and Username; the other fields of the returned rows do not reflect what is stored.
// The result is a list because a name may have more than one row.
utils::Result<std::vector<entity::Account>> Named(const std::string& name) {
  entity::Account cond;
  cond.Username = name;
  return Repo().ListAccounts(cond, {"Id", "Username"});
}

}  // namespace

int DbMigrate(std::FILE* out) {
  if (utils::Err err = persistence::Migrate(*global::Db, out)) {
    Fail("migration failed: " + err->Text);
    return kFailed;
  }
  return kOk;
}

bool OpenSystemDb(const config::Config& conf) {
  if (!conf.Mysql || conf.Mysql->Dbname.empty()) {
    Fail("the configuration has no mysql section with a db-name");
    return false;
  }
  const config::Mysql& m = *conf.Mysql;
  // The reason goes through Redacted with the password, since an error about the DSN may quote it.
  auto fail = [&](const std::string& reason) {
    Fail(fmt::format("cannot open the system database [{}]: {}", m.Host,
                     utils::Redacted(reason, m.Password)));
    return false;
  };
  auto dsn = orm::ParseDsn(m.Dsn());
  if (!dsn) return fail(dsn.Failure().Text);
  auto pool = orm::Pool::Open(*dsn);
  if (!pool) return fail(pool.Failure().Text);
  (*pool)->SetMaxOpenConns(2);
  (*pool)->SetMaxIdleConns(1);
  // Assigned last, so a failed parse or open leaves the default pool as it was, and a new one is
  // published with its limits already set.
  global::Db = *pool;
  return true;
}

int AccountAdd(const std::string& name, const std::string& role, std::FILE* in, std::FILE* out) {
  // Looked up before the password is asked for, so a name already taken fails without a prompt.
  auto existing = Named(name);
  if (!existing) {
    Fail("cannot read the accounts: " + existing.Failure().Text);
    return kFailed;
  }
  if (!existing->empty()) {
    Fail(fmt::format("account {} already exists", name));
    return kFailed;
  }
  auto hash = NewPasswordHash(in);
  if (!hash) return kFailed;

  entity::Account account;
  account.Username = name;
  account.Password = std::move(*hash);
  // Without --role the text is empty and the account becomes "admin"; other text is stored as
  // given.
  account.Role = role.empty() ? "admin" : role;
  account.SetBaseInfo(nullptr);
  if (utils::Err err = Repo().Create(account)) {
    Fail("cannot create the account: " + err->Text);
    return kFailed;
  }
  fmt::print(out, "created account {} (id {})\n", name, account.Id);
  return kOk;
}

int AccountPasswd(const std::string& name, std::FILE* in, std::FILE* out) {
  auto rows = Named(name);
  if (!rows) {
    Fail("cannot read the accounts: " + rows.Failure().Text);
    return kFailed;
  }
  if (rows->empty()) {
    Fail(fmt::format("no account named {}", name));
    return kFailed;
  }
  // Hashed once, then copied into each row below; moving it would leave later rows an empty
  // password.
  auto hash = NewPasswordHash(in);
  if (!hash) return kFailed;

  // Every row of that name gets it: an old password left on a twin row would still
  // log in.
  for (const entity::Account& row : *rows) {
    // A fresh entity carries the id and the new hash alone. Reusing row would also hand over
    // fields that were never loaded.
    entity::Account change;
    change.Id = row.Id;
    change.Password = *hash;
    change.SetBaseInfo(nullptr);
    // Stops at the first failure. With rows 3 and 7, a failure on 7 leaves 3 already changed;
    // running the command again sets both.
    if (utils::Err err = Repo().UpdateById(change)) {
      Fail(fmt::format("cannot change the password of account {} (id {}): {}", name, row.Id,
                       err->Text));
      return kFailed;
    }
  }
  fmt::print(out, "changed the password of account {}\n", name);
  return kOk;
}

int AccountList(std::FILE* out) {
  auto rows = Repo().ListAccounts({}, {"Id", "Username", "Creator", "CreateTime"});
  if (!rows) {
    Fail("cannot read the accounts: " + rows.Failure().Text);
    return kFailed;
  }
  fmt::print(out, "{}\t{}\t{}\t{}\n", "ID", "USERNAME", "CREATOR", "CREATED");
  for (const entity::Account& a : *rows) {
    // A dash stands in for a missing creator or time, so every line keeps four tab-separated
    // fields.
    fmt::print(out, "{}\t{}\t{}\t{}\n", a.Id, a.Username, a.Creator.empty() ? "-" : a.Creator,
               a.CreateTime ? a.CreateTime->Rfc3339() : "-");
  }
  return kOk;
}

std::shared_ptr<const utils::SecretBox> LoadSecretBox(const config::Config& conf) {
  // Used when the configuration has no server section; it must outlive the reference bound to it
  // on the next line.
  const config::Server defaults;
  const config::Server& server = conf.Server ? *conf.Server : defaults;
  auto box = server.SecretKeyFile.empty() ? utils::SecretBox::Load(server.DataDir)
                                          : utils::SecretBox::LoadFile(server.SecretKeyFile);
  if (!box) {
    Fail(box.Failure().Text);
    return nullptr;
  }
  // Told on stderr because SecretEncrypt calls this too, and its out must hold the sealed text
  // alone.
  if ((*box)->Generated()) {
    fmt::print(stderr,
               "devops-admin: generated a new key file {} (key {}); the service must use the "
               "same data directory\n",
               (*box)->KeyFile(), (*box)->Fingerprint());
  }
  return std::move(*box);
}

int SecretInit(const std::string& path, std::FILE* out) {
  if (utils::Err err = utils::SecretBox::CreateKeyFile(path)) {
    Fail(err->Text);
    return kFailed;
  }
  // Reading the file back supplies the fingerprint and shows that the key loads before success is
  // reported.
  auto box = utils::SecretBox::LoadFile(path);
  if (!box) {
    Fail(box.Failure().Text);
    return kFailed;
  }
  fmt::print(out, "created key file {} (key {})\n", path, (*box)->Fingerprint());
  return kOk;
}

int SecretEncrypt(const config::Config& conf, std::FILE* in, std::FILE* out) {
  // The key comes first, so an unreadable key fails before anyone types a secret.
  auto box = LoadSecretBox(conf);
  if (!box) return kFailed;
  auto read = ReadSecret(in, "Secret", true);
  if (!read) {
    Fail("no secret given on standard input");
    return kFailed;
  }
  Secret secret{std::move(*read)};
  if (secret.text.empty()) {
    Fail("empty secret refused (an empty password is stored empty)");
    return kFailed;
  }
  auto sealed = box->Seal(secret.text);
  if (!sealed) {
    Fail(sealed.Failure().Text);
    return kFailed;
  }
  fmt::print(out, "{}\n", *sealed);
  return kOk;
}

}  // namespace admin
