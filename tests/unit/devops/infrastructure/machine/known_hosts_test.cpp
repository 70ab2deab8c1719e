/*
 * Pins SSH host keys and checks what happens on a first, a repeated and a changed contact, once
 * with a known_hosts file and once with a shared store behind HostKeyStore. Tests that need a live
 * sshd dial it through Conn::Dial and then read back the file or the store. Changed keys are
 * staged by planting a freshly generated key under the host's address before dialling. The
 * parsing, forgetting and import tests use made-up addresses and connect to nothing. KnownHosts
 * returns results in two layers: the outer one says whether the lookup worked, the inner one
 * whether a key is pinned.
 */
#include "devops/infrastructure/machine/known_hosts.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "devops/infrastructure/machine/ssh_loop.h"
#include "test_host.h"

namespace machine {
namespace {

// A file that cannot be opened reads as an empty string, so callers cannot tell an absent file
// from an empty one.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(KnownHostsTest, FirstContactRecordsTheKeyInAPrivateDirectory) {
  REQUIRE_TEST_HOST(host);
  // The test does not create `data` itself, so the mode checked below is the one the directory got
  // during the dial.
  auto dir = testing::FreshDir("kh") / "data";
  KnownHosts keys(dir / "known_hosts");
  Endpoint ep{host.Ip, host.Port, host.Username, host.Password};
  auto conn = Conn::Dial(ep, keys);
  ASSERT_TRUE(conn) << conn.Failure().Text;

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = ReadAll(dir / "known_hosts");
  // The trailing space ends the host field, so a longer port with the same leading digits cannot
  // match. Brackets appear only for ports other than 22 (see HostPattern), so this search needs a
  // test host on another port.
  EXPECT_NE(text.find("[" + host.Ip + "]:" + std::to_string(host.Port) + " "), std::string::npos)
      << text;

  // The recorded key is accepted ever after, without a second line.
  auto again = Conn::Dial(ep, keys);
  ASSERT_TRUE(again) << again.Failure().Text;
  // Comparing the whole text catches a rewritten line or a refreshed time as well as an added
  // line.
  EXPECT_EQ(ReadAll(dir / "known_hosts"), text);
}

// A fresh ed25519 key: its known_hosts line for `hostPattern` and its fingerprint.
struct OtherKey {
  // Ends in a line feed, so lines can be written to a file one after another as they are.
  std::string Line;
  // Compared verbatim with the fingerprints in refusal messages and in KeyChange.
  std::string Fingerprint;
};

// Builds the line from libssh's own export and hash calls rather than from KnownHosts, so the
// expected values do not depend on the code under test. `hostPattern` goes in unchecked, which
// lets callers pass lists, hashed names or a leading marker.
OtherKey MakeOtherKey(const std::string& hostPattern, const std::string& comment = "") {
  ssh_key key = nullptr;
  // Ed25519 keys have one fixed size, so the size argument is 0.
  EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(key, &b64), SSH_OK);
  unsigned char* hash = nullptr;
  size_t len = 0;
  EXPECT_EQ(ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len), SSH_OK);
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  OtherKey out{hostPattern + " ssh-ed25519 " + b64 + (comment.empty() ? "" : " " + comment) + "\n",
               fp};
  // `out` holds its own std::string copies by now, so the C buffers can go, each through the
  // libssh function that matches its allocation.
  ssh_string_free_char(fp);
  ssh_clean_pubkey_hash(&hash);
  ssh_string_free_char(b64);
  ssh_key_free(key);
  return out;
}

// The fingerprint of the key the test host presents, as a first contact records it.
std::string PresentedFingerprint(const Info& host) {
  // A directory of its own keeps the probe's pin out of the store the calling test works with.
  auto dir = testing::FreshDir("kh_probe");
  KnownHosts keys(dir / "known_hosts");
  auto conn = Conn::Dial(Endpoint{host.Ip, host.Port, host.Username, host.Password}, keys);
  EXPECT_TRUE(conn) << conn.Failure().Text;
  auto key = keys.Find(host.Ip, host.Port);
  // ASSERT macros work only in functions returning void, hence EXPECT here and an empty string as
  // the result when no key was found.
  EXPECT_TRUE(key && *key);
  return key && *key ? (*key)->Fingerprint : "";
}

