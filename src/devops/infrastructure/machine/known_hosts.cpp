#include "devops/infrastructure/machine/known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/utils/datetime.h"
#include "base/utils/unique_fd.h"

namespace machine {
namespace {

constexpr std::string_view kFirstSeen = "first-seen=";

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

struct EntryFree {
  void operator()(ssh_knownhosts_entry* e) const { ssh_knownhosts_entry_free(e); }
};
using EntryPtr = std::unique_ptr<ssh_knownhosts_entry, EntryFree>;

struct CharFree {
  void operator()(char* s) const { ssh_string_free_char(s); }
};
using CharPtr = std::unique_ptr<char, CharFree>;

struct HashFree {
  void operator()(unsigned char* h) const { ssh_clean_pubkey_hash(&h); }
};
using HashPtr = std::unique_ptr<unsigned char, HashFree>;

utils::Result<std::string> Fingerprint(ssh_key key) {
  unsigned char* raw = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &raw, &len) != SSH_OK) {
    return utils::Error{"ssh: cannot hash a host key"};
  }
  HashPtr hash(raw);
  CharPtr text(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash.get(), len));
  if (!text) return utils::Error{"ssh: cannot print a host key's fingerprint"};
  return std::string(text.get());
}

// The entry of one line when it names `pattern` (hashed names included); null otherwise,
// also for comments and lines libssh cannot read.
EntryPtr EntryFor(const std::string& pattern, const std::string& line) {
  auto start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line[start] == '#' || line[start] == '@') return nullptr;
  ssh_knownhosts_entry* raw = nullptr;
  int rc = ssh_known_hosts_parse_line(pattern.c_str(), line.c_str(), &raw);
  EntryPtr entry(raw);
  if (rc != SSH_OK || !entry || !entry->publickey) return nullptr;
  return entry;
}

std::string FirstSeenOf(const char* comment) {
  if (!comment) return {};
  std::string_view c(comment);
  auto at = c.find(kFirstSeen);
  if (at == std::string_view::npos) return {};
  c.remove_prefix(at + kFirstSeen.size());
  return std::string(c.substr(0, c.find_first_of(" \t\r\n")));
}

// The file's lines; none when it does not exist yet.
utils::Result<std::vector<std::string>> ReadLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return utils::Error{"cannot read " + file.string() + ": " + std::strerror(errno)};
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  if (in.bad()) return utils::Error{"cannot read " + file.string()};
  return lines;
}

utils::Err WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return utils::Error{"cannot write " + name + ": " + std::strerror(errno)};
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Replaces the file whole, so a crash leaves either the old lines or the new ones.
utils::Err Replace(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  std::string temp = file.string() + ".XXXXXX";
  utils::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Get() < 0) return utils::Error{"cannot create " + temp + ": " + std::strerror(errno)};
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  utils::Err err = WriteAll(fd.Get(), text, temp);
  if (!err && ::fchmod(fd.Get(), 0600) != 0) err = utils::Error{"cannot chmod " + temp};
  if (!err && ::fsync(fd.Get()) != 0) err = utils::Error{"cannot sync " + temp};
  if (!err && ::rename(temp.c_str(), file.c_str()) != 0) {
    err = utils::Error{"cannot replace " + file.string() + ": " + std::strerror(errno)};
  }
  if (err) ::unlink(temp.c_str());
  return err;
}

// The known_hosts form of the address the session was made for.
utils::Result<std::string> SessionPattern(ssh_session session) {
  char* host = nullptr;
  unsigned int port = 22;
  if (ssh_options_get(session, SSH_OPTIONS_HOST, &host) != SSH_OK ||
      ssh_options_get_port(session, &port) != SSH_OK) {
    ssh_string_free_char(host);
    return utils::Error{"ssh: the session names no host"};
  }
  CharPtr owned(host);
  return HostPattern(owned.get(), port);
}

}  // namespace

std::string HostPattern(const std::string& ip, std::int64_t port) {
  if (port == 22) return ip;
  return "[" + ip + "]:" + std::to_string(port);
}

KnownHosts::KnownHosts(std::filesystem::path file) : file_(std::move(file)) {}

utils::Err KnownHosts::EnsureFile() const {
  auto dir = file_.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return utils::Error{"cannot create " + dir.string() + ": " + ec.message()};
      ::chmod(dir.c_str(), 0700);
    }
  }
  // Keys are not secret, but the file decides whom we trust, so nobody else may write it.
  utils::UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd.Get() < 0) {
    return utils::Error{"cannot open " + file_.string() + ": " + std::strerror(errno)};
  }
  return {};
}

