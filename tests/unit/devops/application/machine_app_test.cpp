/*
 * Exercises machineApp against a real test sshd, with hosts kept in memory instead of a database.
 * GetCli turns a host id into a cached SSH client, reading and decrypting the record only when it
 * has to dial; Save first tests the connection, then seals the password and writes the record. On
 * failure both raise a short general message, while the cause goes to the log without the
 * password. Hosts that accept but stay silent stand in for dead servers, and the counters in the
 * repository show when a record was read or written. The last test checks the startup warning
 * about secrets sealed under another key and needs no sshd.
 */
#include "devops/application/machine_app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "../../base/ctx/test_support.h"
#include "../infrastructure/machine/test_host.h"
#include "base/biz/biz_error.h"
#include "devops/infrastructure/machine/registry.h"

namespace application {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A sealed value begins with kPrefix followed by the fingerprint of its key, so the key can be
// told without decrypting. Plain text is not sealed and gives false, whatever the fingerprint.
bool SealedElsewhere(const std::string& stored, std::string_view fingerprint) {
  return utils::SecretBox::IsSealed(stored) &&
         !stored.starts_with(std::string(utils::SecretBox::kPrefix) + std::string(fingerprint));
}

// The host table in memory, counting reads and writes.
class MemoryRepo final : public repository::Machine {
 public:
  model::PageResult<entity::Machine> GetMachineList(
      const entity::Machine&, const model::PageParam&, std::initializer_list<model::OrderTerm>,
      const std::vector<std::uint64_t>*) const override {
    return {};
  }
  // The calls these tests do not rely on answer with an error or an empty result instead of
  // pretending to have done something.
  utils::Err GetMachine(entity::Machine&, std::initializer_list<std::string_view>) const override {
    return utils::Error{"not kept"};
  }
  std::optional<entity::Machine> GetById(std::uint64_t id,
                                         std::initializer_list<std::string_view>) const override {
    std::lock_guard lock(mu);
    // Counted before the search, so a lookup of an unknown id counts too; the failure test relies
    // on that for host 102.
    ++lookups[id];
    auto it = rows.find(id);
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  void Create(entity::Machine& m) const override {
    std::lock_guard lock(mu);
    // Writes the new id back into the caller's entity, starting at 1000, clear of the ids the
    // tests choose themselves.
    m.Id = nextId++;
    rows[m.Id] = m;
    created.push_back(m);
  }
  void UpdateById(const entity::Machine& m) const override {
    std::lock_guard lock(mu);
    // Only records the call and leaves rows alone, so a later GetById still returns what Put
    // stored. Tests look in updated for what was written.
    updated.push_back(m);
  }
  utils::Err UpdateById(const entity::Machine& m,
                        std::initializer_list<std::string_view>) const override {
    std::lock_guard lock(mu);
    updated.push_back(m);
    return {};
  }
  utils::Result<bool> PromotePendingKey(const entity::Machine&) const override {
    return utils::Error{"not kept"};
  }
  utils::Err DeleteWithDependents(std::uint64_t id) const override {
    std::lock_guard lock(mu);
    rows.erase(id);
    return {};
  }
  utils::Result<std::int64_t> CountSealedElsewhere(std::string_view fingerprint) const override {
    std::lock_guard lock(mu);
    std::int64_t n = 0;
    for (const auto& [id, m] : rows) {
      // Counts secrets, not hosts: a row whose private key and passphrase are both sealed
      // elsewhere adds two.
      for (const std::string* v : {&m.Password, &m.PrivateKey, &m.Passphrase, &m.PendingKey}) {
        n += SealedElsewhere(*v, fingerprint) ? 1 : 0;
      }
    }
    return n;
  }

  // Stores a row under an id of the test's choosing, without counting as a create.
  void Put(std::uint64_t id, entity::Machine m) {
    m.Id = id;
    rows[id] = std::move(m);
  }
  int Lookups(std::uint64_t id) const {
    std::lock_guard lock(mu);
    auto it = lookups.find(id);
    return it == lookups.end() ? 0 : it->second;
  }

  // The members are mutable because the repository interface declares its methods const, writes
  // included. The mutex is needed since GetCli and Save also run on async threads.
  mutable std::mutex mu;
  mutable std::map<std::uint64_t, entity::Machine> rows;
  mutable std::map<std::uint64_t, int> lookups;
  mutable std::vector<entity::Machine> created, updated;
  mutable std::uint64_t nextId = 1000;
};

// Registered databases in memory: only their passwords matter here.
struct MemoryDbs final : repository::Db {
  std::vector<std::string> passwords;