TEST(KnownHostsTest, ChangedKeyIsRefusedBeforeLoginNamingBothKeys) {
  REQUIRE_TEST_HOST(host);
  const std::string presented = PresentedFingerprint(host);
  auto dir = testing::FreshDir("kh_changed");
  std::filesystem::create_directories(dir);
  auto address = host.Ip + ":" + std::to_string(host.Port);
  auto other = MakeOtherKey("[" + host.Ip + "]:" + std::to_string(host.Port));
  {
    // The inner scope closes the stream, which flushes the planted line before the store reads the
    // file.
    std::ofstream out(dir / "known_hosts");
    out << other.Line;
  }
  KnownHosts keys(dir / "known_hosts");
  // A wrong password too: the refusal must come from the key, before any login.
  Endpoint ep{host.Ip, host.Port, host.Username, "not-the-password"};
  // Dial fills this in on a refusal, so a caller gets both fingerprints without parsing the error
  // text.
  KeyChange changed;
  auto conn = Conn::Dial(ep, keys, {}, &changed);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.Failure().Text, "ssh: the host key of " + address + " has changed (pinned " +
                                     other.Fingerprint + ", presented " + presented +
                                     "); refusing to connect (if the change is expected, reset "
                                     "the host's key)");
  EXPECT_EQ(changed.Pinned, other.Fingerprint);
  EXPECT_EQ(changed.Presented, presented);
  // Refusing changes nothing in the store.
  EXPECT_EQ(ReadAll(dir / "known_hosts"), other.Line);
}

