#include "devops/infrastructure/machine/known_hosts.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "devops/infrastructure/machine/ssh_loop.h"
#include "test_host.h"

namespace machine {
namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Another key than the server's, in known_hosts form.
std::string OtherKeyLine(const std::string& hostPattern) {
  ssh_key key = nullptr;
  EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(key, &b64), SSH_OK);
  std::string line = hostPattern + " ssh-ed25519 " + b64 + "\n";
  ssh_string_free_char(b64);
  ssh_key_free(key);
  return line;
}

TEST(KnownHostsTest, FirstContactRecordsTheKeyInAPrivateDirectory) {
  REQUIRE_TEST_HOST(host);
  auto dir = testing::FreshDir("kh") / "data";
  KnownHosts keys(dir / "known_hosts");
  Endpoint ep{host.Ip, host.Port, host.Username, host.Password};
  auto conn = Conn::Dial(ep, keys);
  ASSERT_TRUE(conn) << conn.Failure().Text;

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = ReadAll(dir / "known_hosts");
  EXPECT_NE(text.find("[" + host.Ip + "]:" + std::to_string(host.Port) + " "), std::string::npos)
      << text;

  // The recorded key is accepted ever after, without a second line.
  auto again = Conn::Dial(ep, keys);
  ASSERT_TRUE(again) << again.Failure().Text;
  EXPECT_EQ(ReadAll(dir / "known_hosts"), text);
}

TEST(KnownHostsTest, ChangedKeyIsRefusedBeforeLogin) {
  REQUIRE_TEST_HOST(host);
  auto dir = testing::FreshDir("kh_changed");
  std::filesystem::create_directories(dir);
  auto address = host.Ip + ":" + std::to_string(host.Port);
  {
    std::ofstream out(dir / "known_hosts");
    out << OtherKeyLine("[" + host.Ip + "]:" + std::to_string(host.Port));
  }
  KnownHosts keys(dir / "known_hosts");
  // A wrong password too: the refusal must come from the key, before any login.
  Endpoint ep{host.Ip, host.Port, host.Username, "not-the-password"};
  auto conn = Conn::Dial(ep, keys);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.Failure().Text,
            "ssh: the host key of " + address +
                " has changed; refusing to connect (if the change is expected, remove its "
                "line from " +
                (dir / "known_hosts").string() + ")");
}

}  // namespace
}  // namespace machine
