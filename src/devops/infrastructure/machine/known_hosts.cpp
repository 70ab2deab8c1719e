/*
 * Checks that a host shows the SSH key it showed before, and records the key at first contact.
 * Pins live in a known_hosts file guarded by `mu_` or, when `store_` is set, in a shared store
 * keyed by "ip:port"; Prepare, Verify, Find and Forget each branch on that first. Prepare must run
 * before the handshake, on a session that already has its host, and Verify after it, when the
 * server's key is known. Find and Forget serve lookups and resets, and ImportKnownHosts copies a
 * file's entries into a store.
 */
#include "devops/infrastructure/machine/known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Tag of the comment token that holds the time of first contact; Verify writes it, FirstSeenOf and
// ImportKnownHosts read it.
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

// libssh frees the hash through a pointer to the pointer, hence the address of the local copy.
struct HashFree {
  void operator()(unsigned char* h) const { ssh_clean_pubkey_hash(&h); }
};
using HashPtr = std::unique_ptr<unsigned char, HashFree>;

// The hash buffer and the text are both allocated by libssh, so each goes into its own deleter
// before the next step can return early.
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
  // Owned before the checks, so an entry without a public key is freed as well.
  EntryPtr entry(raw);
  if (rc != SSH_OK || !entry || !entry->publickey) return nullptr;
  return entry;
}

// Takes the text after the tag up to the next blank: "note first-seen=X more" gives "X". A missing
// comment or tag gives an empty string.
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
    // A missing file counts as empty, so a lookup before the first contact finds no key instead of
    // failing.
    if (errno == ENOENT) return std::vector<std::string>{};
    return utils::Error{"cannot read " + file.string() + ": " + std::strerror(errno)};
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  if (in.bad()) return utils::Error{"cannot read " + file.string()};
  return lines;
}

// One write may take only part of the data, so the loop goes on with what is left. An interrupted
// call is repeated, and a write of 0 bytes counts as failure, or the loop might never end.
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
  // The temporary file sits beside the target because a rename cannot cross file systems. mkostemp
  // overwrites the X's in place, so `temp` holds the real name afterwards.
  std::string temp = file.string() + ".XXXXXX";
  utils::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Get() < 0) return utils::Error{"cannot create " + temp + ": " + std::strerror(errno)};
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  utils::Err err = WriteAll(fd.Get(), text, temp);
  // Mode and contents are settled before the rename, so the final name never refers to a
  // half-prepared file. Each step runs only if those before it succeeded, and the first error is
  // the one returned.
  if (!err && ::fchmod(fd.Get(), 0600) != 0) err = utils::Error{"cannot chmod " + temp};
  if (!err && ::fsync(fd.Get()) != 0) err = utils::Error{"cannot sync " + temp};
  if (!err && ::rename(temp.c_str(), file.c_str()) != 0) {
    err = utils::Error{"cannot replace " + file.string() + ": " + std::strerror(errno)};
  }
  // After an error the old file is still in place, and only the temporary one has to go.
  if (err) ::unlink(temp.c_str());
  return err;
}

struct SessionAddress {
  std::string Host;
  unsigned int Port = 22;
};

// The host and port the session was made for.
utils::Result<SessionAddress> AddressOfSession(ssh_session session) {
  char* host = nullptr;
  unsigned int port = 22;
  if (ssh_options_get(session, SSH_OPTIONS_HOST, &host) != SSH_OK ||
      ssh_options_get_port(session, &port) != SSH_OK) {
    ssh_string_free_char(host);
    return utils::Error{"ssh: the session names no host"};
  }
  CharPtr owned(host);
  return SessionAddress{owned.get(), port};
}

// The known_hosts form of the address the session was made for.
utils::Result<std::string> SessionPattern(ssh_session session) {
  auto address = AddressOfSession(session);
  if (!address) return address.Failure();
  return HostPattern(address->Host, address->Port);
}

// The store's key form, with the port written out even when it is 22; the file uses HostPattern
// instead.
std::string AddressOf(const std::string& ip, std::int64_t port) {
  return ip + ":" + std::to_string(port);
}

// Whole seconds, as a known_hosts comment keeps them.
utils::DateTime NowToTheSecond() {
  auto now = utils::DateTime::Now(true);
  // Drops the fraction of a second: 5250000 microseconds become 5000000.
  now.UnixMicros -= now.UnixMicros % 1000000;
  return now;
}