TEST(KnownHostsTest, FirstContactKeepsTheTimeAndFindShowsIt) {
  REQUIRE_TEST_HOST(host);
  auto dir = testing::FreshDir("kh_find");
  KnownHosts keys(dir / "known_hosts");
  auto none = keys.Find(host.Ip, host.Port);
  ASSERT_TRUE(none) << none.Failure().Text;
  // An address without a key is a successful lookup with an empty optional, not an error, even
  // before anything has been recorded.
  EXPECT_FALSE(*none);

  auto conn = Conn::Dial(Endpoint{host.Ip, host.Port, host.Username, host.Password}, keys);
  ASSERT_TRUE(conn) << conn.Failure().Text;
  auto key = keys.Find(host.Ip, host.Port);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->Address, host.Ip + ":" + std::to_string(host.Port));
  EXPECT_EQ((*key)->Type, "ssh-ed25519");
  EXPECT_TRUE((*key)->Fingerprint.starts_with("SHA256:")) << (*key)->Fingerprint;
  EXPECT_EQ((*key)->Fingerprint.find('='), std::string::npos);
  // "SHA256:" takes 7 characters. The 32-byte digest is 256 bits, which at 6 bits a character
  // needs 43 base64 characters once the '=' padding is left off.
  EXPECT_EQ((*key)->Fingerprint.size(), 7u + 43u);
  const std::string& seen = (*key)->FirstSeen;
  // The shortest form, as in 2026-01-02T03:04:05Z, has 20 characters; a numeric offset makes it
  // longer. The assertion also keeps the indexing below within the string.
  ASSERT_GE(seen.size(), 20u) << seen;
  EXPECT_EQ(seen[4], '-');
  EXPECT_EQ(seen[10], 'T');
  EXPECT_EQ(seen.find('.'), std::string::npos) << seen;
  // The time is kept in the comment at the end of the key's own line, and the line feed in the
  // search shows that nothing follows it.
  EXPECT_NE(ReadAll(dir / "known_hosts").find(" first-seen=" + seen + "\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "known_hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The three keys overlap on purpose: two share the address and differ in port, two share the port
// and differ in address. Matching on only one of the two would find or remove the wrong line.
TEST(KnownHostsTest, FindAndForgetTouchOnlyTheirAddress) {
  auto dir = testing::FreshDir("kh_forget");
  std::filesystem::create_directories(dir);
  auto mine = MakeOtherKey("[10.0.0.5]:2222", "first-seen=2026-01-02T03:04:05Z");
  // A bare address stands for port 22, and with no first-seen comment Find reports an empty time.
  auto port22 = MakeOtherKey("10.0.0.5");
  // The offset has to come back as written, not converted to UTC.
  auto other = MakeOtherKey("[10.0.0.6]:2222", "first-seen=2025-01-01T00:00:00+08:00");
  const std::string comment = "# kept as written\n";
  {
    std::ofstream out(dir / "known_hosts");
    out << comment << mine.Line << port22.Line << other.Line;
  }
  KnownHosts keys(dir / "known_hosts");
  struct Case {
    std::string ip;
    int64_t port;
    std::string fingerprint;
    std::string firstSeen;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.5", 2222, mine.Fingerprint, "2026-01-02T03:04:05Z"},
           {"10.0.0.5", 22, port22.Fingerprint, ""},
           {"10.0.0.6", 2222, other.Fingerprint, "2025-01-01T00:00:00+08:00"},
       }) {
    auto key = keys.Find(c.ip, c.port);
    ASSERT_TRUE(key && *key) << c.ip << ":" << c.port;
    EXPECT_EQ((*key)->Fingerprint, c.fingerprint);
    EXPECT_EQ((*key)->FirstSeen, c.firstSeen);
    EXPECT_EQ((*key)->Type, "ssh-ed25519");
  }
  auto unknown = keys.Find("10.0.0.7", 2222);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // Forget returns an error or nothing, so a false value means success.
  ASSERT_FALSE(keys.Forget("10.0.0.5", 2222));
  // What is left must match byte for byte, the comment line and the order included.
  EXPECT_EQ(ReadAll(dir / "known_hosts"), comment + port22.Line + other.Line);
  auto gone = keys.Find("10.0.0.5", 2222);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // Forgetting what is not there is no failure and leaves the file alone.
  ASSERT_FALSE(keys.Forget("10.0.0.5", 2222));
  ASSERT_FALSE(keys.Forget("10.0.0.9", 22));
  EXPECT_EQ(ReadAll(dir / "known_hosts"), comment + port22.Line + other.Line);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "known_hosts").c_str(), &st), 0);
  // The test wrote the file without choosing a mode, so this checks what Forget leaves behind.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KnownHostsTest, ForgottenAddressRecordsTheNextKey) {
  REQUIRE_TEST_HOST(host);
  auto dir = testing::FreshDir("kh_reset");
  std::filesystem::create_directories(dir);
  auto stale = MakeOtherKey("[" + host.Ip + "]:" + std::to_string(host.Port));
  {
    std::ofstream out(dir / "known_hosts");
    out << stale.Line;
  }
  KnownHosts keys(dir / "known_hosts");
  Endpoint ep{host.Ip, host.Port, host.Username, host.Password};
  // The stale pin has to cause a refusal first; otherwise the later success would not show that
  // Forget made the difference.
  ASSERT_FALSE(Conn::Dial(ep, keys));
  ASSERT_FALSE(keys.Forget(host.Ip, host.Port));
  auto conn = Conn::Dial(ep, keys);
  ASSERT_TRUE(conn) << conn.Failure().Text;
  auto key = keys.Find(host.Ip, host.Port);
  ASSERT_TRUE(key && *key);
  // The new pin is the host's own key and not the planted one brought back.
  EXPECT_NE((*key)->Fingerprint, stale.Fingerprint);
  EXPECT_FALSE((*key)->FirstSeen.empty());
}

// Port 22 is left out and any other port puts the address in brackets. For IPv6 the brackets also
// keep the colons of the address apart from the one before the port.
TEST(KnownHostsTest, HostPatternIsOpenSshs) {
  EXPECT_EQ(HostPattern("10.1.2.3", 22), "10.1.2.3");
  EXPECT_EQ(HostPattern("10.1.2.3", 2222), "[10.1.2.3]:2222");
  EXPECT_EQ(HostPattern("::1", 22), "::1");
  EXPECT_EQ(HostPattern("::1", 2222), "[::1]:2222");
}

namespace shared {

// The shared store in memory; `raceWith`, when set, is pinned by "another instance"
// between a caller's first read and its insert.
class MemoryStore final : public HostKeyStore {
 public:
  // An unknown address yields a successful result holding an empty optional, which is how callers
  // recognise a first contact.
  utils::Result<std::optional<PinnedKey>> Get(const std::string& address) const override {
    std::lock_guard lock(mu_);
    ++reads;
    auto it = keys.find(address);
    if (it == keys.end()) return std::optional<PinnedKey>();
    return std::optional<PinnedKey>(it->second);
  }
  // Insert if absent: emplace leaves an existing row untouched and returns false, which tells the
  // caller that another key got there first. A set `raceWith` goes in just before the caller's
  // key, under the caller's address, and is then cleared, so it wins one race only.
  utils::Result<bool> Add(const PinnedKey& key) const override {
    std::lock_guard lock(mu_);
    if (raceWith) {
      keys.emplace(key.Address, *raceWith);
      raceWith.reset();
    }
    return keys.emplace(key.Address, key).second;
  }
  // Erasing an address that is not there does nothing and still counts as success.
  utils::Err Remove(const std::string& address) const override {
    std::lock_guard lock(mu_);
    keys.erase(address);
    return {};
  }

