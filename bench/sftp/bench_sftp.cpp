// Reads and writes a 64 MiB file through our SFTP client and through OpenSSH's sftp
// (driven by sshpass) on the same host, back to back, and prints ours / openssh.
// Usage: bench_sftp <env.json> [MiB] [rounds]; the JSON holds ssh_host, ssh_port,
// ssh_user, ssh_password.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "devops/infrastructure/machine/cli.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs OpenSSH's sftp on commands from a file (not -b: that forbids password logins);
// the password travels in the environment.
double OpenSsh(const machine::Info& h, const fs::path& batch, const fs::path& knownHosts) {
  // Commands arrive on standard input from the batch file, and the client's own output is dropped.
  auto cmd = fmt::format(
      "sshpass -e sftp -q -P {} -o UserKnownHostsFile='{}' -o StrictHostKeyChecking=no "
      "-o PubkeyAuthentication=no '{}@{}' <'{}' >/dev/null",
      h.Port, knownHosts.string(), h.Username, h.Ip, batch.string());
  ::setenv("SSHPASS", h.Password.c_str(), 1);
  // The interval covers the shell, sshpass and the login as well as the transfer. Report takes the
  // login part out again.
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  auto t1 = Clock::now();
  if (rc != 0) {
    fmt::print(stderr, "openssh sftp failed ({})\n", rc);
    std::exit(1);
  }
  return Seconds(t0, t1);
}

// Sorts its own copy, which must not be empty. With the default 3 rounds it returns index 1, the
// true middle.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

machine::Info HostOf(const fs::path& envJson) {
  auto env = boost::json::parse(Slurp(envJson)).as_object();
  machine::Info h;
  h.Ip = std::string(env.at("ssh_host").as_string());
  h.Port = env.at("ssh_port").to_number<int64_t>();
  h.Username = std::string(env.at("ssh_user").as_string());
  h.Password = std::string(env.at("ssh_password").as_string());
  return h;
}

// The fixed seed gives the same content on every run. A block is 2^17 words of 8 bytes, which is
// 2^20 bytes or 1 MiB, and it is refilled for each MiB so that the file does not repeat one block.
void WriteRandomFile(const fs::path& path, size_t mib) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
}

// Ours: streamed from a local file through 32 KiB buffers; the seconds it took.
utils::Result<double> OurWrite(machine::SftpCli& sftp, const fs::path& local,
                               const std::string& remote) {
  FILE* in = std::fopen(local.c_str(), "rb");
  auto t0 = Clock::now();
  auto f = sftp.Open(remote, machine::kSftpWrite | machine::kSftpCreat | machine::kSftpTrunc);
  // Reads straight into the client's buffer, at most cap bytes, and returns the count, which is 0
  // at the end of the file.
  auto err = f ? f->WriteFrom([&](char* buf, size_t cap) -> utils::Result<size_t> {
    return std::fread(buf, 1, cap, in);
  })
               : utils::Err(f.Failure());
  // Closing is part of the measured time. It is skipped when the open or the transfer has already
  // failed, so the first error is the one reported.
  if (!err && f) err = f->Close();
  const double seconds = Seconds(t0, Clock::now());
  std::fclose(in);
  if (err) return utils::Error{"write: " + err->Text};
  return seconds;
}

// Ours: streamed to a local file, which must then equal the original.
utils::Result<double> OurRead(machine::SftpCli& sftp, const std::string& remote,
                              const fs::path& back, const fs::path& local) {
  FILE* out = std::fopen(back.c_str(), "wb");
  auto t0 = Clock::now();
  auto f = sftp.Open(remote, machine::kSftpRead);
  auto err = f ? f->ReadTo([&](std::string_view d) -> utils::Err {
    std::fwrite(d.data(), 1, d.size(), out);
    return {};
  })
               : utils::Err(f.Failure());
  if (!err && f) err = f->Close();
  // The clock stops before the local file is closed and compared, so the check does not count as
  // transfer time. The file must be closed before Slurp reads it, or buffered bytes would be
  // absent.
  const double seconds = Seconds(t0, Clock::now());
  std::fclose(out);
  if (err) return utils::Error{"read: " + err->Text};
  if (Slurp(back) != Slurp(local)) return utils::Error{"read back differs"};
  return seconds;
}