// Fails for a type name libssh does not know as well as for a key text that does not decode as
// that type. ImportKnownHosts uses it as a check before pinning.
utils::Result<KeyPtr> KeyOf(const PinnedKey& pinned) {
  ssh_key raw = nullptr;
  const auto type = ssh_key_type_from_name(pinned.Type.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN ||
      ssh_pki_import_pubkey_base64(pinned.Key.c_str(), type, &raw) != SSH_OK) {
    ssh_key_free(raw);
    return utils::Error{"ssh: the pinned " + pinned.Type + " key of " + pinned.Address +
                        " cannot be read"};
  }
  return KeyPtr(raw);
}

// The host key algorithms with those of a pinned key's type first, so a host that has
// keys of several types shows the pinned one; none to change for the default first.
std::optional<std::string> AlgorithmsPreferring(const std::string& type) {
  static constexpr std::string_view kAll[] = {"ssh-ed25519",         "ecdsa-sha2-nistp521",
                                              "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
                                              "rsa-sha2-512",        "rsa-sha2-256"};
  // An RSA key has the type "ssh-rsa" but signs under the two "rsa-sha2-" names, so that one type
  // matches both. Other types match the algorithm of the same name.
  auto of = [&](std::string_view algorithm) {
    return type == "ssh-rsa" ? algorithm.starts_with("rsa-sha2-") : algorithm == type;
  };
  // Nothing changes for ed25519, which already leads the list, or for a type outside it. Past this
  // point at least one algorithm matches and at least one does not, so neither half is empty when
  // joined.
  if (type == kAll[0] || std::none_of(std::begin(kAll), std::end(kAll), of)) return std::nullopt;
  std::string first, rest;
  // Both halves keep the list's order: "ssh-rsa" gives rsa-sha2-512, rsa-sha2-256, ssh-ed25519,
  // then the three ecdsa names.
  for (std::string_view algorithm : kAll) {
    std::string& to = of(algorithm) ? first : rest;
    if (!to.empty()) to += ',';
    to += algorithm;
  }
  return first + "," + rest;
}

// The hosts of a known_hosts line's first field as addresses ("ip:port"); hashed names
// give none.
std::vector<std::string> AddressesOf(std::string_view hosts) {
  std::vector<std::string> out;
  while (!hosts.empty()) {
    const auto comma = hosts.find(',');
    std::string_view name = hosts.substr(0, comma);
    hosts.remove_prefix(comma == std::string_view::npos ? hosts.size() : comma + 1);
    // Hashed names cannot be turned back into an address, and negated names or wildcards do not
    // stand for one single host.
    if (name.empty() || name.starts_with("|") || name.starts_with("!") ||
        name.find_first_of("*?") != std::string_view::npos) {
      continue;
    }
    if (name.starts_with("[")) {
      // In "[h]:2222" the bracket closes at index 2, so the host is the 1 character after the
      // opening bracket and the port starts at index 4. Names without a numeric port are skipped.
      const auto close = name.find("]:");
      if (close == std::string_view::npos) continue;
      const std::string_view port = name.substr(close + 2);
      if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
        continue;
      }
      out.push_back(std::string(name.substr(1, close - 1)) + ":" + std::string(port));
    } else {
      out.push_back(std::string(name) + ":22");
    }
  }
  return out;
}

// Splits at runs of blanks and tabs, so no field is empty. The views point into `line`, which must
// outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    auto end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

}  // namespace

std::string HostPattern(const std::string& ip, std::int64_t port) {
  if (port == 22) return ip;
  return "[" + ip + "]:" + std::to_string(port);
}

KnownHosts::KnownHosts(std::filesystem::path file) : file_(std::move(file)) {}

// A non-null store switches the object to shared mode, where the file is not used. `self` is
// recorded as the instance that first saw a key.
KnownHosts::KnownHosts(std::shared_ptr<const HostKeyStore> store, std::string self)
    : store_(std::move(store)), self_(std::move(self)) {}

// Opening for append creates the file without cutting an existing one, and shows before the key
// check that a new key could be written. The modes apply only to a directory or file created here;
// existing ones keep theirs.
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

