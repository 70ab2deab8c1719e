#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/config/config.h"
#include "base/utils/secret_box.h"

namespace admin {

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kBadUsage = 2;

/// The account table's commands; the system database must be open (the default pool).
/// Each prints what it did on out, its failure on stderr, and returns the exit status.
int AccountAdd(const std::string& name, std::FILE* in, std::FILE* out);
int AccountPasswd(const std::string& name, std::FILE* in, std::FILE* out);
int AccountList(std::FILE* out);

/// Prints the stored form of a secret read from in, under the key the service uses (see
/// LoadSecretBox).
int SecretEncrypt(const config::Config& conf, std::FILE* in, std::FILE* out);

/// Writes a new key file at path for `server.secret-key-file` (mode 0600); refuses a
/// path that exists.
int SecretInit(const std::string& path, std::FILE* out);

/// The key the service seals secrets with: `server.secret-key-file` when set, else the
/// key file of the data directory (made when absent, with a note on stderr). Null, with
/// the reason on stderr, when it cannot be read.
std::shared_ptr<const utils::SecretBox> LoadSecretBox(const config::Config& conf);

/// Applies the pending schema migrations to the system database (the default pool).
int DbMigrate(std::FILE* out);

/// Opens the system database of the configuration as the default pool; the reason on
/// stderr (never the password) and false when it cannot.
bool OpenSystemDb(const config::Config& conf);

}  // namespace admin