// Seconds, one entry per round in each vector. sshConn holds sessions that transfer nothing.
struct Times {
  std::vector<double> ourW, ourR, sshW, sshR, sshConn;
};

void Report(const Times& t, size_t mib, int rounds) {
  double conn = Median(t.sshConn);
  double w = Median(t.ourW), r = Median(t.ourR);
  // Our client is already connected when it is timed, so OpenSSH's login is subtracted to compare
  // transfers alone. A put of 1.5 s with a login of 0.3 s counts as 1.2 s, or about 53 MiB/s for
  // 64 MiB.
  double sw = Median(t.sshW) - conn, sr = Median(t.sshR) - conn;
  fmt::print("file {} MiB, {} rounds, medians; openssh times exclude its {:.3f} s login\n", mib,
             rounds, conn);
  fmt::print("write  ours {:.3f} s ({:.0f} MiB/s)  openssh {:.3f} s ({:.0f} MiB/s)  ratio {:.2f}\n",
             w, mib / w, sw, mib / sw, w / sw);
  fmt::print("read   ours {:.3f} s ({:.0f} MiB/s)  openssh {:.3f} s ({:.0f} MiB/s)  ratio {:.2f}\n",
             r, mib / r, sr, mib / sr, r / sr);
}

}  // namespace

// Connects our client once and reuses its SFTP session for all rounds, while each OpenSSH step
// logs in anew. A failed transfer or a mismatch in any round ends the program without a report.
int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} <env.json> [MiB] [rounds]\n", argv[0]);
    return 2;
  }
  size_t mib = argc > 2 ? std::stoul(argv[2]) : 64;
  int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  const machine::Info h = HostOf(argv[1]);

  auto work = fs::temp_directory_path() / fmt::format("bench_sftp_{}", ::getpid());
  fs::create_directories(work);
  auto local = work / "src.bin", back = work / "back.bin", known = work / "known_hosts";
  WriteRandomFile(local, mib);
  auto keys = std::make_shared<machine::KnownHosts>(known);
  auto cli = machine::Cli::Connect(std::make_shared<machine::Info>(h), keys);
  if (!cli) {
    fmt::print(stderr, "{}\n", cli.Failure().Text);
    return 1;
  }
  auto sftp = (*cli)->GetSftpCli();
  if (!sftp) {
    fmt::print(stderr, "{}\n", sftp.Failure().Text);
    return 1;
  }
  // Resolves "." to the absolute path of the directory the session starts in. The process id in
  // the file name keeps parallel runs apart.
  auto home = (*sftp)->RealPath(".");
  auto remote = *home + fmt::format("/bench_sftp_{}.bin", ::getpid());
  auto remote2 = remote + ".openssh";

  // Each temporary stream is destroyed at the end of its statement, which closes the file, so the
  // commands are on disk before sftp reads them.
  std::ofstream(work / "put.batch") << fmt::format("put {} {}\n", local.string(), remote2);
  std::ofstream(work / "get.batch") << fmt::format("get {} {}\n", remote2, back.string());
  // A session that only asks for its directory, used to measure the login.
  std::ofstream(work / "none.batch") << "pwd\n";

  Times t;
  for (int r = 0; r < rounds; ++r) {
    auto w = OurWrite(**sftp, local, remote);
    // Carries a write failure over into rd, so the single check below covers both steps and *w may
    // be read after it.
    auto rd = w ? OurRead(**sftp, remote, back, local) : utils::Result<double>(w.Failure());
    if (!rd) {
      fmt::print(stderr, "{}\n", rd.Failure().Text);
      return 1;
    }
    t.ourW.push_back(*w);
    t.ourR.push_back(*rd);
    t.sshConn.push_back(OpenSsh(h, work / "none.batch", known));
    // The put has to precede the get, which fetches the file just written. That get overwrites
    // back, so OurRead must have compared its own copy by then, as it does before returning.
    t.sshW.push_back(OpenSsh(h, work / "put.batch", known));
    t.sshR.push_back(OpenSsh(h, work / "get.batch", known));
    if (Slurp(back) != Slurp(local)) {
      fmt::print(stderr, "openssh read back differs\n");
      return 1;
    }
  }
  (*sftp)->Remove(remote);
  (*sftp)->Remove(remote2);
  fs::remove_all(work);
  Report(t, mib, rounds);
  return 0;
}