// Points libssh at the wanted key file and, in shared mode, puts the pinned key's type first. This
// has to happen before the handshake, where the host key algorithm is agreed.
utils::Err KnownHosts::Prepare(ssh_session session) const {
  if (store_) {
    // Nothing of the process user's own known_hosts files takes part.
    if (ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK) {
      return utils::Error{std::string("ssh: ") + ssh_get_error(session)};
    }
    auto address = AddressOfSession(session);
    if (!address) return address.Failure();
    // A store that cannot be read now fails the check after the handshake, with its cause.
    auto pinned = store_->Get(AddressOf(address->Host, address->Port));
    // Without a pin there is no type to prefer, so libssh's own algorithm order stays.
    if (!pinned || !*pinned) return {};
    if (auto algorithms = AlgorithmsPreferring((*pinned)->Type)) {
      if (ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, algorithms->c_str()) != SSH_OK) {
        return utils::Error{std::string("ssh: ") + ssh_get_error(session)};
      }
    }
    return {};
  }
  // Verify's question to libssh in file mode is answered from this file alone, as the global one
  // is replaced by /dev/null.
  if (ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, file_.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK) {
    return utils::Error{std::string("ssh: ") + ssh_get_error(session)};
  }
  return {};
}

// `address` is looked up as it comes, so it must have the "ip:port" form that Prepare, Find and
// Forget build. Success means the shown key equals the pin or has just been pinned; `changed` is
// filled only for a differing key.
utils::Err KnownHosts::VerifyShared(ssh_session session, const std::string& address,
                                    KeyChange* changed) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) {
    return utils::Error{"ssh: cannot check the host key of " + address + ": " +
                        ssh_get_error(session)};
  }
  KeyPtr shown(raw);
  char* encoded = nullptr;
  if (ssh_pki_export_pubkey_base64(shown.get(), &encoded) != SSH_OK) {
    ssh_string_free_char(encoded);
    return utils::Error{"ssh: cannot check the host key of " + address + ": cannot encode it"};
  }
  CharPtr owned(encoded);
  const PinnedKey seen{address, ssh_key_type_to_char(ssh_key_type(shown.get())), owned.get(),
                       NowToTheSecond(), self_};
  // The first contact of several instances at once: one insert wins, the others compare
  // with what it pinned.
  for (int round = 0; round < 2; ++round) {
    auto pinned = store_->Get(address);
    if (!pinned) {
      return utils::Error{"ssh: cannot check the host key of " + address + ": " +
                          pinned.Failure().Text};
    }
    if (*pinned) {
      if ((*pinned)->Type == seen.Type && (*pinned)->Key == seen.Key) return {};
      auto presented = Fingerprint(shown.get());
      if (!presented) return presented.Failure();
      // Stays empty when the pinned key cannot be read. The connection is refused all the same, as
      // the fingerprint only serves the message.
      std::string was;
      if (auto key = KeyOf(**pinned)) {
        if (auto fp = Fingerprint(key->get())) was = std::move(*fp);
      }
      if (changed) *changed = KeyChange{was, *presented};
      return utils::Error{"ssh: the host key of " + address + " has changed (pinned " + was +
                          ", presented " + *presented +
                          "); refusing to connect (if the change is expected, reset the "
                          "host's key)"};
    }
    // Add leaves an existing pin alone, so this cannot overwrite a key that another instance
    // pinned since the read above.
    auto added = store_->Add(seen);
    if (!added) {
      return utils::Error{"ssh: cannot record the host key of " + address + ": " +
                          added.Failure().Text};
    }
    if (*added) return {};
  }
  // Pinned and forgotten again between our reads.
  return utils::Error{"ssh: cannot record the host key of " + address +
                      ": it was reset meanwhile; try again"};
}

