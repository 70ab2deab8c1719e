#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/config/config.h"

namespace admin {

/// The registered database commands; the system database must be open (the default
/// pool). Each prints what it did on out, its failure on stderr, and returns the exit
/// status.
///
/// Registers a database named name from "key=value" settings (host, port, username,
/// database, type, network), its password read from in, after the service's own
/// connection test; the password is sealed under the configuration's key file.
int DbAdd(const config::Config& conf, const std::string& name,
          const std::vector<std::string>& settings, std::FILE* in, std::FILE* out);
/// Lists the registered databases: id, name, type, network, address, user, database.
int DbList(std::FILE* out);
/// Removes the database with that id (a decimal text) and its saved SQL.
int DbRemove(const std::string& id, std::FILE* out);

}  // namespace admin