  model::PageResult<entity::Db> GetDbList(const entity::Db&, const model::PageParam&,
                                          std::initializer_list<model::OrderTerm>,
                                          const std::vector<std::uint64_t>*) const override {
    return {};
  }
  utils::Err GetDb(entity::Db&, std::initializer_list<std::string_view>) const override {
    return utils::Error{"record not found"};
  }
  std::optional<entity::Db> GetById(std::uint64_t,
                                    std::initializer_list<std::string_view>) const override {
    return std::nullopt;
  }
  utils::Result<std::vector<entity::Db>> ListDbs(
      std::initializer_list<std::string_view>) const override {
    return std::vector<entity::Db>{};
  }
  utils::Err Create(entity::Db&) const override { return {}; }
  utils::Err Update(const entity::Db&) const override { return {}; }
  utils::Err DeleteWithSql(std::uint64_t) const override { return {}; }
  utils::Result<std::int64_t> CountSealedElsewhere(std::string_view fingerprint) const override {
    std::int64_t n = 0;
    for (const auto& p : passwords) n += SealedElsewhere(p, fingerprint) ? 1 : 0;
    return n;
  }
};

// Makes a box whose key is one repeated character. Boxes made with different characters have
// different keys, which is how the tests get values the current box cannot open.
std::shared_ptr<const utils::SecretBox> BoxOf(char fill) {
  auto box = utils::SecretBox::FromKey(std::string(utils::SecretBox::kKeyBytes, fill));
  EXPECT_TRUE(box);
  return *box;
}

// The BizError message a call raises; empty when it raises none.
template <class F>
std::string Raised(F&& f) {
  try {
    f();
  } catch (const biz::BizError& e) {
    EXPECT_EQ(e.Code(), 400);
    return e.Error();
  }
  return {};
}

// A TCP port that accepts connections and never says a word.
class SilentListener {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);  // every 127.x address reaches it
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    // The kernel completes connections into this backlog without accept, so a client's connect
    // succeeds and it then waits for an SSH greeting that does not come.
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int Port() const { return port_; }
  // Whether anyone has connected (a connection waits to be accepted).
  bool Dialled() const {
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes this a look at the present state. As nothing here accepts, a connection
    // made earlier normally still shows as pending.
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

class MachineAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = machine::testing::TestHost();
    // Skipping in SetUp also skips the test body, so without a configured sshd these tests are
    // reported as skipped, not failed.
    if (!host) GTEST_SKIP() << "DEVOPS_TEST_ENV names no test sshd";
    static std::once_flag once;
    // The registry is shared by the whole process and set up once, while the fixture is rebuilt
    // for each test. The tests therefore use different host ids, so that a client cached by one
    // cannot answer for another.
    std::call_once(once, [] { machine::InitRegistry(machine::testing::FreshDir("app")); });
    box_ = BoxOf('k');
    utils::SetDefaultSecretBox(box_);
    host_.Name = "test";
    host_.Ip = host->Ip;
    host_.Port = host->Port;
    host_.Username = host->Username;
    // host_ looks like a stored row, with its password sealed under box_. Tests that call Save put
    // the plain password in its place, as Save takes it unsealed.
    host_.Password = *box_->Seal(host->Password);
    plainPassword_ = host->Password;
  }
  // The default box is global, so it is cleared to keep one test's key from reaching the next.
  void TearDown() override { utils::SetDefaultSecretBox(nullptr); }