  // Mutable because the interface's methods are const. Tests also read and change these fields
  // directly, without the lock, between calls.
  mutable std::map<std::string, PinnedKey> keys;
  mutable std::optional<PinnedKey> raceWith;
  mutable int reads = 0;

 private:
  mutable std::mutex mu_;
};

// Type and base64 of a key line made by MakeOtherKey.
PinnedKey PinnedOf(const OtherKey& other, const std::string& address) {
  std::istringstream in(other.Line);
  std::string pattern;
  PinnedKey key;
  key.Address = address;
  in >> pattern >> key.Type >> key.Key;
  return key;
}

TEST(SharedHostKeysTest, FirstContactPinsThenAcceptsAndAChangedKeyIsRefused) {
  REQUIRE_TEST_HOST(host);
  auto store = std::make_shared<MemoryStore>();
  KnownHosts keys(store, "replica-a:8080");
  const std::string address = host.Ip + ":" + std::to_string(host.Port);
  Endpoint ep{host.Ip, host.Port, host.Username, host.Password};
  ASSERT_TRUE(Conn::Dial(ep, keys)) << "first contact";
  ASSERT_EQ(store->keys.size(), 1u);
  // A copy, because the row in the map is overwritten and later removed.
  const PinnedKey pinned = store->keys.at(address);
  EXPECT_EQ(pinned.Type, "ssh-ed25519");
  EXPECT_EQ(pinned.FirstBy, "replica-a:8080");
  ASSERT_TRUE(pinned.FirstSeen);
  // The time is kept in whole seconds, so the microsecond count must divide by 1000000.
  EXPECT_EQ(pinned.FirstSeen->UnixMicros % 1000000, 0);

  auto found = keys.Find(host.Ip, host.Port);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Address, address);
  EXPECT_EQ((*found)->Fingerprint, PresentedFingerprint(host));
  EXPECT_EQ((*found)->FirstSeen, pinned.FirstSeen->Rfc3339());
  ASSERT_TRUE(Conn::Dial(ep, keys)) << "the pinned key again";
  EXPECT_EQ(store->keys.size(), 1u);

  auto other = MakeOtherKey("x");
  // Written straight into the map, since Add would keep the row that is already there.
  store->keys[address] = PinnedOf(other, address);
  KeyChange change;
  auto refused = Conn::Dial(ep, keys, {}, &change);
  ASSERT_FALSE(refused);
  // The wording is the same as with the file, so callers see one message whichever store is used.
  EXPECT_EQ(refused.Failure().Text,
            "ssh: the host key of " + address + " has changed (pinned " + other.Fingerprint +
                ", presented " + PresentedFingerprint(host) +
                "); refusing to connect (if the change is expected, reset the host's key)");
  EXPECT_EQ(change.Pinned, other.Fingerprint);
  EXPECT_EQ(change.Presented, PresentedFingerprint(host));

  ASSERT_FALSE(keys.Forget(host.Ip, host.Port));
  EXPECT_TRUE(store->keys.empty());
  auto none = keys.Find(host.Ip, host.Port);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The store starts empty, so the read finds nothing, and Add then lets the other instance's row in
// first and returns false. The dial has to judge the host by that row: accept when the keys match,
// refuse when they differ.
TEST(SharedHostKeysTest, ALostFirstInsertComparesWithTheWinnersKey) {
  REQUIRE_TEST_HOST(host);
  const std::string address = host.Ip + ":" + std::to_string(host.Port);
  Endpoint ep{host.Ip, host.Port, host.Username, host.Password};
  auto other = MakeOtherKey("x");
  const struct {
    const char* what;
    bool winnerHasTheHostsKey;
  } cases[] = {{"same key", true}, {"impostor's key", false}};
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    KnownHosts keys(store, "b");
    if (c.winnerHasTheHostsKey) {
      // What the host shows, as the other instance pinned it.
      auto probe = std::make_shared<MemoryStore>();
      KnownHosts probing(probe, "a");
      ASSERT_TRUE(Conn::Dial(ep, probing));
      store->raceWith = probe->keys.at(address);
    } else {
      store->raceWith = PinnedOf(other, address);
    }
    // PinnedOf leaves FirstBy empty, and the check after the dial needs "a" to tell the winner's
    // row from one written by "b".
    store->raceWith->FirstBy = "a";
    auto conn = Conn::Dial(ep, keys);
    EXPECT_EQ(conn.Ok(), c.winnerHasTheHostsKey) << c.what;
    if (!c.winnerHasTheHostsKey) {
      EXPECT_NE(conn.Failure().Text.find("has changed (pinned " + other.Fingerprint),
                std::string::npos)
          << conn.Failure().Text;
    }
    // The winner's row stays as it was.
    EXPECT_EQ(store->keys.at(address).FirstBy, "a") << c.what;
  }
}

