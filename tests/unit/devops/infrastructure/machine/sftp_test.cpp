#include "devops/infrastructure/machine/sftp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "devops/infrastructure/machine/cli.h"
#include "test_host.h"

namespace machine {
namespace {

TEST(SftpStatusTextTest, NamesTheStatusAndQuotesTheMessage) {
  const std::tuple<uint32_t, std::string, std::string> cases[] = {
      {kFxNoSuchFile, "No such file", "file does not exist"},
      {kFxPermissionDenied, "Permission denied",
       R"(sftp: "Permission denied" (SSH_FX_PERMISSION_DENIED))"},
      {kFxFailure, "Failure", R"(sftp: "Failure" (SSH_FX_FAILURE))"},
      {kFxEof, "End of file", R"(sftp: "End of file" (SSH_FX_EOF))"},
      {kFxOpUnsupported, "", R"(sftp: "" (SSH_FX_OP_UNSUPPORTED))"},
      {kFxFailure, "a\"b\\c\n\t\x01", R"(sftp: "a\"b\\c\n\t\x01" (SSH_FX_FAILURE))"},
      {kFxFailure, "文件 ok", R"(sftp: "文件 ok" (SSH_FX_FAILURE))"},
      {kFxFailure, "bad \xff byte", R"(sftp: "bad \xff byte" (SSH_FX_FAILURE))"},
      // Bytes F5-FF never start a sequence, even when continuation bytes follow.
      {kFxFailure, "\xff\xb1\xb1", R"(sftp: "\xff\xb1\xb1" (SSH_FX_FAILURE))"},
      {42, "odd", R"(sftp: "odd" (SSH_FX_UNKNOWN(42)))"},
  };
  for (const auto& [code, msg, want] : cases) EXPECT_EQ(SftpStatusText(code, msg), want) << msg;
}

// A reply body made with the packet builder: its fields after the length and type.
template <class F>
sftp::Reply Body(uint8_t type, F fields) {
  sftp::Builder b(0);
  fields(b);
  return {type, b.Done().substr(5), {}};
}

TEST(SftpDecodeTest, NamesSkipDotEntriesAndReadEveryAttribute) {
  auto r = Body(sftp::kName, [](sftp::Builder& b) {
    b.U32(3);
    b.Str(".").Str("dot").U32(0);
    b.Str("a.txt").Str("-rw-r--r-- a.txt");
    b.U32(0x1 | 0x2 | 0x4 | 0x8 | 0x80000000).U64(5).U32(1000).U32(100).U32(0100644);
    b.U32(7).U32(9).U32(1).Str("k").Str("v");
    b.Str("..").Str("dotdot").U32(0);
  });
  std::vector<DirEntry> out;
  ASSERT_FALSE(sftp::DecodeNames(r, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Name, "a.txt");
  EXPECT_EQ(out[0].LongName, "-rw-r--r-- a.txt");
  EXPECT_EQ(out[0].Attrs.Size, 5u);
  EXPECT_EQ(out[0].Attrs.Gid, 100u);
  EXPECT_TRUE(out[0].Attrs.IsRegular());
  EXPECT_EQ(out[0].Attrs.Mtime, 9u);
}

TEST(SftpDecodeTest, RefusalsCarryTheirTexts) {
  const std::string malformed = "sftp: malformed reply from the server";
  auto status = [](uint32_t code, std::string msg) {
    return Body(sftp::kStatusPkt, [&](sftp::Builder& b) { b.U32(code).Str(msg).Str("en"); });
  };
  using utils::ErrorKind;
  struct Case {
    sftp::Reply reply;
    std::string want;
    ErrorKind kind = ErrorKind::Failed;
  } cases[] = {
      {status(kFxPermissionDenied, "Permission denied"),
       R"(sftp: "Permission denied" (SSH_FX_PERMISSION_DENIED))"},
      {status(kFxNoSuchFile, "No such file"), "file does not exist", ErrorKind::NotFound},
      {status(kFxOk, "Success"), "sftp: unexpected success status"},
      {Body(sftp::kStatusPkt, [](sftp::Builder& b) { b.U8(0); }), malformed},
      {Body(sftp::kData, [](sftp::Builder& b) { b.Str("x"); }), "sftp: unexpected reply type 103"},
      {sftp::Reply{0, {}, utils::Error{"sftp: connection lost"}}, "sftp: connection lost"},
      // a count of entries the packet does not hold
      {Body(sftp::kName, [](sftp::Builder& b) { b.U32(2).Str("a").Str("a").U32(0); }), malformed},
      // a string longer than the packet
      {Body(sftp::kName, [](sftp::Builder& b) { b.U32(1).U32(0xffffffff); }), malformed},
      // extended attribute pairs that never come
      {Body(sftp::kName,
            [](sftp::Builder& b) { b.U32(1).Str("a").Str("a").U32(0x80000000).U32(0xffffffff); }),
       malformed},
  };
  for (const auto& [reply, want, kind] : cases) {
    std::vector<DirEntry> out{DirEntry{"kept", "", {}}};
    auto err = sftp::DecodeNames(reply, out);
    ASSERT_TRUE(err) << want;
    EXPECT_EQ(err->Text, want);
    EXPECT_EQ(err->Kind, kind) << want;
    EXPECT_EQ(out.size(), 1u) << "a refused reply adds nothing: " << want;
  }
}

TEST(SftpDecodeTest, EachReplyKindIsCheckedForItsShape) {
  const std::string malformed = "sftp: malformed reply from the server";
  auto empty = [](uint8_t type) { return sftp::Reply{type, {}, {}}; };
  EXPECT_EQ(sftp::DecodeHandle(empty(sftp::kHandle)).Failure().Text, malformed);
  EXPECT_EQ(sftp::DecodeAttrs(empty(sftp::kAttrs)).Failure().Text, malformed);
  EXPECT_EQ(sftp::DecodeData(empty(sftp::kData)).Failure().Text, malformed);
  EXPECT_EQ(sftp::DecodeStatus(empty(sftp::kStatusPkt))->Text, malformed);
  EXPECT_EQ(
      sftp::DecodeRealPath(Body(sftp::kName, [](sftp::Builder& b) { b.U32(0); })).Failure().Text,
      malformed);
  auto attrs =
      sftp::DecodeAttrs(Body(sftp::kAttrs, [](sftp::Builder& b) { b.U32(0x4).U32(040755); }));
  ASSERT_TRUE(attrs);
  EXPECT_TRUE(attrs->IsDir());
  EXPECT_EQ(attrs->Size, 0u);
  const auto dataReply = Body(sftp::kData, [](sftp::Builder& b) { b.Str("abc"); });
  auto data = sftp::DecodeData(dataReply);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "abc");
  EXPECT_EQ(sftp::StatusCode(Body(sftp::kStatusPkt, [](sftp::Builder& b) { b.U32(kFxEof); })),
            kFxEof);
  EXPECT_EQ(sftp::StatusCode(empty(sftp::kData)), kFxFailure);
}

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = testing::TestHost();
    if (!host) GTEST_SKIP() << "DEVOPS_TEST_ENV names no test sshd";
    auto keys = std::make_shared<KnownHosts>(testing::FreshDir("sftp") / "known_hosts");
    auto cli = Cli::Connect(std::make_shared<Info>(*host), keys);
    ASSERT_TRUE(cli) << cli.Failure().Text;
    cli_ = *cli;
    auto sftp = cli_->GetSftpCli();
    ASSERT_TRUE(sftp) << sftp.Failure().Text;
    sftp_ = *sftp;
    auto home = sftp_->RealPath(".");
    ASSERT_TRUE(home) << home.Failure().Text;
    dir_ = *home + "/sftp_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(cli_->Run("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'"));
  }
  void TearDown() override {
    if (cli_) cli_->Run("rm -rf '" + dir_ + "'");
  }

