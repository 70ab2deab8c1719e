/*
 * Runs an SFTP version 3 client over one channel, turning blocking calls into request packets and
 * matching the answers to them by request id. Caller threads hand packets to Send, which registers
 * a promise per packet on the I/O thread before it writes the bytes. On that thread SftpCore cuts
 * the incoming stream into packets and fulfils the promise of the matching id, which wakes the
 * caller. Start has to finish the INIT/VERSION exchange before a client exists. File transfers use
 * the same Send with a window of requests in flight.
 */
#include "devops/infrastructure/machine/sftp.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/global/global.h"
#include "base/mlog/mlog.h"

namespace machine {

using namespace sftp;

namespace {

// OpenSSH answers at most 256 KiB; anything far beyond is a broken stream.
constexpr uint32_t kMaxPacket = 4u << 20;

// OpenSSH's server ends the session on a string with a NUL in it.
utils::Err NulInPath(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return utils::Error{"sftp: path contains a NUL byte"};
}

// A path's directory and last element; none when it has no last element to split off
// ("/", "." or ".." at its end).
std::optional<std::pair<std::string, std::string>> SplitLast(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The root keeps its slash: "/hosts" splits into "/" and "hosts", "/etc/hosts" into "/etc" and
  // "hosts", a bare "hosts" into "." and "hosts". A trailing slash as in "a/" leaves an empty
  // name, hence none.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::pair{std::move(dir), std::move(name)};
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

// The loop side of a client: reassembles packets from the channel and completes the
// request waiting for each. Touched only on the I/O thread, but for `alive`.
struct SftpCore : ChannelHandler {
  std::string in;
  size_t inOff = 0;
  std::unordered_map<uint32_t, std::promise<SftpCli::Reply>> pending;
  // VERSION carries no request id, so its waiter cannot sit in `pending`.
  std::promise<SftpCli::Reply> version;
  // Guards `version`: setting a promise a second time throws.
  bool versionDone = false;
  bool closed = false;
  std::string closedText = "sftp: connection lost";
  std::atomic<bool> alive{true};

  // Ends the session for the present waiters and, through `closed` and `closedText`, for requests
  // that Send registers later. A repeated call finds no waiters left and just replaces the text.
  void FailAll(const std::string& text) {
    closed = true;
    alive = false;
    closedText = text;
    for (auto& [_, p] : pending) p.set_value({0, {}, utils::Error{text}});
    pending.clear();
    if (!versionDone) {
      versionDone = true;
      version.set_value({0, {}, utils::Error{text}});
    }
  }

  void OnData(std::string_view data, bool isStderr) override {
    if (isStderr || closed) return;
    in.append(data);
    // A packet is a 4-byte length and that many bytes, and may arrive in pieces. With length 9 and
    // 10 bytes received, 10 < 13 stops the loop; the next call appends the rest and starts again
    // at the same `inOff`.
    while (in.size() - inOff >= 4) {
      Reader rd(std::string_view(in).substr(inOff, 4));
      uint32_t len;
      rd.U32(len);
      // Length 0 would leave Dispatch no type byte to read. After a bad length the next packet
      // boundary is unknown, so the session ends here.
      if (len < 1 || len > kMaxPacket) {
        global::Log->Error("sftp: bad packet length " + std::to_string(len));
        return FailAll("sftp: broken stream from the server");
      }
      if (in.size() - inOff < 4 + size_t{len}) break;
      // A view into `in`, which must stay unchanged until Dispatch returns; what outlives the call
      // is copied there.
      auto pkt = std::string_view(in).substr(inOff + 4, len);
      inOff += 4 + len;
      Dispatch(pkt);
      if (closed) return;
    }
    // With nothing left over, the buffer is reset without moving bytes. Otherwise the remainder is
    // moved down once more than 1 MiB has been consumed, which spares a move per call.
    if (inOff == in.size()) {
      in.clear();
      inOff = 0;
    } else if (inOff > (1u << 20)) {
      in.erase(0, inOff);
      inOff = 0;
    }
  }

  void Dispatch(std::string_view pkt) {
    auto type = static_cast<uint8_t>(pkt[0]);
    Reader rd(pkt.substr(1));
    uint32_t id;
    // In a VERSION packet these four bytes are the protocol version, not an id; they stay in the
    // body for Start.
    if (!rd.U32(id)) return FailAll("sftp: short packet from the server");
    if (type == kVersion) {
      if (!versionDone) {
        versionDone = true;
        version.set_value({type, std::string(pkt.substr(1)), {}});
      }
      return;
    }
    auto it = pending.find(id);
    if (it == pending.end()) return;  // nobody waits any more
    // The body starts behind the type byte and the 4-byte id, hence 5.
    it->second.set_value({type, std::string(pkt.substr(5)), {}});
    pending.erase(it);
  }

  void OnClosed(bool lost) override {
    FailAll(lost ? "sftp: connection lost" : "sftp: channel closed");
  }
};

std::shared_ptr<SftpCore> SftpCli::NewCore() {
  return std::make_shared<SftpCore>();
}

std::shared_ptr<ChannelHandler> SftpCli::AsHandler(std::shared_ptr<SftpCore> core) {
  return core;
}

SftpCli::SftpCli(std::shared_ptr<Conn> conn, ChannelId id, std::shared_ptr<SftpCore> core)
    : conn_(std::move(conn)), id_(id), core_(std::move(core)) {}

SftpCli::~SftpCli() {
  conn_->Close(id_);
}

bool SftpCli::Alive() const {
  return core_->alive && conn_->Alive();
}

utils::Result<std::shared_ptr<SftpCli>> SftpCli::Start(std::shared_ptr<Conn> conn, ChannelId id,
                                                       std::shared_ptr<SftpCore> core) {
  // `version` belongs to the I/O thread, so its future is fetched there and passed back through a
  // second promise. Waiting for that also keeps the raw pointer valid: `core` is held here until
  // the task has run.
  auto p = std::make_shared<std::promise<std::future<Reply>>>();
  auto fut = p->get_future();
  SftpCore* c = core.get();
  if (!conn->Post([c, p] { p->set_value(c->version.get_future()); })) {
    return utils::Error{"sftp: connection lost"};
  }
  auto versionFut = fut.get();
  conn->Write(id, Builder(kInit).U32(3).Done());
  auto v = versionFut.get();
  if (v.Transport) {
    conn->Close(id);
    return *v.Transport;
  }
  Reader rd(v.Body);
  uint32_t ver = 0;
  rd.U32(ver);
  if (ver != 3) {
    conn->Close(id);
    return utils::Error{"sftp: the server speaks protocol version " + std::to_string(ver) +
                        ", not 3"};
  }
  // The constructor is private, which rules out make_shared. From here on the client's destructor
  // closes the channel; the handshake failures above close it by hand.
  auto cli = std::shared_ptr<SftpCli>(new SftpCli(std::move(conn), id, std::move(core)));
  cli->extensions_ = DecodeExtensions(v.Body);
  return cli;
}

std::vector<std::future<SftpCli::Reply>> SftpCli::Send(
    std::vector<std::pair<uint32_t, std::string>> packets) {
  std::vector<std::promise<Reply>> promises(packets.size());
  std::vector<std::future<Reply>> futures;
  futures.reserve(packets.size());
  for (auto& p : promises) futures.push_back(p.get_future());
  std::vector<uint32_t> ids;
  std::string bytes;
  for (auto& [id, pkt] : packets) {
    ids.push_back(id);
    bytes += pkt;
  }
  auto core = core_;
  auto shared = std::make_shared<std::vector<std::promise<Reply>>>(std::move(promises));
  bool posted = conn_->Post([core, ids = std::move(ids), shared] {
    for (size_t i = 0; i < ids.size(); ++i) {
      // Checked on the loop, where FailAll runs too: a promise added to `pending` after it would
      // stay unfulfilled and its caller would wait forever.
      if (core->closed) {
        (*shared)[i].set_value({0, {}, utils::Error{core->closedText}});
      } else {
        core->pending.emplace(ids[i], std::move((*shared)[i]));
      }
    }
  });
  if (!posted) {
    for (auto& p : *shared) p.set_value({0, {}, utils::Error{"sftp: connection lost"}});
    return futures;
  }
  // Same loop, posted after the registration: replies always find their waiter.
  conn_->Write(id_, std::move(bytes));
  return futures;
}

namespace {

// Sends one packet and blocks for its reply. It must not run on the I/O thread, which is the one
// that fulfils the future.
SftpCli::Reply Call(SftpCli& cli, Builder b, uint32_t id) {
  std::vector<std::pair<uint32_t, std::string>> one;
  one.emplace_back(id, b.Done());
  return cli.Send(std::move(one))[0].get();
}

Builder Req(uint8_t type, uint32_t id) {
  Builder b(type);
  b.U32(id);
  return b;
}

}  // namespace

utils::Result<SftpFile> SftpCli::Open(const std::string& path, uint32_t flags) {
  if (auto e = NulInPath(path)) return *e;
  auto id = NextId();
  auto r = Call(*this, std::move(Req(kOpen, id).Str(path).U32(flags).U32(0)), id);
  auto h = DecodeHandle(r);
  if (!h) return h.Failure();
  return SftpFile(shared_from_this(), std::move(*h));
}

// Reads batches of names through a directory handle until the server reports the end. Failures
// inside the loop leave it by `break` so that the handle is closed before they are returned.
utils::Result<std::vector<DirEntry>> SftpCli::ReadDir(const std::string& path) {
  if (auto e = NulInPath(path)) return *e;
  auto id = NextId();
  auto h = DecodeHandle(Call(*this, std::move(Req(kOpendir, id).Str(path)), id));
  if (!h) return h.Failure();
  std::vector<DirEntry> out;
  utils::Err err;
  for (;;) {
    id = NextId();
    auto r = Call(*this, std::move(Req(kReaddir, id).Str(*h)), id);
    // The end of the directory comes as a status, which DecodeNames would report as an error, so
    // it is tested first.
    if (StatusCode(r) == kFxEof) break;
    if ((err = DecodeNames(r, out))) break;
  }
  id = NextId();
  auto closed = DecodeStatus(Call(*this, std::move(Req(kClose, id).Str(*h)), id));
  if (err) return *err;
  if (closed) return *closed;
  return out;
}

utils::Result<FileAttrs> SftpCli::Stat(const std::string& path) {
  if (auto e = NulInPath(path)) return *e;
  auto id = NextId();
  return DecodeAttrs(Call(*this, std::move(Req(kStat, id).Str(path)), id));
}

utils::Result<FileAttrs> SftpCli::Lstat(const std::string& path) {
  if (auto e = NulInPath(path)) return *e;
  auto id = NextId();
  return DecodeAttrs(Call(*this, std::move(Req(kLstat, id).Str(path)), id));
}

utils::Err SftpCli::Remove(const std::string& path) {
  if (auto e = NulInPath(path)) return e;
  auto id = NextId();
  return DecodeStatus(Call(*this, std::move(Req(kRemove, id).Str(path)), id));
}

utils::Err SftpCli::Rmdir(const std::string& path) {
  if (auto e = NulInPath(path)) return e;
  auto id = NextId();
  return DecodeStatus(Call(*this, std::move(Req(kRmdir, id).Str(path)), id));
}

utils::Err SftpCli::Mkdir(const std::string& path) {
  if (auto e = NulInPath(path)) return e;
  auto id = NextId();
  return DecodeStatus(Call(*this, std::move(Req(kMkdir, id).Str(path).U32(0)), id));
}

utils::Err SftpCli::Chmod(const std::string& path, uint32_t mode) {
  if (auto e = NulInPath(path)) return e;
  auto id = NextId();
  // The mask drops the file type: 0100644 becomes 0644, while setuid, setgid and sticky bits pass.
  return DecodeStatus(
      Call(*this, std::move(Req(kSetstat, id).Str(path).Permissions(mode & 07777)), id));
}

bool SftpCli::HasExtension(std::string_view name) const {
  return std::find(extensions_.begin(), extensions_.end(), name) != extensions_.end();
}

utils::Err SftpCli::Rename(const std::string& from, const std::string& to, bool replace) {
  if (auto e = NulInPath(from)) return e;
  if (auto e = NulInPath(to)) return e;
  auto id = NextId();
  if (replace && HasExtension(kPosixRename)) {
    return DecodeStatus(
        Call(*this, std::move(Req(kExtended, id).Str(kPosixRename).Str(from).Str(to)), id));
  }
  // Without the extension a plain RENAME refuses an existing target; a missing one is
  // no failure here, RENAME reports what really stands in the way.
  if (replace) Remove(to);
  return DecodeStatus(Call(*this, std::move(Req(kRename, id).Str(from).Str(to)), id));
}

utils::Result<std::string> SftpCli::RealPath(const std::string& path) {
  if (auto e = NulInPath(path)) return *e;
  auto id = NextId();
  return DecodeRealPath(Call(*this, std::move(Req(kRealpath, id).Str(path)), id));
}

std::vector<utils::Result<std::string>> SftpCli::Resolve(
    const std::vector<std::pair<std::string, FinalLink>>& paths) {
  std::vector<utils::Result<std::string>> out;
  out.reserve(paths.size());
  // First REALPATH of each path, or with Keep of its directory; all in flight at once.
  std::vector<std::optional<std::pair<std::string, std::string>>> split;
  std::vector<std::pair<uint32_t, std::string>> batch;
  std::vector<size_t> asked;  // index into paths of each request
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& [path, last] = paths[i];
    split.push_back(SplitLast(path));
    out.push_back(utils::Error{"sftp: not resolved"});
    if (auto e = NulInPath(path)) {
      out[i] = *e;
      continue;
    }
    const bool keep = last == FinalLink::Keep && split[i];
    auto id = NextId();
    batch.emplace_back(id, Req(kRealpath, id).Str(keep ? split[i]->first : path).Done());
    asked.push_back(i);
  }
  if (asked.empty()) return out;
  auto replies = Send(std::move(batch));
  std::vector<size_t> missing;
  for (size_t k = 0; k < asked.size(); ++k) {
    const size_t i = asked[k];
    auto reply = replies[k].get();
    auto real = DecodeRealPath(reply);
    // Keep of "/srv/link" asked for "/srv"; if that is really "/data", the result is "/data/link",
    // whether or not "link" exists.
    if (paths[i].second == FinalLink::Keep && split[i]) {
      out[i] = real ? utils::Result<std::string>(Join(*real, split[i]->second)) : real;
      continue;
    }
    if (!real && split[i] && StatusCode(reply) == kFxNoSuchFile) missing.push_back(i);
    out[i] = std::move(real);
  }
  if (missing.empty()) return out;

  // Missing paths: a last element that is truly absent (LSTAT agrees, so it is no dangling
  // link) stands for its directory's real path plus its name.
  std::vector<std::pair<uint32_t, std::string>> again;
  // Two requests per missing path, so the answers of entry k are at 2k and 2k + 1: for k = 2 the
  // LSTAT at 4, the directory at 5.
  for (size_t i : missing) {
    auto lstatId = NextId();
    again.emplace_back(lstatId, Req(kLstat, lstatId).Str(paths[i].first).Done());
    auto dirId = NextId();
    again.emplace_back(dirId, Req(kRealpath, dirId).Str(split[i]->first).Done());
  }
  auto answers = Send(std::move(again));
  for (size_t k = 0; k < missing.size(); ++k) {
    const size_t i = missing[k];
    const bool absent = StatusCode(answers[2 * k].get()) == kFxNoSuchFile;
    auto dir = DecodeRealPath(answers[2 * k + 1].get());
    // An LSTAT that finds something means a link whose target is missing; the first failure is
    // kept then, as it is when the directory does not resolve.
    if (absent && dir) out[i] = Join(*dir, split[i]->second);
  }
  return out;
}

utils::Result<std::string> SftpCli::ReadFile(const std::string& path) {
  auto f = Open(path, kSftpRead);
  if (!f) return f.Failure();
  auto content = f->ReadAll();
  auto closed = f->Close();
  if (!content) return content;
  if (closed) return *closed;
  return content;
}

utils::Err SftpCli::WriteFile(const std::string& path, std::string_view data) {
  auto f = Open(path, kSftpWrite | kSftpCreat | kSftpTrunc);
  if (!f) return f.Failure();
  auto err = f->Write(data);
  auto closed = f->Close();
  return err ? err : closed;
}

SftpFile::SftpFile(std::shared_ptr<SftpCli> cli, std::string handle)
    : cli_(std::move(cli)), handle_(std::move(handle)), open_(true) {}

SftpFile::SftpFile(SftpFile&& o) noexcept
    : cli_(std::move(o.cli_)), handle_(std::move(o.handle_)), open_(o.open_) {
  // The source gives up the handle; otherwise its destructor would send a second CLOSE for it.
  o.open_ = false;
}

SftpFile& SftpFile::operator=(SftpFile&& o) noexcept {
  if (this != &o) {
    if (open_) Close();
    cli_ = std::move(o.cli_);
    handle_ = std::move(o.handle_);
    open_ = o.open_;
    o.open_ = false;
  }
  return *this;
}

SftpFile::~SftpFile() {
  if (!open_) return;
  // Nobody waits for the answer; the server frees the handle all the same.
  auto id = cli_->NextId();
  std::vector<std::pair<uint32_t, std::string>> one;
  one.emplace_back(id, Req(kClose, id).Str(handle_).Done());
  // Dropping the futures does not block, as they come from promises. The reply still finds its
  // entry in `pending` and removes it.
  cli_->Send(std::move(one));
}

utils::Err SftpFile::Close() {
  if (!open_) return {};
  // Cleared before the request, so after a failed CLOSE neither another Close nor the destructor
  // sends the handle again.
  open_ = false;
  auto id = cli_->NextId();
  return DecodeStatus(Call(*cli_, std::move(Req(kClose, id).Str(handle_)), id));
}

utils::Err SftpFile::Chmod(uint32_t mode) {
  auto id = cli_->NextId();
  return DecodeStatus(
      Call(*cli_, std::move(Req(kFsetstat, id).Str(handle_).Permissions(mode & 07777)), id));
}

utils::Result<FileAttrs> SftpFile::Fstat() {
  auto id = cli_->NextId();
  return DecodeAttrs(Call(*cli_, std::move(Req(kFstat, id).Str(handle_)), id));
}

utils::Err SftpFile::ReadTo(const SftpSink& sink, uint64_t offset) {
  struct Ask {
    uint64_t off;
    std::future<SftpCli::Reply> reply;
  };
  std::deque<Ask> inflight;
  uint64_t next = offset;
  bool eof = false;
  bool restart = false;  // after a short read the requests behind it are void
  utils::Err err;
  for (;;) {
    // Refills to 64 requests once fewer than 32 are out, so requests travel in batches. From
    // offset 0 the first batch covers 2 MiB; after 33 replies 31 are left and 33 more go out.
    if (!eof && !err && !restart && inflight.size() < SftpCli::kInFlight / 2) {
      std::vector<std::pair<uint32_t, std::string>> batch;
      std::vector<uint64_t> offs;
      while (inflight.size() + batch.size() < SftpCli::kInFlight) {
        auto id = cli_->NextId();
        batch.emplace_back(id, Req(kRead, id).Str(handle_).U64(next).U32(SftpCli::kPacket).Done());
        offs.push_back(next);
        next += SftpCli::kPacket;
      }
      auto futs = cli_->Send(std::move(batch));
      for (size_t i = 0; i < futs.size(); ++i) inflight.push_back({offs[i], std::move(futs[i])});
    }
    // Reached with `restart` set once the void replies are drained; asking then resumes at the
    // `next` the short read left.
    if (inflight.empty()) {
      if (restart && !eof && !err) {
        restart = false;
        continue;
      }
      break;
    }
    auto ask = std::move(inflight.front());
    inflight.pop_front();
    // The oldest request is awaited first, so `sink` gets the content in file order even when
    // replies overtake each other.
    auto r = ask.reply.get();
    if (eof || err || restart) continue;
    if (StatusCode(r) == kFxEof) {
      eof = true;
      continue;
    }
    auto data = DecodeData(r);
    if (!data) {
      err = data.Failure();
      continue;
    }
    if (!data->empty()) err = sink(*data);
    if (data->size() < SftpCli::kPacket && !err) {
      restart = true;
      // A short read leaves a gap before the next request. If the one at 65536 brings 1000 bytes,
      // reading resumes at 66536 and the replies for 98304 and beyond are dropped.
      next = ask.off + data->size();
    }
  }
  return err;
}

utils::Result<std::string> SftpFile::ReadAll(uint64_t offset) {
  std::string out;
  auto err = ReadTo(
      [&out](std::string_view d) -> utils::Err {
        out.append(d);
        return {};
      },
      offset);
  if (err) return *err;
  return out;
}

utils::Err SftpFile::WriteFrom(const SftpSource& source, uint64_t offset) {
  std::deque<std::future<SftpCli::Reply>> inflight;
  uint64_t off = offset;
  bool end = false;
  utils::Err err;
  std::string buf(SftpCli::kPacket, '\0');
  for (;;) {
    if (!end && !err && inflight.size() <= SftpCli::kInFlight - 8) {
      std::vector<std::pair<uint32_t, std::string>> batch;
      while (!end && inflight.size() + batch.size() < SftpCli::kInFlight) {
        auto n = source(buf.data(), buf.size());
        if (!n) {
          // Chunks taken before this failure are still sent below, and their replies awaited.
          err = n.Failure();
          break;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        auto id = cli_->NextId();
        batch.emplace_back(
            id, Req(kWrite, id).Str(handle_).U64(off).Str(std::string_view(buf.data(), *n)).Done());
        // Advances by what the source gave, so short chunks leave no holes: 100 bytes at 0 put the
        // next chunk at 100.
        off += *n;
      }
      for (auto& f : cli_->Send(std::move(batch))) inflight.push_back(std::move(f));
    }
    if (inflight.empty()) break;
    auto r = inflight.front().get();
    inflight.pop_front();
    // The first error is the one returned. It stops further sending, and the loop then drains the
    // replies left.
    if (auto e = DecodeStatus(r); e && !err) err = e;
  }
  return err;
}

utils::Err SftpFile::Write(std::string_view data, uint64_t offset) {
  size_t pos = 0;
  return WriteFrom(
      [&](char* buf, size_t cap) -> utils::Result<size_t> {
        // 70000 bytes go out as 32768, 32768 and 4464; the fourth call finds nothing left and its
        // 0 ends the content. Empty data sends no WRITE at all.
        size_t n = std::min(cap, data.size() - pos);
        std::copy_n(data.data() + pos, n, buf);
        pos += n;
        return n;
      },
      offset);
}

}  // namespace machine