  std::shared_ptr<const utils::SecretBox> box_;
  entity::Machine host_;
  std::string plainPassword_;
  MemoryRepo repo_;
  // Declared after repo_, which it is built from.
  machineApp app_{repo_};
};

TEST_F(MachineAppTest, GetCliIsCachedAndReadsTheRecordOnce) {
  repo_.Put(101, host_);
  auto a = app_.GetCli(101);
  ASSERT_NE(a, nullptr);
  // The same pointer and a single lookup together show that the second call used neither the
  // repository nor a new dial.
  EXPECT_EQ(app_.GetCli(101), a);
  EXPECT_EQ(repo_.Lookups(101), 1);
  auto out = a->Run("echo hello");
  ASSERT_TRUE(out) << out.Failure().Text;
  EXPECT_EQ(*out, "hello\n");
}

TEST_F(MachineAppTest, GetCliFailuresRaiseAndLeaveNoEntry) {
  entity::Machine closed = host_;
  closed.Port = 1;
  entity::Machine wrongPassword = host_;
  wrongPassword.Password = *box_->Seal("not-the-password");
  entity::Machine otherKey = host_;
  // The password itself is right, so this case can fail only on decryption, not on authentication.
  otherKey.Password = *BoxOf('o')->Seal(plainPassword_);
  repo_.Put(103, closed);
  repo_.Put(104, wrongPassword);
  repo_.Put(105, otherKey);
  // The caller sees one message for all four causes; only the log tells a missing row from a
  // closed port, a refused password or a foreign key.
  const struct {
    std::uint64_t id;
    std::string logged;
  } cases[] = {
      {102, "获取客户端错误: 机器不存在"},
      {103, "获取客户端错误: dial tcp " + host_.Ip + ":1: "},
      {104, "获取客户端错误: ssh: unable to authenticate as " + host_.Username},
      {105, "获取客户端错误: password of host 105 cannot be decrypted: encrypted with another key"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    EXPECT_EQ(Raised([&] { app_.GetCli(c.id); }), "获取客户端错误") << c.id;
    const std::string text = log.Text();
    EXPECT_NE(text.find("[ERROR]"), std::string::npos) << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    // Neither the real nor the mistyped password may appear in the log, even where the error is
    // about the password.
    EXPECT_EQ(text.find(plainPassword_), std::string::npos) << text;
    EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
    // Nothing was kept: the next call reads the record again.
    EXPECT_EQ(Raised([&] { app_.GetCli(c.id); }), "获取客户端错误");
    EXPECT_EQ(repo_.Lookups(c.id), 2) << c.id;
  }
}

TEST_F(MachineAppTest, PlainStoredPasswordStillConnects) {
  entity::Machine legacy = host_;
  // A password that is not sealed is used as it stands, so rows holding plain text keep working.
  legacy.Password = plainPassword_;
  repo_.Put(109, legacy);
  auto out = app_.GetCli(109)->Run("echo legacy");
  ASSERT_TRUE(out) << out.Failure().Text;
  EXPECT_EQ(*out, "legacy\n");
}

TEST_F(MachineAppTest, FailedCommandGivesItsStatusTextAndNoOutput) {
  repo_.Put(106, host_);
  auto cli = app_.GetCli(106);
  auto failed = cli->Run("echo out; echo err >&2; exit 1");
  ASSERT_FALSE(failed);
  // The failure text is the exit status alone; what the command wrote to stdout and stderr before
  // failing is not part of it.
  EXPECT_EQ(failed.Failure().Text, "Process exited with status 1");
  // A failed command leaves the connection in use.
  EXPECT_EQ(app_.GetCli(106), cli);
}

TEST_F(MachineAppTest, DroppedConnectionIsRedialled) {
  repo_.Put(107, host_);
  auto old = app_.GetCli(107);
  // Kills the parent of the remote shell, the sshd process serving this connection. Run fails
  // because the connection goes before an exit status arrives.
  ASSERT_FALSE(old->Run("kill -KILL $PPID"));
  // The client learns of the loss asynchronously, so the test polls until Alive turns false before
  // going on.
  ASSERT_TRUE(machine::testing::Eventually([&] { return !old->Alive(); }));
  // A dead client does not dial again by itself; a new connection comes from asking GetCli, which
  // also reads the record again, hence two lookups.
  EXPECT_FALSE(old->Run("true"));
  auto next = app_.GetCli(107);
  EXPECT_NE(next, old);
  auto out = next->Run("echo again");
  ASSERT_TRUE(out) << out.Failure().Text;
  EXPECT_EQ(*out, "again\n");
  EXPECT_EQ(repo_.Lookups(107), 2);
}

TEST_F(MachineAppTest, SixteenConcurrentRunsBesideAnOpenShell) {
  repo_.Put(108, host_);
  auto cli = app_.GetCli(108);
  std::mutex mu;
  std::condition_variable cv;
  std::string shellOut;
  machine::ShellHandlers handlers;
  // Output may arrive on another thread, so the text is appended under the mutex and the waiting
  // test is woken.
  handlers.OnOutput = [&](std::string_view s) {
    std::lock_guard lock(mu);
    shellOut += s;
    cv.notify_all();
  };
  handlers.OnEnd = [](utils::Err) {};
  auto shell = cli->GetSession(machine::PtyRequest{}, handlers);
  ASSERT_TRUE(shell) << shell.Failure().Text;

  const auto start = Clock::now();
  std::vector<std::future<utils::Result<std::string>>> runs;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop changes it while earlier tasks are still
    // running.
    runs.push_back(std::async(std::launch::async, [&, i] {
      return app_.GetCli(108)->Run("sleep 1; echo " + std::to_string(i));
    }));
  }
  for (int i = 0; i < 16; ++i) {
    auto out = runs[i].get();
    ASSERT_TRUE(out) << i << ": " << out.Failure().Text;
    EXPECT_EQ(*out, std::to_string(i) + "\n");
  }
  const auto took = Clock::now() - start;
  // Run one after another, the sixteen one-second sleeps would take at least 16 seconds; under
  // three means they overlapped.
  EXPECT_LT(took, 3s) << std::chrono::duration<double>(took).count();

  // The long-lived channel was never cut.
  ASSERT_FALSE((*shell)->Write("echo still-$((40+2))\n"));
  std::unique_lock lock(mu);
  // The terminal echoes the typed line, which holds "$((40+2))". Only the shell's own output
  // contains "still-42", so a match proves the command ran.
  EXPECT_TRUE(
      cv.wait_for(lock, 10s, [&] { return shellOut.find("still-42") != std::string::npos; }));
  // Released before Close, since the output handler takes the same mutex and closing might
  // otherwise wait on it.
  lock.unlock();
  (*shell)->Close();
  EXPECT_EQ(repo_.Lookups(108), 1);
}

TEST_F(MachineAppTest, SaveRefusesWhatCannotConnectAndWritesNothing) {
  entity::Machine base = host_;
  base.Password = plainPassword_;
  // Each case starts from a host that does connect and spoils one thing, so the refusal can be put
  // down to that change.
  auto with = [&](auto change) {
    entity::Machine m = base;
    change(m);
    return m;
  };
  // Port 65558 is 65536 + 22 and would become a valid 22 if cut to 16 bits, so the range has to be
  // checked on the full number. The last case carries an id and shows that an update is tested
  // just like an insert.
  const struct {
    entity::Machine machine;
    std::string logged;
  } cases[] = {
      {with([](entity::Machine& m) { m.Ip.clear(); }), "该机器无法连接: empty address"},
      {with([](entity::Machine& m) { m.Port = 0; }), "该机器无法连接: invalid port 0 (1 to 65535)"},
      {with([](entity::Machine& m) { m.Port = -22; }),
       "该机器无法连接: invalid port -22 (1 to 65535)"},
      {with([](entity::Machine& m) { m.Port = 65536 + 22; }),
       "该机器无法连接: invalid port 65558 (1 to 65535)"},
      {with([](entity::Machine& m) { m.Port = 1; }), "该机器无法连接: dial tcp"},
      {with([](entity::Machine& m) { m.Password = "wrong-one"; }),
       "该机器无法连接: ssh: unable to authenticate"},
      {with([](entity::Machine& m) {
         m.Password = "wrong-one";
         m.Id = 5;
       }),
       "该机器无法连接: ssh: unable to authenticate"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    // A copy, because Save takes its argument by reference and may change it, as it does when it
    // sets a new id.
    entity::Machine m = c.machine;
    EXPECT_EQ(Raised([&] { app_.Save(m); }), "该机器无法连接") << c.logged;
    const std::string text = log.Text();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-one"), std::string::npos) << text;
  }
  EXPECT_TRUE(repo_.created.empty());
  EXPECT_TRUE(repo_.updated.empty());
}

TEST_F(MachineAppTest, SaveInsertsOrUpdatesWithTheTestedPasswordSealed) {
  entity::Machine fresh = host_;
  fresh.Password = plainPassword_;
  app_.Save(fresh);
  ASSERT_EQ(repo_.created.size(), 1u);
  // Without an id Save inserts, and the id given by the repository comes back in the caller's
  // object.
  EXPECT_EQ(fresh.Id, 1000u);
  const std::string stored = repo_.created[0].Password;
  EXPECT_TRUE(utils::SecretBox::IsSealed(stored)) << "stored in the clear";
  // Opening the stored value gives the password that was tested, so it was sealed once and under
  // the current key.
  EXPECT_EQ(*box_->Open(stored), plainPassword_);

  entity::Machine change = host_;
  // A non-zero id turns the same call into an update; the count of created rows stays at one.
  change.Id = 1000;
  change.Name.clear();
  change.Password = plainPassword_;
  app_.Save(change);
  ASSERT_EQ(repo_.updated.size(), 1u);
  EXPECT_EQ(repo_.updated[0].Id, 1000u);
  EXPECT_EQ(repo_.updated[0].Name, "");
  EXPECT_EQ(*box_->Open(repo_.updated[0].Password), plainPassword_);
  EXPECT_EQ(repo_.created.size(), 1u);
}

TEST_F(MachineAppTest, SavingAHostDropsItsCachedClient) {
  repo_.Put(130, host_);
  auto before = app_.GetCli(130);
  entity::Machine change = host_;
  change.Id = 130;
  change.Password = plainPassword_;
  app_.Save(change);
  auto after = app_.GetCli(130);
  // A successful Save makes the next GetCli dial again, so a changed address or password takes
  // effect without waiting for the old connection to drop.
  EXPECT_NE(after, before);
  // One lookup for each GetCli. Save adds none here, since it was given a password and need not
  // read the stored one.
  EXPECT_EQ(repo_.Lookups(130), 2);
  // Whoever holds the old client keeps using it until done.
  auto out = before->Run("echo still");
  ASSERT_TRUE(out) << out.Failure().Text;
  EXPECT_EQ(*out, "still\n");
}

TEST_F(MachineAppTest, SaveWithoutPasswordTestsAndKeepsTheStoredOne) {
  repo_.Put(120, host_);
  entity::Machine same = host_;
  same.Id = 120;
  same.Password.clear();
  // Address, port and user are all left out here, so the connection test can succeed only by
  // filling them in from the stored row.
  entity::Machine onlyName;  // what is not sent keeps its stored value
  onlyName.Id = 120;
  onlyName.Name = "renamed";
  for (entity::Machine m : {same, onlyName}) {
    EXPECT_EQ(Raised([&] { app_.Save(m); }), "") << m.Name;
  }
  ASSERT_EQ(repo_.updated.size(), 2u);
  for (const auto& written : repo_.updated) {
    EXPECT_EQ(written.Id, 120u);
    // An empty password in the update stands for "unchanged".
    EXPECT_EQ(written.Password, "") << "the stored password is not written again";
  }
  EXPECT_EQ(repo_.rows[120].Password, host_.Password);
}

// The stored password may be tried only against the address, port and user it was saved for.
// Otherwise a change of address would send it to another server.
TEST_F(MachineAppTest, SaveWithoutPasswordForAnotherAccountIsRefusedBeforeAnyDial) {
  SilentListener storedAt, other;
  // Its password is readable under the current key, so the refusals below come from the changed
  // account and not from decryption.
  entity::Machine stored = host_;
  stored.Ip = "127.0.0.2";
  stored.Port = storedAt.Port();
  stored.Username = "someone";
  repo_.Put(121, stored);
  auto with = [&](auto change) {
    entity::Machine m;
    m.Id = 121;
    change(m);
    return m;
  };
  // Each case changes the address, the port or the user. The last sends all three fields but
  // differs only in the user, so sending unchanged values does not get round the check.
  const entity::Machine cases[] = {
      with([](entity::Machine& m) { m.Ip = "127.0.0.3"; }),
      with([&](entity::Machine& m) { m.Port = other.Port(); }),
      with([](entity::Machine& m) { m.Username = "root"; }),
      with([&](entity::Machine& m) {
        m.Ip = "127.0.0.2";
        m.Port = storedAt.Port();
        m.Username = "root";
      }),
  };
  for (const auto& c : cases) {
    entity::Machine m = c;
    const auto started = Clock::now();
    EXPECT_EQ(Raised([&] { app_.Save(m); }), "修改地址、端口或用户名时必须重新输入密码")
        << m.Ip << ":" << m.Port << " " << m.Username;
    // A dial to a silent listener would wait for its timeout; a quick answer fits a refusal made
    // beforehand, and the Dialled checks below confirm it.
    EXPECT_LT(Clock::now() - started, 1s);
  }
  EXPECT_FALSE(storedAt.Dialled());
  EXPECT_FALSE(other.Dialled());
  EXPECT_TRUE(repo_.updated.empty());
  EXPECT_TRUE(repo_.created.empty());
}

TEST_F(MachineAppTest, SaveWithoutPasswordOfAnUnreadableStoredOneIsUnreachable) {
  entity::Machine otherKey = host_;
  // The account is unchanged, so Save gets as far as opening the stored password and fails there.
  // The caller sees the general unreachable message, and the log names the host and the cause.
  otherKey.Password = *BoxOf('o')->Seal(plainPassword_);
  repo_.Put(122, otherKey);
  entity::Machine m = host_;
  m.Id = 122;
  m.Password.clear();
  testsupport::LogCapture log;
  EXPECT_EQ(Raised([&] { app_.Save(m); }), "该机器无法连接");
  EXPECT_NE(log.Text().find("该机器无法连接: password of host 122 cannot be decrypted"),
            std::string::npos)
      << log.Text();
  EXPECT_TRUE(repo_.updated.empty());
}

TEST_F(MachineAppTest, SilentHostGivesUpWithinTheBoundAndHoldsNoOtherHost) {
  SilentListener silent;
  entity::Machine mute = host_;
  mute.Port = silent.Port();
  mute.Password = plainPassword_;
  repo_.Put(110, mute);
  repo_.Put(111, host_);

  // The save-time test takes no registry lock at all.
  auto started = Clock::now();
  auto save = std::async(std::launch::async, [&] {
    entity::Machine m = mute;
    return Raised([&] { app_.Save(m); });
  });
  // Gives the save time to connect and start waiting on the silent host, so that the next lookup
  // really overlaps it.
  std::this_thread::sleep_for(200ms);
  ASSERT_NE(app_.GetCli(111), nullptr);
  // Host 111 is dialled while the save still waits; had the save held the registry lock, this
  // lookup would have to sit out its timeout.
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(save.get(), "该机器无法连接");
  const auto saveTook = Clock::now() - started;
  EXPECT_LT(saveTook, 7s) << std::chrono::duration<double>(saveTook).count();

  // A lookup dials under the registry lock, so another host waits at most that bound.
  started = Clock::now();
  auto dial = std::async(std::launch::async, [&] { return Raised([&] { app_.GetCli(110); }); });
  std::this_thread::sleep_for(200ms);
  repo_.Put(112, host_);
  // Host 112 is not cached yet, so it needs the registry lock that the dial to 110 may still hold.
  ASSERT_NE(app_.GetCli(112), nullptr);
  // Taken before dial.get(), so it measures the wait of the other host and not the end of the
  // failing dial.
  const auto otherTook = Clock::now() - started;
  EXPECT_EQ(dial.get(), "获取客户端错误");
  EXPECT_LT(otherTook, 7s) << std::chrono::duration<double>(otherTook).count();
}

TEST(WarnUnreadableSecretsTest, CountsEverySecretSealedUnderAnotherKey) {
  auto dir = machine::testing::FreshDir("secret");
  auto fresh = utils::SecretBox::Load(dir.string());
  ASSERT_TRUE(fresh) << fresh.Failure().Text;
  ASSERT_TRUE((*fresh)->Generated());
  // The first Load finds an empty directory and writes a new key file; the second reads the same
  // key back. Both boxes open the same values and differ only in Generated.
  auto again = utils::SecretBox::Load(dir.string());
  ASSERT_TRUE(again);
  ASSERT_FALSE((*again)->Generated());
  auto other = BoxOf('x');

  // Two hosts under another key: a password, and a key with its passphrase; a third
  // host's waiting key under the current one.
  MemoryRepo foreign;
  entity::Machine m;
  m.Password = *other->Seal("pw");
  foreign.Put(1, m);
  m = {};
  m.PrivateKey = *other->Seal("key");
  m.Passphrase = *other->Seal("phrase");
  foreign.Put(2, m);
  m = {};
  // Sealed under the current key, so it must not be counted: the foreign hosts hold three
  // unreadable secrets, not four.
  m.PendingKey = *(*fresh)->Seal("pending");
  foreign.Put(3, m);
  MemoryRepo own;
  m = {};
  m.Password = *(*fresh)->Seal("pw");
  own.Put(1, m);
  m.Password = "plain";
  own.Put(2, m);
  MemoryDbs noDbs;
  MemoryDbs foreignDbs;
  // Only the first of the four counts: the second is empty, the third plain and the last sealed
  // under the current key.
  foreignDbs.passwords = {*other->Seal("db"), "", "plain", *(*fresh)->Seal("db")};

  const struct {
    const utils::SecretBox* box;
    const MemoryRepo* hosts;
    const MemoryDbs* dbs;
    std::string counted;  // empty: no warning
    // Whether the warning should also say that the key file was newly made. That needs both a
    // generated key and something unreadable: fresh with readable secrets logs nothing at all.
    bool generatedText;
  } cases[] = {
      {fresh->get(), &foreign, &noDbs, "有 3 个已保存的密码或私钥 (机器 3 个，数据库 0 个)", true},
      {fresh->get(), &own, &foreignDbs, "有 1 个已保存的密码或私钥 (机器 0 个，数据库 1 个)", true},
      {again->get(), &foreign, &foreignDbs, "有 4 个已保存的密码或私钥 (机器 3 个，数据库 1 个)",
       false},
      {fresh->get(), &own, &noDbs, "", false},
      {again->get(), &own, &noDbs, "", false},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    WarnUnreadableSecrets(*c.box, *c.hosts, *c.dbs);
    const std::string text = log.Text();
    if (c.counted.empty()) {
      // With nothing unreadable the log must stay entirely empty, so a normal start gives no
      // message.
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_NE(text.find("[WARNING]"), std::string::npos) << text;
    EXPECT_NE(text.find(c.counted + " 是用其他密钥加密的，无法解密"), std::string::npos) << text;
    EXPECT_NE(text.find(c.box->KeyFile()), std::string::npos) << text;
    EXPECT_EQ(text.find("新生成了密钥文件") != std::string::npos, c.generatedText) << text;
    EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace application
