/*
 * Holds the admin tool's usage text and turns its arguments into an Invocation. ParseInvocation
 * goes through the arguments once, storing options in their own fields and the remaining words in
 * order in Words, so options may stand before, between or after the command words. Whether the
 * command exists or the role is known is not checked here.
 */
#include "devops/admin/command_line.h"

#include <string_view>

namespace admin {

const char* const kUsageText =
    "Usage: devops-admin [-e CONFIG] COMMAND\n"
    "  -e CONFIG                configuration file of the service (default ./config.yml)\n"
    "Commands:\n"
    "  account add NAME [--role ROLE]\n"
    "                           create an account; the password is read from standard\n"
    "                           input (first line), or asked for without echo on a terminal;\n"
    "                           ROLE is admin (the default), operator or viewer\n"
    "  account passwd NAME      set a new password for every account named NAME\n"
    "  account list             list the accounts: id, user name, creator, create time\n"
    "  secret encrypt           read a secret from standard input and print the form to\n"
    "                           store (host or database password), encrypted under the\n"
    "                           key the service uses (server.secret-key-file, else the\n"
    "                           key file of server.data-dir)\n"
    "  secret init FILE         create a new key file for server.secret-key-file (mode\n"
    "                           0600); an existing file is never overwritten\n"
    "  db migrate               bring the system database's tables to the version this\n"
    "                           build needs (sql/migrations), saying what it applied\n"
    "  db add NAME KEY=VALUE... register a database after a connection test; keys host,\n"
    "                           port (3306), username, database, type (mysql), network\n"
    "                           (tcp, or unix with host the socket path); the password\n"
    "                           is read as for accounts and stored encrypted\n"
    "  db list                  list the registered databases\n"
    "  db remove ID             remove a registered database and its saved SQL\n";

utils::Result<Invocation> ParseInvocation(int argc, const char* const* argv) {
  Invocation inv;
  for (int i = 1; i < argc; ++i) {
    const std::string_view w = argv[i];
    // Parsing goes on after a help flag, so an unknown option further on still makes the whole
    // call an error.
    if (w == "-h" || w == "--help") {
      inv.Help = true;
    } else if (w == "-e" || w == "--e") {
      if (i + 1 >= argc) return utils::Invalid("flag needs an argument: -e");
      // The next argument is taken whatever it looks like, and ++i keeps the loop from reading it
      // again. With several -e the last one wins.
      inv.ConfigPath = argv[++i];
    } else if (w.starts_with("-e=") || w.starts_with("--e=")) {
      // Cuts at the first '=', so "-e=a=b" gives the path "a=b".
      inv.ConfigPath = std::string(w.substr(w.find('=') + 1));
    } else if (w == "--role") {
      if (i + 1 >= argc) return utils::Invalid("flag needs an argument: --role");
      inv.Role = argv[++i];
    } else if (w.starts_with("--role=")) {
      inv.Role = std::string(w.substr(w.find('=') + 1));
    } else if (w.size() > 1 && w[0] == '-') {
      // A lone "-" doesn't come here; it counts as a word.
      return utils::Invalid("unknown option: " + std::string(w));
    } else {
      inv.Words.emplace_back(w);
    }
  }
  // Catches "-e=" and an empty argument after -e, both of which the loop lets through.
  if (inv.ConfigPath.empty()) return utils::Invalid("flag needs an argument: -e");
  return inv;
}

}  // namespace admin