  static std::string RandomBytes(size_t n) {
    std::mt19937_64 rng(n);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }

  std::shared_ptr<Cli> cli_;
  std::shared_ptr<SftpCli> sftp_;
  std::string dir_;
};

TEST_F(SftpTest, OneClientPerHost) {
  auto again = cli_->GetSftpCli();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), sftp_.get());
}

TEST_F(SftpTest, ListsADirectoryWithoutDotEntries) {
  ASSERT_TRUE(
      cli_->Run("cd '" + dir_ + "' && mkdir sub && printf 12345 > five && ln -s five link"));
  auto entries = sftp_->ReadDir(dir_);
  ASSERT_TRUE(entries) << entries.Failure().Text;
  std::map<std::string, FileAttrs> byName;
  for (auto& e : *entries) byName[e.Name] = e.Attrs;
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_TRUE(byName.at("sub").IsDir());
  EXPECT_TRUE(byName.at("five").IsRegular());
  EXPECT_EQ(byName.at("five").Size, 5u);
  EXPECT_TRUE(byName.at("link").IsSymlink());
}

TEST_F(SftpTest, LargeFileRoundTripKeepsEveryByte) {
  auto data = RandomBytes((20 << 20) + 12345);
  auto path = dir_ + "/big.bin";
  {
    auto f = sftp_->Open(path, kSftpRead | kSftpWrite | kSftpCreat | kSftpTrunc);
    ASSERT_TRUE(f) << f.Failure().Text;
    // Uneven pieces from the source, as a socket would give them.
    size_t pos = 0;
    auto err = f->WriteFrom([&](char* buf, size_t cap) -> utils::Result<size_t> {
      size_t n = std::min({cap, data.size() - pos, size_t{1000} + pos % 7919});
      std::copy_n(data.data() + pos, n, buf);
      pos += n;
      return n;
    });
    ASSERT_FALSE(err) << err->Text;
    ASSERT_FALSE(f->Close());
  }
  auto st = sftp_->Stat(path);
  ASSERT_TRUE(st) << st.Failure().Text;
  EXPECT_EQ(st->Size, data.size());

  auto f = sftp_->Open(path, kSftpRead);
  ASSERT_TRUE(f);
  std::string back;
  size_t largest = 0;
  auto err = f->ReadTo([&](std::string_view d) -> utils::Err {
    largest = std::max(largest, d.size());
    back.append(d);
    return {};
  });
  ASSERT_FALSE(err) << err->Text;
  EXPECT_LE(largest, SftpCli::kPacket);
  EXPECT_TRUE(back == data) << back.size() << " bytes back of " << data.size();
  // The host sees the same bytes.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  auto sum = cli_->Run("sha256sum < '" + path + "'");
  ASSERT_TRUE(sum) << sum.Failure().Text;
  EXPECT_EQ(sum->substr(0, 64), hex);
}

