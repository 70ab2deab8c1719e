#include "devops/infrastructure/machine/ssh_key.h"

#include <gtest/gtest.h>
#include <libssh/callbacks.h>

#include <variant>

#include "devops/infrastructure/machine/known_hosts.h"
#include "test_host.h"

namespace machine {
namespace {

// A fresh key of the type as OpenSSH private key text, encrypted when passphrase is set.
std::string KeyText(enum ssh_keytypes_e type, int bits, const char* passphrase) {
  ssh_key raw = nullptr;
  EXPECT_EQ(ssh_pki_generate(type, bits, &raw), SSH_OK);
  KeyPtr key(raw);
  char* out = nullptr;
  EXPECT_EQ(ssh_pki_export_privkey_base64(key.get(), passphrase, nullptr, nullptr, &out), SSH_OK);
  std::string text = out ? out : "";
  ssh_string_free_char(out);
  return text;
}

std::string Describe(const utils::Result<KeyPtr>& parsed) {
  if (parsed) return std::string("key ") + ssh_key_type_to_char(ssh_key_type(parsed.Value().get()));
  const utils::Error& failure = parsed.Failure();
  if (failure.Kind == utils::ErrorKind::Invalid) return "format: " + failure.Text;
  const bool passphrase =
      failure.Kind == utils::ErrorKind::Failed && failure.Text == kWrongPassphrase;
  return passphrase ? "passphrase" : "unexpected: " + failure.Text;
}

TEST(ParsePrivateKeyTest, AcceptedTypesAndWhyOthersAreRefused) {
  const std::string ed = KeyText(SSH_KEYTYPE_ED25519, 0, nullptr);
  const std::string edLocked = KeyText(SSH_KEYTYPE_ED25519, 0, "pass-phrase");
  const std::string ecdsa = KeyText(SSH_KEYTYPE_ECDSA_P384, 384, nullptr);
  const std::string rsaLocked = KeyText(SSH_KEYTYPE_RSA, 2048, "rsa-phrase");
  const struct {
    const char* name;
    std::string text;
    std::string passphrase;
    std::string want;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"ed25519", ed, "", "key ssh-ed25519"},
      {"a passphrase for a plain key is ignored", ed, "unused", "key ssh-ed25519"},
      {"ecdsa", ecdsa, "", "key ecdsa-sha2-nistp384"},
      {"encrypted, right passphrase", edLocked, "pass-phrase", "key ssh-ed25519"},
      {"encrypted rsa, right passphrase", rsaLocked, "rsa-phrase", "key ssh-rsa"},
      {"encrypted, wrong passphrase", edLocked, "other", "passphrase"},
      {"encrypted, no passphrase", edLocked, "", "passphrase"},
      {"encrypted rsa, wrong passphrase", rsaLocked, "pass-phrase", "passphrase"},
      {"not a key", "hello", "", "format: "},
      {"empty", "", "", "format: "},
      {"a public key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG7l8JrAqxpBtZGNTtP4 x", "",
       "format: "},
      {"truncated", ed.substr(0, ed.size() / 2), "", "format: "},
      {"NUL inside", ed.substr(0, 40) + std::string(1, '\0') + ed.substr(40), "",
       "format: key text holds a NUL byte"},
      {"too long", std::string(kMaxPrivateKeyBytes + 1, 'A'), "",
       "format: key text longer than 16384 bytes"},
  };
  for (const auto& c : cases) {
    const std::string got = Describe(ParsePrivateKey(c.text, c.passphrase));
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    if (!c.passphrase.empty()) {
      EXPECT_EQ(got.find(c.passphrase), std::string::npos) << c.name;
    }
  }
}

int seenByOwnCallback = 0;
void OwnCallback(int, const char*, const char*, void*) {
  ++seenByOwnCallback;
}

TEST(ParsePrivateKeyTest, LeavesTheThreadsLoggingAsItWas) {
  int token = 0;
  ssh_set_log_callback(&OwnCallback);
  ssh_set_log_userdata(&token);
  ssh_set_log_level(SSH_LOG_NOLOG);
  auto parsed = ParsePrivateKey("not a key", "");
  ASSERT_TRUE(parsed.Failed(utils::ErrorKind::Invalid));
  EXPECT_FALSE(parsed.Failure().Text.empty());
  EXPECT_EQ(seenByOwnCallback, 0);  // the reason was caught, not passed on
  EXPECT_EQ(ssh_get_log_callback(), &OwnCallback);
  EXPECT_EQ(ssh_get_log_userdata(), &token);
  EXPECT_EQ(ssh_get_log_level(), SSH_LOG_NOLOG);
  ssh_set_log_callback(nullptr);
  ssh_set_log_userdata(nullptr);
}

TEST(GenerateEd25519Test, FreshKeysParseAndShowTheirPublicHalf) {
  auto first = GenerateEd25519();
  auto second = GenerateEd25519();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << first->substr(0, 40);
  auto parsed = ParsePrivateKey(*first, "");
  ASSERT_TRUE(parsed);
  auto pub = PublicHalf(parsed->get());
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Type, "ssh-ed25519");
  ASSERT_TRUE(pub->Line.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA")) << pub->Line;
  ASSERT_TRUE(pub->Line.ends_with(" devops")) << pub->Line;

  // The base64 field is the public key libssh reads back as the same key.
  const std::string b64 = pub->Line.substr(12, pub->Line.size() - 12 - 7);
  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_pki_import_pubkey_base64(b64.c_str(), SSH_KEYTYPE_ED25519, &raw), SSH_OK);
  KeyPtr back(raw);
  EXPECT_EQ(ssh_key_cmp(back.get(), parsed->get(), SSH_KEY_CMP_PUBLIC), 0);
}

// The login step against the test sshd, with keys it does not know.
TEST(AuthenticateTest, KeyFailuresNameTheMethodAndNoSecret) {
  REQUIRE_TEST_HOST(host);
  KnownHosts keys(testing::FreshDir("auth") / "known_hosts");
  const std::string locked = KeyText(SSH_KEYTYPE_ED25519, 0, "secret-phrase");
  const struct {
    std::string key, passphrase, want;
  } cases[] = {
      {KeyText(SSH_KEYTYPE_ED25519, 0, nullptr), "",
       "ssh: unable to authenticate as " + host.Username + " on " + host.Ip + ":" +
           std::to_string(host.Port) + " with the private key: "},
      {locked, "wrong-phrase",
       "ssh: the private key for " + host.Username + " on " + host.Ip + ":" +
           std::to_string(host.Port) + " cannot be read: wrong passphrase"},
      {"junk", "", "ssh: the private key for " + host.Username},
  };
  for (const auto& c : cases) {
    Endpoint ep{host.Ip, host.Port, host.Username, host.Password};
    ep.PrivateKey = c.key;
    ep.Passphrase = c.passphrase;
    auto conn = Conn::Dial(ep, keys);
    ASSERT_FALSE(conn) << "a key the host does not know logged in";
    const std::string& text = conn.Failure().Text;
    EXPECT_TRUE(text.starts_with(c.want)) << text;
    EXPECT_EQ(text.find("secret-phrase"), std::string::npos);
    EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
  }
  // The same endpoint without a key logs in with its password.
  Endpoint ep{host.Ip, host.Port, host.Username, host.Password};
  EXPECT_TRUE(Conn::Dial(ep, keys));
}

}  // namespace
}  // namespace machine