// Returns no error for a known key or a first contact that was recorded. In file mode the lock
// covers both the check and the append, so two threads sharing this object cannot both record the
// same new host.
utils::Err KnownHosts::Verify(ssh_session session, const std::string& address, KeyChange* changed) {
  if (store_) return VerifyShared(session, address, changed);
  std::lock_guard lock(mu_);
  if (auto err = EnsureFile()) return err;
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    // Here the file knows the host only by keys of other types. That is handled as a change, so a
    // new key type is not quietly recorded as if the host were new.
    case SSH_KNOWN_HOSTS_OTHER: {
      ssh_key raw = nullptr;
      if (ssh_get_server_publickey(session, &raw) != SSH_OK) {
        return utils::Error{"ssh: the host key of " + address + " has changed"};
      }
      KeyPtr shown(raw);
      auto presented = Fingerprint(shown.get());
      if (!presented) return presented.Failure();
      // The lines are searched by the session's own host and port; `address` only appears in the
      // messages.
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
        // The first match is kept as a fallback until one of the presented type turns up. With an
        // ed25519 line before an rsa line and an rsa key shown, the first fingerprint is replaced
        // by the second and the search stops.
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
    // A missing file and an unlisted host are both first contacts: the key is accepted and
    // recorded for later checks.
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
      // Goes where known_hosts allows a comment, so libssh still reads the line and FirstSeenOf
      // can recover the time.
      line += " " + std::string(kFirstSeen) + now.Rfc3339() + "\n";
      // Read access is needed to look at the last byte below. Appending puts the new entry at the
      // end whatever the file offset is, and EnsureFile has already created the file.
      utils::UniqueFd fd(::open(file_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
      if (fd.Get() < 0) {
        return utils::Error{"cannot open " + file_.string() + ": " + std::strerror(errno)};
      }
      // A file edited by hand may lack its last line feed.
      char last = '\n';
      const off_t size = ::lseek(fd.Get(), 0, SEEK_END);
      // In an empty file `last` keeps its line feed and nothing is put in front. Otherwise a
      // missing one is added, or the new entry would run into the last line and spoil both.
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

// An address without a key gives an empty optional, not an error; errors mean the pins could not
// be read or a found key could not be decoded or hashed.
utils::Result<std::optional<HostKey>> KnownHosts::Find(const std::string& ip, std::int64_t port) {
  if (store_) {
    auto pinned = store_->Get(AddressOf(ip, port));
    if (!pinned) return pinned.Failure();
    if (!*pinned) return std::optional<HostKey>();
    auto key = KeyOf(**pinned);
    if (!key) return key.Failure();
    auto fp = Fingerprint(key->get());
    if (!fp) return fp.Failure();
    HostKey found;
    found.Address = (*pinned)->Address;
    found.Type = (*pinned)->Type;
    found.Fingerprint = std::move(*fp);
    // A pin without a recorded time leaves FirstSeen empty, as does a file entry without the tag.
    if ((*pinned)->FirstSeen) found.FirstSeen = (*pinned)->FirstSeen->Rfc3339();
    return std::optional<HostKey>(std::move(found));
  }
  std::lock_guard lock(mu_);
  auto lines = ReadLines(file_);
  if (!lines) return lines.Failure();
  const std::string pattern = HostPattern(ip, port);
  // The first readable line that names the address decides; later ones are not looked at.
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

// Forgetting an address without a key succeeds. The next Verify then treats the host as a first
// contact and records whatever key it shows.
utils::Err KnownHosts::Forget(const std::string& ip, std::int64_t port) {
  if (store_) return store_->Remove(AddressOf(ip, port));
  std::lock_guard lock(mu_);
  auto lines = ReadLines(file_);
  if (!lines) return lines.Failure();
  const std::string pattern = HostPattern(ip, port);
  std::vector<std::string> kept;
  for (auto& line : *lines) {
    // Kept lines are moved out of `lines`, so afterwards only its size may be used.
    if (!EntryFor(pattern, line)) kept.push_back(std::move(line));
  }
  // Nothing matched, so the file is left untouched instead of being rewritten with the same lines.
  if (kept.size() == lines->size()) return {};
  return Replace(file_, kept);
}

// Returns how many keys this call pinned. Addresses that already have a key keep it and are not
// counted, so the import can be repeated; a missing file gives 0.
utils::Result<int> ImportKnownHosts(const std::filesystem::path& file, const HostKeyStore& store,
                                    const std::string& self) {
  auto lines = ReadLines(file);
  if (!lines) return lines.Failure();
  int pinned = 0;
  for (const auto& line : *lines) {
    const auto fields = Fields(line);
    // An entry needs at least hosts, type and key. Comments and marker lines are passed over, as
    // in EntryFor.
    if (fields.size() < 3 || fields[0].starts_with("#") || fields[0].starts_with("@")) continue;
    PinnedKey key;
    key.Type = std::string(fields[1]);
    key.Key = std::string(fields[2]);
    key.FirstBy = self;
    // Fields from the fourth on are the comment, where the time of first contact may stand at any
    // position.
    for (std::size_t k = 3; k < fields.size(); ++k) {
      if (!fields[k].starts_with(kFirstSeen)) continue;
      key.FirstSeen = utils::DateTime::ParseRfc3339(fields[k].substr(kFirstSeen.size()));
    }
    // A line with several hosts pins the same key once per address. If the file has several keys
    // for one address, the first one added stays.
    for (auto& address : AddressesOf(fields[0])) {
      key.Address = std::move(address);
      // A key that cannot be decoded is skipped, because once pinned it would match no host and
      // every connection to the address would be refused.
      if (!KeyOf(key)) continue;
      auto added = store.Add(key);
      // A store failure ends the import, but keys pinned up to then stay in the store.
      if (!added) return added.Failure();
      pinned += *added ? 1 : 0;
    }
  }
  return pinned;
}

}  // namespace machine