utils::Err KnownHosts::Prepare(ssh_session session) const {
  if (ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, file_.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK) {
    return utils::Error{std::string("ssh: ") + ssh_get_error(session)};
  }
  return {};
}

utils::Err KnownHosts::Verify(ssh_session session, const std::string& address, KeyChange* changed) {
  std::lock_guard lock(mu_);
  if (auto err = EnsureFile()) return err;
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER: {
      ssh_key raw = nullptr;
      if (ssh_get_server_publickey(session, &raw) != SSH_OK) {
        return utils::Error{"ssh: the host key of " + address + " has changed"};
      }
      KeyPtr shown(raw);
      auto presented = Fingerprint(shown.get());
      if (!presented) return presented.Failure();
      auto pattern = SessionPattern(session);
      if (!pattern) return pattern.Failure();
      auto lines = ReadLines(file_);
      if (!lines) return lines.Failure();
      // Of several recorded keys, the one of the presented type is the one that changed.
      std::string pinned;
      for (const auto& line : *lines) {
        auto entry = EntryFor(*pattern, line);
        if (!entry) continue;
        const bool sameType = ssh_key_type(entry->publickey) == ssh_key_type(shown.get());
        if (!pinned.empty() && !sameType) continue;
        auto fp = Fingerprint(entry->publickey);
        if (fp) pinned = std::move(*fp);
        if (sameType) break;
      }
      if (changed) *changed = KeyChange{pinned, *presented};
      return utils::Error{"ssh: the host key of " + address + " has changed (pinned " + pinned +
                          ", presented " + *presented +
                          "); refusing to connect (if the change is expected, reset the "
                          "host's key)"};
    }
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
      char* raw = nullptr;
      if (ssh_session_export_known_hosts_entry(session, &raw) != SSH_OK) {
        ssh_string_free_char(raw);
        return utils::Error{"ssh: cannot record the host key of " + address + ": " +
                            ssh_get_error(session)};
      }
      CharPtr exported(raw);
      std::string line(exported.get());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      auto now = utils::DateTime::Now(true);
      now.UnixMicros -= now.UnixMicros % 1000000;
      line += " " + std::string(kFirstSeen) + now.Rfc3339() + "\n";
      utils::UniqueFd fd(::open(file_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
      if (fd.Get() < 0) {
        return utils::Error{"cannot open " + file_.string() + ": " + std::strerror(errno)};
      }
      // A file edited by hand may lack its last line feed.
      char last = '\n';
      const off_t size = ::lseek(fd.Get(), 0, SEEK_END);
      if (size > 0 && ::pread(fd.Get(), &last, 1, size - 1) == 1 && last != '\n') {
        line.insert(line.begin(), '\n');
      }
      return WriteAll(fd.Get(), line, file_.string());
    }
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return utils::Error{"ssh: cannot check the host key of " + address + ": " +
                          ssh_get_error(session)};
  }
}

utils::Result<std::optional<HostKey>> KnownHosts::Find(const std::string& ip, std::int64_t port) {
  std::lock_guard lock(mu_);
  auto lines = ReadLines(file_);
  if (!lines) return lines.Failure();
  const std::string pattern = HostPattern(ip, port);
  for (const auto& line : *lines) {
    auto entry = EntryFor(pattern, line);
    if (!entry) continue;
    auto fp = Fingerprint(entry->publickey);
    if (!fp) return fp.Failure();
    HostKey key;
    key.Address = ip + ":" + std::to_string(port);
    key.Type = ssh_key_type_to_char(ssh_key_type(entry->publickey));
    key.Fingerprint = std::move(*fp);
    key.FirstSeen = FirstSeenOf(entry->comment);
    return std::optional<HostKey>(std::move(key));
  }
  return std::optional<HostKey>();
}

utils::Err KnownHosts::Forget(const std::string& ip, std::int64_t port) {
  std::lock_guard lock(mu_);
  auto lines = ReadLines(file_);
  if (!lines) return lines.Failure();
  const std::string pattern = HostPattern(ip, port);
  std::vector<std::string> kept;
  for (auto& line : *lines) {
    if (!EntryFor(pattern, line)) kept.push_back(std::move(line));
  }
  if (kept.size() == lines->size()) return {};
  return Replace(file_, kept);
}

}  // namespace machine
