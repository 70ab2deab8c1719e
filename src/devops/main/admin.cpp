// The admin tool: account upkeep, encrypted secrets, registered databases and schema
// migrations, against the configuration and system database of the service.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/config/config.h"
#include "base/ctx/perm.h"
#include "devops/admin/command_line.h"
#include "devops/admin/commands.h"
#include "devops/admin/db_commands.h"

namespace {

// With an empty error only the usage text is printed; both parts go to stderr, so stdout stays
// free for a command's real output.
int Usage(const std::string& error) {
  if (!error.empty()) fmt::print(stderr, "devops-admin: {}\n", error);
  std::fputs(admin::kUsageText, stderr);
  return admin::kBadUsage;
}

// Makes the path independent of the working directory and folds its dots: from /opt/app,
// "../conf/a.yml" becomes /opt/conf/a.yml. If the working directory cannot be read, the path is
// returned as it was given.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

// Works in stages, each needing more than the one before: parse the words, check the arguments,
// load the configuration, open the system database. A command leaves as soon as it has what it
// needs, so a mistyped command never touches the configuration or the database.
int main(int argc, char** argv) {
  const auto parsed = admin::ParseInvocation(argc, argv);
  if (!parsed) return Usage(parsed.Failure().Text);
  const admin::Invocation& inv = parsed.Value();
  if (inv.Help) {
    std::fputs(admin::kUsageText, stdout);
    return admin::kOk;
  }
  const std::vector<std::string>& w = inv.Words;
  // Tests only the leading words, so {"account", "add"} also matches "account add bob". The size
  // check comes first to keep w[k++] in range, and each branch below adds its own test of the
  // total count.
  const auto is = [&](std::initializer_list<const char*> words) {
    if (w.size() < words.size()) return false;
    std::size_t k = 0;
    for (const char* word : words)
      if (w[k++] != word) return false;
    return true;
  };
  // Left without a value here because each branch below either sets it or returns.
  enum class Cmd { Add, Passwd, List, Encrypt, Init, Migrate, DbAdd, DbList, DbRemove } cmd;
  if (is({"account", "add"}) && w.size() == 3) {
    cmd = Cmd::Add;
  } else if (is({"account", "passwd"}) && w.size() == 3) {
    cmd = Cmd::Passwd;
  } else if (is({"account", "list"}) && w.size() == 2) {
    cmd = Cmd::List;
  } else if (is({"secret", "encrypt"}) && w.size() == 2) {
    cmd = Cmd::Encrypt;
  } else if (is({"secret", "init"}) && w.size() == 3) {
    cmd = Cmd::Init;
  } else if (is({"db", "migrate"}) && w.size() == 2) {
    cmd = Cmd::Migrate;
  } else if (is({"db", "add"}) && w.size() >= 3) {
    // The one command with an open-ended tail: in "db add orders x y", w[2] is "orders" and x and
    // y are handed on to DbAdd as they are.
    cmd = Cmd::DbAdd;
  } else if (is({"db", "list"}) && w.size() == 2) {
    cmd = Cmd::DbList;
  } else if (is({"db", "remove"}) && w.size() == 3) {
    cmd = Cmd::DbRemove;
  } else {
    // A known command with the wrong number of words also ends here: "account list x" is reported
    // as unknown.
    return Usage(w.empty() ? "no command given"
                           : "unknown command: " + fmt::format("{}", fmt::join(w, " ")));
  }
  // The count tests above accept an empty quoted argument as a word, so emptiness is checked
  // separately. The index is valid because both commands require exactly three words.
  if ((cmd == Cmd::Add || cmd == Cmd::Passwd) && w[2].empty()) return Usage("empty account name");
  if (!inv.Role.empty() && cmd != Cmd::Add) return Usage("--role is for account add only");
  // An omitted role passes this check and reaches AccountAdd as an empty string.
  if (!inv.Role.empty() && !perm::ParseRole(inv.Role)) {
    return Usage("unknown role: " + inv.Role + " (admin, operator or viewer)");
  }
  if (cmd == Cmd::DbAdd && w[2].empty()) return Usage("empty database name");
  if (cmd == Cmd::Init) {
    if (w[2].empty()) return Usage("empty key file path");
    // A new deployment's key comes before any configuration names it.
    return admin::SecretInit(w[2], stdout);
  }

  const std::string path = Absolute(inv.ConfigPath);
  auto conf = config::Load(path);
  if (!conf) {
    fmt::print(stderr, "devops-admin: 读取配置文件[{}]失败: {}\n", path, conf.Failure().Text);
    return admin::kFailed;
  }
  // Encrypting needs the configuration but no database, so it runs before the connection is opened
  // and works while the database is down.
  if (cmd == Cmd::Encrypt) return admin::SecretEncrypt(**conf, stdin, stdout);

  // Everything in the switch below relies on this connection.
  if (!admin::OpenSystemDb(**conf)) return admin::kFailed;
  switch (cmd) {
    case Cmd::Add:
      return admin::AccountAdd(w[2], inv.Role, stdin, stdout);
    case Cmd::Passwd:
      return admin::AccountPasswd(w[2], stdin, stdout);
    case Cmd::Migrate:
      return admin::DbMigrate(stdout);
    case Cmd::DbAdd:
      // The braces build a vector of the words after the name; it is empty when w holds exactly
      // three.
      return admin::DbAdd(**conf, w[2], {w.begin() + 3, w.end()}, stdin, stdout);
    case Cmd::DbList:
      return admin::DbList(stdout);
    case Cmd::DbRemove:
      return admin::DbRemove(w[2], stdout);
    // Only List gets this far without a case of its own, as Init and Encrypt have already
    // returned.
    default:
      return admin::AccountList(stdout);
  }
}