TEST_F(SftpTest, WholeFileHelpersAndEmptyFiles) {
  auto path = dir_ + "/small.txt";
  ASSERT_FALSE(sftp_->WriteFile(path, "hello\n"));
  auto got = sftp_->ReadFile(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello\n");
  ASSERT_FALSE(sftp_->WriteFile(path, ""));
  got = sftp_->ReadFile(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

TEST_F(SftpTest, FailuresCarryTheOperatorTexts) {
  ASSERT_TRUE(cli_->Run("mkdir '" + dir_ + "/full' && touch '" + dir_ + "/full/x'"));
  auto missing = sftp_->Open(dir_ + "/absent", kSftpRead);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Failure().Text, "file does not exist");
  EXPECT_EQ(missing.Failure().Kind, utils::ErrorKind::NotFound);

  auto who = cli_->Run("id -u");
  ASSERT_TRUE(who);
  if (*who != "0\n") {
    auto denied = sftp_->Open("/etc/shadow", kSftpRead);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.Failure().Text, R"(sftp: "Permission denied" (SSH_FX_PERMISSION_DENIED))");
    EXPECT_EQ(denied.Failure().Kind, utils::ErrorKind::Failed);
  }
  auto notEmpty = sftp_->Rmdir(dir_ + "/full");
  ASSERT_TRUE(notEmpty);
  EXPECT_EQ(notEmpty->Text, R"(sftp: "Failure" (SSH_FX_FAILURE))");
  EXPECT_EQ(notEmpty->Kind, utils::ErrorKind::Failed);
}

TEST_F(SftpTest, RemovesFilesAndEmptyDirectories) {
  auto file = dir_ + "/gone.txt";
  ASSERT_FALSE(sftp_->WriteFile(file, "x"));
  ASSERT_FALSE(sftp_->Remove(file));
  auto st = sftp_->Stat(file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.Failure().Text, "file does not exist");
  EXPECT_EQ(st.Failure().Kind, utils::ErrorKind::NotFound);
  ASSERT_FALSE(sftp_->Mkdir(dir_ + "/empty"));
  ASSERT_FALSE(sftp_->Rmdir(dir_ + "/empty"));
  EXPECT_FALSE(sftp_->Lstat(dir_ + "/empty"));
}

TEST(SftpDecodeTest, VersionExtensionsAreListedByName) {
  auto body = sftp::Builder(sftp::kVersion)
                  .U32(3)
                  .Str(sftp::kPosixRename)
                  .Str("1")
                  .Str("statvfs@openssh.com")
                  .Str("2")
                  .Done()
                  .substr(5);
  EXPECT_EQ(sftp::DecodeExtensions(body),
            (std::vector<std::string>{std::string(sftp::kPosixRename), "statvfs@openssh.com"}));
  // A cut pair ends the list; a bare version has none.
  EXPECT_EQ(sftp::DecodeExtensions(body.substr(0, body.size() - 3)).size(), 1u);
  EXPECT_TRUE(sftp::DecodeExtensions(body.substr(0, 4)).empty());
  EXPECT_TRUE(sftp::DecodeExtensions("").empty());
}

TEST_F(SftpTest, RenameReplacesOnlyWhenAskedAndChmodSetsTheBits) {
  ASSERT_TRUE(sftp_->HasExtension(sftp::kPosixRename));
  const auto a = dir_ + "/a", b = dir_ + "/b";
  ASSERT_FALSE(sftp_->WriteFile(a, "new"));
  ASSERT_FALSE(sftp_->WriteFile(b, "old"));
  auto refused = sftp_->Rename(a, b, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*sftp_->ReadFile(b), "old");
  ASSERT_FALSE(sftp_->Rename(a, b, true));
  EXPECT_EQ(*sftp_->ReadFile(b), "new");
  EXPECT_FALSE(sftp_->Lstat(a));

  ASSERT_FALSE(sftp_->Chmod(b, 0100640));
  EXPECT_EQ(sftp_->Stat(b)->Permissions & 07777, 0640u);
  auto f = sftp_->Open(b, kSftpWrite);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Chmod(04711));
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(sftp_->Stat(b)->Permissions, 0104711u);
}