// Of the planted lines only two add rows: one with a single name and one with two names, which
// makes three rows in all.
TEST(SharedHostKeysTest, ImportTakesPlainNamesKeepsTimesAndSkipsTheRest) {
  auto dir = testing::FreshDir("kh_import");
  std::filesystem::create_directories(dir);
  auto a = MakeOtherKey("10.0.0.1", "first-seen=2024-05-06T07:08:09Z");
  // One line naming two hosts must become two rows with the same key, one on port 22 and one on
  // 2222.
  auto b = MakeOtherKey("10.0.0.2,[10.0.0.3]:2222");
  auto c = MakeOtherKey("10.0.0.4");
  // A hashed name cannot be turned back into an address, so there is nothing to pin it under.
  auto hashed = MakeOtherKey("|1|aGFzaA==|c2FsdA==");
  auto marked = MakeOtherKey("@revoked 10.0.0.5");
  {
    // Beyond the usable lines come blank and comment lines, a port that is no number and an entry
    // cut short after its name; none of them may stop the import or add a row.
    std::ofstream out(dir / "known_hosts");
    out << "# comment\n\n"
        << a.Line << b.Line << c.Line << hashed.Line << marked.Line
        << "10.0.0.6 ssh-ed25519 bm90IGEga2V5\n"
        << "[10.0.0.7]:x " << PinnedOf(c, "").Type << " " << PinnedOf(c, "").Key << "\n"
        << "10.0.0.8";  // no key, and no last line feed
  }
  MemoryStore store;
  // Holds a's key while the file offers c's for the same address, so an overwrite would show up in
  // the key check below.
  store.keys["10.0.0.4:22"] = PinnedOf(a, "10.0.0.4:22");  // already pinned: kept

  auto imported = ImportKnownHosts(dir / "known_hosts", store, "me");
  ASSERT_TRUE(imported) << imported.Failure().Text;
  // Counts rows added, not lines read: 1 from `a`, 2 from `b`, 0 from `c`, whose address was
  // taken.
  EXPECT_EQ(*imported, 3);
  std::vector<std::string> addresses;
  for (const auto& [address, key] : store.keys) addresses.push_back(address);
  // std::map iterates in key order, so the expected list is sorted as text.
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.1:22", "10.0.0.2:22", "10.0.0.3:2222",
                                                 "10.0.0.4:22"}));
  EXPECT_EQ(store.keys["10.0.0.1:22"].Key, PinnedOf(a, "").Key);
  ASSERT_TRUE(store.keys["10.0.0.1:22"].FirstSeen);
  EXPECT_EQ(store.keys["10.0.0.1:22"].FirstSeen->Rfc3339(), "2024-05-06T07:08:09Z");
  EXPECT_EQ(store.keys["10.0.0.1:22"].FirstBy, "me");
  // Without a first-seen comment the time stays unset; the time of the import is not put in its
  // place.
  EXPECT_FALSE(store.keys["10.0.0.3:2222"].FirstSeen);
  EXPECT_EQ(store.keys["10.0.0.3:2222"].Key, PinnedOf(b, "").Key);
  EXPECT_EQ(store.keys["10.0.0.4:22"].Key, PinnedOf(a, "").Key);

  // A second import pins nothing more.
  auto again = ImportKnownHosts(dir / "known_hosts", store, "me");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  // No file: nothing to import.
  auto missing = ImportKnownHosts(dir / "absent", store, "me");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);
}

}  // namespace shared

}  // namespace
}  // namespace machine