TEST_F(SftpTest, ResolveFollowsOrKeepsTheLastLink) {
  ASSERT_TRUE(cli_->Run("cd '" + dir_ +
                        "' && mkdir -p d/e && touch d/f && ln -s d/f flink && "
                        "ln -s d dlink && ln -s /nonexistent-dir/x dangling && "
                        "ln -s d/new.txt pending && ln -s /nonexistent-dir ddir"));
  const std::string d = dir_;
  const std::string missing = "file does not exist";
  const struct {
    std::string path;
    FinalLink last;
    std::string want;  // the real path, or the failure text
    bool ok;
  } cases[] = {
      {d + "/d/f", FinalLink::Follow, d + "/d/f", true},
      {d + "/d//e/../f", FinalLink::Follow, d + "/d/f", true},
      {d + "/flink", FinalLink::Follow, d + "/d/f", true},
      {d + "/flink", FinalLink::Keep, d + "/flink", true},
      {d + "/dlink/f", FinalLink::Follow, d + "/d/f", true},
      {d + "/dlink/f", FinalLink::Keep, d + "/d/f", true},
      {d + "/dlink", FinalLink::Keep, d + "/dlink", true},
      // A file yet to be made resolves through its directory.
      {d + "/dlink/new.txt", FinalLink::Follow, d + "/d/new.txt", true},
      {d + "/pending", FinalLink::Follow, d + "/d/new.txt", true},
      // A dangling link never stands for itself.
      {d + "/dangling", FinalLink::Follow, missing, false},
      {d + "/dangling", FinalLink::Keep, d + "/dangling", true},
      // Whatever is missing, the directories that do exist are resolved.
      {d + "/none/x", FinalLink::Follow, d + "/none/x", true},
      {d + "/none/x", FinalLink::Keep, d + "/none/x", true},
      {d + "/ddir/x", FinalLink::Follow, "/nonexistent-dir/x", true},
      {"/", FinalLink::Keep, "/", true},
      {d + "/d/f" + std::string(1, '\0'), FinalLink::Follow, "sftp: path contains a NUL byte",
       false},
  };
  std::vector<std::pair<std::string, FinalLink>> asked;
  for (const auto& c : cases) asked.emplace_back(c.path, c.last);
  auto got = sftp_->Resolve(asked);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(got[i].Ok(), c.ok) << c.path << (c.ok ? "" : " -> " + *got[i]);
    EXPECT_EQ(c.ok ? *got[i] : got[i].Failure().Text, c.want) << c.path;
  }
  const std::string nul = d + "/d/f" + std::string(1, '\0') + "x";
  auto opened = sftp_->Open(nul, kSftpRead);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.Failure().Text, "sftp: path contains a NUL byte");
  auto removed = sftp_->Remove(nul);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Text, "sftp: path contains a NUL byte");
  // The NUL never reached the server: the channel still answers.
  EXPECT_TRUE(sftp_->Stat(d + "/d/f"));
  EXPECT_TRUE(sftp_->Alive());
}

TEST_F(SftpTest, SinkFailureStopsTheReadAndTheClientGoesOn) {
  auto path = dir_ + "/stop.bin";
  ASSERT_FALSE(sftp_->WriteFile(path, RandomBytes(3 << 20)));
  // The sink's own failure comes back as it was, kind included.
  const utils::Error stops[] = {utils::Error{"client went away"}, utils::Stop()};
  for (const auto& stop : stops) {
    auto f = sftp_->Open(path, kSftpRead);
    ASSERT_TRUE(f);
    size_t seen = 0;
    auto err = f->ReadTo([&](std::string_view d) -> utils::Err {
      seen += d.size();
      if (seen > (1 << 20)) return stop;
      return {};
    });
    ASSERT_TRUE(err) << stop.Text;
    EXPECT_EQ(err->Text, stop.Text);
    EXPECT_EQ(err->Kind, stop.Kind) << stop.Text;
    EXPECT_LT(seen, size_t{3 << 20}) << stop.Text;
    ASSERT_FALSE(f->Close());
  }
  auto again = sftp_->ReadFile(path);
  ASSERT_TRUE(again) << again.Failure().Text;
  EXPECT_EQ(again->size(), size_t{3 << 20});
}

TEST_F(SftpTest, TransfersAndCommandsShareTheHost) {
  auto data = RandomBytes(8 << 20);
  std::atomic<int> commandsOk{0};
  std::thread commands([&] {
    for (int i = 0; i < 20; ++i) {
      auto out = cli_->Run("echo run-" + std::to_string(i));
      if (out && *out == "run-" + std::to_string(i) + "\n") ++commandsOk;
    }
  });
  std::vector<std::thread> transfers;
  std::atomic<int> transfersOk{0};
  for (int t = 0; t < 3; ++t) {
    transfers.emplace_back([&, t] {
      auto path = dir_ + "/par" + std::to_string(t);
      if (sftp_->WriteFile(path, data)) return;
      auto back = sftp_->ReadFile(path);
      if (back && *back == data) ++transfersOk;
    });
  }
  commands.join();
  for (auto& t : transfers) t.join();
  EXPECT_EQ(commandsOk, 20);
  EXPECT_EQ(transfersOk, 3);
}

TEST_F(SftpTest, ClientIsMadeAgainAfterItsChannelEnds) {
  // The server side of the subsystem dies; the connection stays. With internal-sftp the
  // subsystem is a child of the connection's process like this shell, not an sftp-server.
  auto kill =
      cli_->Run("for p in $(pgrep -P $PPID); do [ \"$p\" = $$ ] || kill -KILL \"$p\"; done; true");
  ASSERT_TRUE(kill) << kill.Failure().Text;
  ASSERT_TRUE(testing::Eventually([&] { return !sftp_->Alive(); }));
  auto failed = sftp_->Stat(dir_);
  ASSERT_FALSE(failed);
  auto fresh = cli_->GetSftpCli();
  ASSERT_TRUE(fresh) << fresh.Failure().Text;
  EXPECT_NE(fresh->get(), sftp_.get());
  EXPECT_TRUE((*fresh)->Stat(dir_));
}

}  // namespace
}  // namespace machine
