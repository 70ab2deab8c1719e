#include "base/web/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/utils/parse.h"
#include "base/web/http_date.h"
#include "base/web/lifecycle.h"
#include "base/web/metrics.h"
#include "base/web/multipart.h"
#include "base/web/server_connection.h"
#include "base/web/temp_file.h"
#include "base/web/url.h"

namespace web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 << 10;
constexpr std::size_t kReadBlock = 64 << 10;

bool Bodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The Date header changes once a second; each thread keeps its own copy.
const std::string& CurrentDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cachedAt = now;
    cached = HttpDate(now);
  }
  return cached;
}

void AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
}

}  // namespace

// --- connection ---

HttpConnection::HttpConnection(tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    remote_ = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    remote_ += ":" + std::to_string(ep.port());
  }
  socket_.set_option(tcp::no_delay(true), ec);
}

HttpConnection::~HttpConnection() {
  if (taken_) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

void HttpConnection::BeginRequest(bool head, unsigned version, bool keepAlive) {
  head_ = head;
  version_ = version;
  keepAlive_ = keepAlive;
  bodyless_ = false;
  chunked_ = false;
  declared_ = -1;
  sent_ = 0;
}

bool HttpConnection::WriteAll(std::string_view a, std::string_view b) {
  if (broken_) return false;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()),
                                         asio::buffer(b.data(), b.size())};
  boost::system::error_code ec;
  asio::write(socket_, bufs, ec);
  if (ec) broken_ = true;
  return !ec;
}

bool HttpConnection::WriteRaw(std::string_view bytes) {
  return WriteAll(bytes);
}

std::string HttpConnection::Head(Context& c, int status, std::int64_t contentLength, bool chunked) {
  std::string out;
  out.reserve(256);
  AppendStatusLine(out, status);
  bool hasDate = false;
  for (const auto& [k, v] : c.ResponseHeaders()) {
    if (EqualsNoCase(k, "Content-Length") || EqualsNoCase(k, "Transfer-Encoding") ||
        EqualsNoCase(k, "Connection"))
      continue;
    if (EqualsNoCase(k, "Date")) hasDate = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += CurrentDate();
    out += "\r\n";
  }
  if (!Bodyless(status)) {
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (contentLength >= 0) {
      out += "Content-Length: ";
      out += std::to_string(contentLength);
      out += "\r\n";
    }
  }
  if (!keepAlive_)
    out += "Connection: close\r\n";
  else if (version_ < 11)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

bool HttpConnection::StartStream(Context& c, int status, std::int64_t contentLength) {
  bool chunked = contentLength < 0 && !Bodyless(status);
  if (chunked && version_ < 11) {
    // An HTTP/1.0 peer learns the end of the body from the end of the connection.
    keepAlive_ = false;
    chunked = false;
  }
  chunked_ = chunked && !head_;
  declared_ = contentLength;
  bodyless_ = head_ || Bodyless(status);
  return WriteAll(Head(c, status, contentLength, chunked));
}

bool HttpConnection::StreamWrite(std::string_view bytes) {
  if (broken_) return false;
  if (bodyless_ || bytes.empty()) return true;
  if (declared_ >= 0 && sent_ + static_cast<std::int64_t>(bytes.size()) > declared_) {
    broken_ = true;
    return false;
  }
  sent_ += static_cast<std::int64_t>(bytes.size());
  if (!chunked_) return WriteAll(bytes);
  char size[32];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  scratch_.assign(size, static_cast<std::size_t>(n));
  scratch_.append(bytes.data(), bytes.size());
  scratch_ += "\r\n";
  return WriteAll(scratch_);
}

bool HttpConnection::StreamFile(int fd, std::int64_t offset, std::int64_t count) {
  if (broken_) return false;
  if (bodyless_ || count <= 0) return true;
  if (chunked_) {
    char size[32];
    int n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(count));
    if (!WriteAll(std::string_view(size, static_cast<std::size_t>(n)))) return false;
  } else if (declared_ >= 0 && sent_ + count > declared_) {
    broken_ = true;
    return false;
  }
  int sock = socket_.native_handle();
  off_t off = static_cast<off_t>(offset);
  std::int64_t left = count;
  while (left > 0) {
    ssize_t n =
        ::sendfile(sock, fd, &off, static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{sock, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) {
      // The file shrank or the peer left: the declared length can no longer be met.
      broken_ = true;
      return false;
    }
    left -= n;
    sent_ += n;
  }
  return !chunked_ || WriteAll("\r\n");
}

bool HttpConnection::FinishRequest(Context& c) {
  if (broken_) return false;
  if (c.Streamed()) {
    if (chunked_ && !WriteAll("0\r\n\r\n")) return false;
    if (!bodyless_ && declared_ >= 0 && sent_ != declared_) return false;
    return keepAlive_;
  }
  int status = c.StatusCode();
  const std::string& body = c.ResponseBody();
  std::int64_t length = static_cast<std::int64_t>(body.size());
  if (head_ && body.empty()) {
    // A HEAD answer may name the length its GET would have.
    if (auto declared = c.ResponseHeader("Content-Length")) {
      length = utils::ParseInt<std::int64_t>(*declared).value_or(length);
    }
  }
  std::string head = Head(c, status, length, false);
  bool sendBody = !head_ && !Bodyless(status);
  if (!WriteAll(head, sendBody ? std::string_view(body) : std::string_view())) return false;
  return keepAlive_;
}

tcp::socket HttpConnection::TakeSocket() {
  taken_ = true;
  return std::move(socket_);
}

void HttpConnection::LingeringClose() {
  if (taken_) return;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // Bounded: at most a few seconds of silence-free draining and 64 MiB.
  int fd = socket_.native_handle();
  std::int64_t budget = 64LL << 20;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char sink[16384];
  while (budget > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    budget -= n;
  }
  socket_.close(ec);
}

// --- serving one connection ---

namespace {

// Reads what the socket has once it has something, waiting no later than the deadline;
// timed_out past it.
template <class MutableBuffers>
std::size_t ReadBefore(tcp::socket& socket, std::chrono::steady_clock::time_point deadline,
                       const MutableBuffers& buffers, boost::system::error_code& ec) {
  using namespace std::chrono;
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{socket.native_handle(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    if (ready > 0) return socket.read_some(buffers, ec);
  }
  ec = asio::error::timed_out;
  return 0;
}

// The connection's socket as Beast's synchronous read stream, failing with timed_out
// once the deadline has passed: a blocking read alone would wait for ever.
//
// The first read of a request is a plain blocking recv bounded by the socket's receive
// time-out, which the connection sets to the whole head's time-out: its deadline is
// the same, and a kept-alive request usually arrives in that one read, so it costs no
// poll. Later reads of the same head poll for what is left.
class DeadlineStream {
 public:
  using executor_type = tcp::socket::executor_type;

  // started is told when the head's first bytes arrive; false from it ends the read.
  DeadlineStream(tcp::socket& socket, std::chrono::steady_clock::time_point deadline,
                 std::function<bool()> started)
      : socket_(socket), deadline_(deadline), started_(std::move(started)) {}

  // The receive time-out the first read of each head relies on.
  static void SetReceiveTimeout(tcp::socket& socket, std::chrono::milliseconds timeout) {
    // Zero would mean no time-out at all.
    timeout = std::max(timeout, std::chrono::milliseconds(1));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  executor_type get_executor() { return socket_.get_executor(); }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (first_) {
      first_ = false;
      boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(buffers);
      ssize_t n;
      do {
        n = ::recv(socket_.native_handle(), b.data(), b.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n > 0 && started_ && !started_()) {
        ec = asio::error::eof;
        return 0;
      }
      if (n > 0 || b.size() == 0) return static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      if (n == 0)
        ec = asio::error::eof;
      else if (errno == EAGAIN || errno == EWOULDBLOCK)
        ec = asio::error::timed_out;
      else
        ec.assign(errno, boost::system::system_category());
      return 0;
    }
    return ReadBefore(socket_, deadline_, buffers, ec);
  }

 private:
  tcp::socket& socket_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<bool()> started_;
  bool first_ = true;
};

// The socket as a read stream for a request body: each read waits at most the idle
// time-out for bytes, so a body must keep moving but may take as long as it needs.
class BodyStream {
 public:
  using executor_type = tcp::socket::executor_type;

  BodyStream(tcp::socket& socket, std::chrono::milliseconds idle) : socket_(socket), idle_(idle) {}

  executor_type get_executor() { return socket_.get_executor(); }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return ReadBefore(socket_, std::chrono::steady_clock::now() + idle_, buffers, ec);
  }

 private:
  tcp::socket& socket_;
  std::chrono::milliseconds idle_;
};

std::atomic<std::int64_t> openConnections{0};

// Every connection being served, and which of them wait idle between two requests of a
// kept-alive connection. Bounds how many are served at once; at the bound, the one idle
// longest is closed to make room for a newcomer.
class Connections {
 public:
  struct Slot {
    int Fd = -1;
    bool Idle = false;
    bool Evicted = false;
    std::chrono::steady_clock::time_point IdleSince;
  };
  using Handle = std::list<Slot>::iterator;

  explicit Connections(std::int64_t max) : max_(std::max<std::int64_t>(max, 1)) {}

  /// A slot for the new connection on fd, or nullopt when the bound is reached and no
  /// idle connection could give way.
  std::optional<Handle> Admit(int fd) {
    std::lock_guard lock(mu_);
    if (live_ >= max_ && !EvictIdlest()) return std::nullopt;
    ++live_;
    openConnections.fetch_add(1, std::memory_order_relaxed);
    Slot slot;
    slot.Fd = fd;
    return slots_.insert(slots_.end(), slot);
  }

  /// The connection waits for its next request.
  void Idle(Handle h) {
    std::lock_guard lock(mu_);
    if (h->Evicted) return;
    if (draining_) {
      // No next request is served once the server stops.
      ::shutdown(h->Fd, SHUT_RDWR);
      return;
    }
    h->Idle = true;
    h->IdleSince = std::chrono::steady_clock::now();
  }

  /// A request started on the connection; false when it was closed to make room.
  bool Busy(Handle h) {
    std::lock_guard lock(mu_);
    h->Idle = false;
    return !h->Evicted;
  }

  /// The connection ends; called while its socket is still open.
  void Leave(Handle h) {
    {
      std::lock_guard lock(mu_);
      if (!h->Evicted) --live_;
      slots_.erase(h);
      openConnections.fetch_sub(1, std::memory_order_relaxed);
    }
    gone_.notify_all();
  }

  /// Answers from now on end their connections, and connections waiting idle are
  /// closed (unless their next request is already arriving: it is served first).
  void Drain() {
    std::lock_guard lock(mu_);
    draining_.store(true);
    for (Slot& slot : slots_) {
      if (!slot.Idle || slot.Evicted) continue;
      pollfd p{slot.Fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) continue;
      ::shutdown(slot.Fd, SHUT_RDWR);
    }
  }
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }

  /// Waits until every connection has ended or the deadline has passed; true when
  /// none is left.
  bool WaitGone(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return gone_.wait_until(lock, deadline, [&] { return slots_.empty(); });
  }

  /// Ends every connection still served. Only for the last moments of the process: a
  /// terminal may already have closed its socket, so its number may name another one.
  void CutAll() {
    std::lock_guard lock(mu_);
    for (Slot& slot : slots_) ::shutdown(slot.Fd, SHUT_RDWR);
  }

 private:
  bool EvictIdlest() {
    Slot* oldest = nullptr;
    for (Slot& slot : slots_) {
      if (!slot.Idle || slot.Evicted) continue;
      if (oldest != nullptr && oldest->IdleSince <= slot.IdleSince) continue;
      // Bytes already waiting are a request that has just arrived: not idle any more.
      pollfd p{slot.Fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) continue;
      oldest = &slot;
    }
    if (oldest == nullptr) return false;
    oldest->Evicted = true;
    oldest->Idle = false;
    --live_;
    // Its thread, blocked reading, sees the end of the stream and leaves.
    ::shutdown(oldest->Fd, SHUT_RDWR);
    return true;
  }

  std::mutex mu_;
  std::condition_variable gone_;
  std::list<Slot> slots_;
  std::int64_t live_ = 0;
  const std::int64_t max_;
  std::atomic<bool> draining_{false};
};

struct Shared {
  const Router* router;
  ServerOptions options;
  Connections* connections;
};

// Free space is looked up again each time a spill has grown by this much.
constexpr std::int64_t kDiskCheckStep = 4 << 20;

// A request body spilled to a file that never leaves less than the configured minimum
// free on its file system: the free space is looked up before the spill starts and
// again every kDiskCheckStep bytes, each time for what is still to come.
class Spill {
 public:
  enum class Result { kOk, kNoSpace, kFailed };

  Spill(const ServerOptions& options, std::optional<std::int64_t> declared)
      : dir_(options.TempDir), minFree_(options.MinFreeDiskBytes), declared_(declared) {}

  bool Open() const { return file_.Open(); }

  Result Start() {
    if (Result r = CheckRoom(0); r != Result::kOk) return r;
    if (!file_.Create(dir_, "upload")) return Failed("create");
    return Result::kOk;
  }

  Result Write(std::string_view bytes) {
    const auto n = static_cast<std::int64_t>(bytes.size());
    if (written_ + n > checkedUpTo_) {
      if (Result r = CheckRoom(n); r != Result::kOk) return r;
    }
    if (!file_.Write(bytes)) return Failed("write");
    written_ += n;
    return Result::kOk;
  }

  std::string Keep() { return file_.Keep(); }

 private:
  Result CheckRoom(std::int64_t next) {
    struct statvfs st {};
    if (::statvfs(dir_.c_str(), &st) != 0) return Failed("statvfs");
    const auto avail = static_cast<std::int64_t>(
        std::min<unsigned long long>(static_cast<unsigned long long>(st.f_bavail) * st.f_frsize,
                                     std::numeric_limits<std::int64_t>::max()));
    const std::int64_t step = std::max(kDiskCheckStep, next);
    const std::int64_t need = declared_ ? std::max(*declared_ - written_, next) : step;
    if (avail - need < minFree_) {
      global::Log->Warn(
          fmt::format("http: 磁盘空间不足，拒绝写入上传内容: {} 可用 {} 字节，"
                      "还需 {} 字节，保留 {} 字节",
                      dir_, avail, need, minFree_));
      return Result::kNoSpace;
    }
    checkedUpTo_ = written_ + step;
    return Result::kOk;
  }

  Result Failed(const char* op) {
    global::Log->Error(fmt::format("http: cannot spill a request body to {}: {}: {}", dir_, op,
                                   std::strerror(errno)));
    return Result::kFailed;
  }

  TempFile file_;
  std::string dir_;
  std::int64_t minFree_;
  std::optional<std::int64_t> declared_;
  std::int64_t written_ = 0;
  std::int64_t checkedUpTo_ = 0;
};

// kRefused: the body was left (partly) unread and the request is answered, then the
// connection closes. kFailed: the connection ends at once.
enum class BodyResult { kOk, kRefused, kFailed };

// The most a body may hold and the refusal when it holds more: the route's own limit,
// else the upload cap for a form, else the general one.
std::pair<std::int64_t, BodyRefusal> BodyLimit(const ServerOptions& options, const BodyPlan& plan,
                                               bool multipart) {
  if (plan.Limit >= 0) return {plan.Limit, BodyRefusal::kTooLarge};
  if (multipart) return {options.MaxUploadBytes, BodyRefusal::kUploadTooLarge};
  return {options.MaxBodyBytes, BodyRefusal::kTooLarge};
}

// Reads the body after the head: multipart forms to memory and beyond the router's
// limit to a spill file; anything else to memory. Nothing is reserved for a declared
// length: memory grows with the bytes that really arrive.
BodyResult ReadBody(HttpConnection& conn, boost::beast::flat_buffer& buf,
                    http::request_parser<http::buffer_body>& parser, Context& c,
                    const Shared& shared, const BodyPlan& plan, std::vector<char>& block) {
  if (parser.is_done()) return BodyResult::kOk;
  if (plan.Refuse) return BodyResult::kRefused;
  auto& req = parser.get();
  const ServerOptions& options = shared.options;
  const bool multipart = MultipartBoundary(c.Header("Content-Type").value_or("")).has_value();
  const auto [limit, over] = BodyLimit(options, plan, multipart);
  std::optional<std::int64_t> declared;
  if (auto n = parser.content_length()) {
    if (*n > static_cast<std::uint64_t>(limit)) {
      c.RefuseBody(over);
      return BodyResult::kRefused;
    }
    declared = static_cast<std::int64_t>(*n);
  }
  if (auto expect = c.Header("Expect");
      expect && EqualsNoCase(*expect, "100-continue") && req.version() >= 11) {
    if (!conn.WriteRaw("HTTP/1.1 100 Continue\r\n\r\n")) return BodyResult::kFailed;
  }
  const std::int64_t memLimit = shared.router->MultipartMemory();
  std::string mem;
  std::int64_t total = 0;
  Spill spill(options, declared);
  auto refuse = [&](BodyRefusal why) {
    c.RefuseBody(why);
    return BodyResult::kRefused;
  };
  BodyStream stream(conn.Socket(), options.BodyIdleTimeout);
  // Beast reads as much as the buffer's spare capacity; left at the header's size, a
  // large body would come in 512-byte reads.
  if (buf.capacity() < block.size()) buf.reserve(block.size());
  // A form declared larger than memory may hold goes to its file from the first byte:
  // gathering the start in memory first would hold (and, growing, nearly double) the
  // memory limit for every large upload.
  if (multipart && declared && *declared > memLimit) {
    if (Spill::Result r = spill.Start(); r != Spill::Result::kOk) {
      if (r == Spill::Result::kNoSpace) return refuse(BodyRefusal::kNoDiskSpace);
      return BodyResult::kFailed;
    }
  }
  while (!parser.is_done()) {
    req.body().data = block.data();
    req.body().size = block.size();
    boost::beast::error_code ec;
    http::read(stream, buf, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return BodyResult::kFailed;
    std::string_view got(block.data(), block.size() - req.body().size);
    total += static_cast<std::int64_t>(got.size());
    // A chunked body declares nothing: it is stopped where it passes the limit.
    if (total > limit) return refuse(over);
    if (!multipart) {
      mem.append(got);
      continue;
    }
    if (!spill.Open() && static_cast<std::int64_t>(mem.size() + got.size()) > memLimit) {
      Spill::Result r = spill.Start();
      if (r == Spill::Result::kOk) r = spill.Write(mem);
      if (r == Spill::Result::kNoSpace) return refuse(BodyRefusal::kNoDiskSpace);
      if (r == Spill::Result::kFailed) return BodyResult::kFailed;
      mem = std::string();
    }
    if (!spill.Open()) {
      mem.append(got);
      continue;
    }
    Spill::Result r = spill.Write(got);
    if (r == Spill::Result::kNoSpace) return refuse(BodyRefusal::kNoDiskSpace);
    if (r == Spill::Result::kFailed) return BodyResult::kFailed;
  }
  c.SetBody(std::move(mem), false);
  if (spill.Open()) c.SetSpilledBody(spill.Keep());
  return BodyResult::kOk;
}

void WriteError(HttpConnection& conn, int status, std::string_view text) {
  std::string out;
  AppendStatusLine(out, status);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += text;
  conn.WriteRaw(out);
}

// "http://host/x?y" (absolute form) is served as "/x?y".
std::string OriginForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && EqualsNoCase(target.substr(0, scheme.size()), scheme)) {
      auto slash = target.find_first_of("/?", scheme.size());
      if (slash == std::string_view::npos) return "/";
      std::string out(target.substr(slash));
      if (out.front() == '?') out.insert(out.begin(), '/');
      return out;
    }
  }
  return std::string(target);
}

// The answer, if any, to a head that could not be read; the connection ends after it.
void AnswerBrokenHead(HttpConnection& conn, const boost::beast::error_code& ec, bool started) {
  if (ec == asio::error::timed_out) {
    // Silence between requests ends a kept-alive connection quietly; a head that
    // started but never finished is told why.
    if (started) WriteError(conn, 408, "408 Request Timeout");
  } else if (ec == http::error::header_limit) {
    WriteError(conn, 431, "431 Request Header Fields Too Large");
    conn.LingeringClose();
  } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
             ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    WriteError(conn, 400, "400 Bad Request");
    conn.LingeringClose();
  }
}

void ServeRequests(const Shared& shared, HttpConnection& conn, Connections::Handle slot) {
  DeadlineStream::SetReceiveTimeout(conn.Socket(), shared.options.HeaderTimeout);
  boost::beast::flat_buffer buf;
  std::vector<char> block(kReadBlock);
  Connections& conns = *shared.connections;
  auto started = [&] { return conns.Busy(slot); };
  for (bool first = true;; first = false) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    // Between two requests of a kept-alive connection, unless the next one is here.
    if (!first && buf.size() == 0) conns.Idle(slot);
    DeadlineStream stream(conn.Socket(),
                          std::chrono::steady_clock::now() + shared.options.HeaderTimeout, started);
    http::read_header(stream, buf, parser, ec);
    // Closed to make room for a newcomer: nothing is owed to this peer.
    if (!conns.Busy(slot)) return;
    if (ec) {
      AnswerBrokenHead(conn, ec, parser.got_some() || buf.size() > 0);
      return;
    }
    auto& req = parser.get();
    // A transfer coding other than a final "chunked" leaves the body's length unknown;
    // guessing it would let a request hide behind another one.
    if (req.find(http::field::transfer_encoding) != req.end() && !parser.chunked()) {
      WriteError(conn, 400, "400 Bad Request");
      conn.LingeringClose();
      return;
    }
    std::string target = OriginForm(std::string_view(req.target().data(), req.target().size()));
    std::string_view rawPath = std::string_view(target).substr(0, target.find('?'));
    if (rawPath.empty() || rawPath.front() != '/' || !ValidPercentEncoding(rawPath)) {
      WriteError(conn, 400, "400 Bad Request");
      conn.LingeringClose();
      return;
    }
    Context c(&conn, std::string(req.method_string()), std::move(target));
    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(16);
    for (const auto& field : req)
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    c.SetHeaders(std::move(headers));
    c.SetMultipartMemory(shared.router->MultipartMemory());
    c.SetTempDir(shared.options.TempDir);

    bool keepAlive = parser.keep_alive();
    BodyPlan plan;
    if (!parser.is_done() && shared.options.PlanBody) plan = shared.options.PlanBody(c);
    BodyResult body = ReadBody(conn, buf, parser, c, shared, plan, block);
    if (body == BodyResult::kFailed) return;
    // What is left of a refused body is never read: the connection cannot go on.
    if (body == BodyResult::kRefused) keepAlive = false;
    if (conns.Draining()) keepAlive = false;
    conn.BeginRequest(req.method() == http::verb::head, req.version(), keepAlive);
    try {
      shared.router->Serve(c);
    } catch (const std::exception& e) {
      global::Log->Error(fmt::format("http: panic serving {}: {}", conn.RemoteAddress(), e.what()));
      return;
    } catch (...) {
      global::Log->Error(
          fmt::format("http: panic serving {}: unknown failure", conn.RemoteAddress()));
      return;
    }
    if (c.Hijacked() || conn.Taken()) return;
    // The process is stopping: clients go elsewhere for their next request, through
    // the load balancer that has seen /readyz fail.
    if (conns.Draining() || ShuttingDown()) conn.EndAfterAnswer();
    bool again = conn.FinishRequest(c);
    if (!again) {
      if (body == BodyResult::kRefused) conn.LingeringClose();
      return;
    }
  }
}

// The answer to a connection beyond the bound, sent without reading the request.
const std::string& BusyAnswer() {
  static const std::string answer = [] {
    const std::string body = R"({"code":503,"msg":"服务繁忙","data":null})";
    return "HTTP/1.1 503 Service Unavailable\r\n"
           "Content-Type: application/json; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  return answer;
}

// Never blocks: a peer that does not read gets what fits in the socket's buffer. What it
// already sent is dropped first, so closing does not reset the connection under the
// answer.
void RefuseBusy(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const std::string& answer = BusyAnswer();
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  boost::system::error_code ec;
  socket.close(ec);
}

void ServeConnection(const std::shared_ptr<const Shared>& shared, tcp::socket socket,
                     Connections::Handle slot) {
  HttpConnection conn(std::move(socket));
  // Leaves the table before the socket closes, so its descriptor is never shut down
  // once it may belong to another connection.
  struct Leave {
    Connections& conns;
    Connections::Handle slot;
    ~Leave() { conns.Leave(slot); }
  } leave{*shared->connections, slot};
  // A thread of its own: nothing may escape it, or the whole process ends.
  try {
    ServeRequests(*shared, conn, slot);
  } catch (const std::exception& e) {
    global::Log->Error(
        fmt::format("http: connection {} ended: {}", conn.RemoteAddress(), e.what()));
  }
}

}  // namespace

// --- server ---

std::int64_t OpenConnections() {
  return openConnections.load(std::memory_order_relaxed);
}

struct Server::Impl {
  explicit Impl(std::int64_t maxConnections) : connections(maxConnections) {}

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Connections connections;
  std::shared_ptr<const Shared> shared;
  std::atomic<bool> stopped{false};
  // Orders Stop's wake-up of the blocked accept before Run's close of the acceptor.
  std::mutex stopMu;
  int listenFd = -1;
  std::chrono::steady_clock::time_point busyLogged;
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(options.MaxConnections)) {
  if (options.TempDir.empty()) {
    const char* env = std::getenv("TMPDIR");
    options.TempDir = (env != nullptr && *env != '\0') ? env : "/tmp";
  }
  impl_->shared = std::make_shared<const Shared>(Shared{&router, options, &impl_->connections});
}

Server::~Server() = default;

utils::Err Server::Listen(std::int64_t port) {
  if (port < 0 || port > 65535)
    return utils::Invalid("listen tcp: address " + std::to_string(port) + ": invalid port");
  auto& acc = impl_->acceptor;
  auto fail = [&](const char* op, const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return utils::Error{"listen tcp :" + std::to_string(port) + ": " + op + ": " + msg};
  };
  boost::system::error_code ec;
  // Both address families on one socket where the system allows it, as ":port" means.
  tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(port));
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acc.open(ep.protocol(), ec);
    if (ec) return fail("socket", ec);
  }
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  std::lock_guard lock(impl_->stopMu);
  impl_->listenFd = acc.native_handle();
  return {};
}

int Server::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Run() {
  auto backoff = std::chrono::milliseconds(0);
  while (!impl_->stopped.load()) {
    tcp::socket socket(impl_->ioc);
    boost::system::error_code ec;
    impl_->acceptor.accept(socket, ec);
    if (impl_->stopped.load()) {
      // New connections are refused from now on, not left waiting in the backlog.
      std::lock_guard lock(impl_->stopMu);
      boost::system::error_code ignored;
      impl_->acceptor.close(ignored);
      impl_->listenFd = -1;
      return;
    }
    if (ec) {
      if (ec == asio::error::connection_aborted) continue;
      if (ec == asio::error::bad_descriptor) return;
      // Out of descriptors or memory: wait a little and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      global::Log->Warn(
          fmt::format("http: accept error: {}; retrying in {}ms", ec.message(), backoff.count()));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto slot = impl_->connections.Admit(socket.native_handle());
    if (!slot) {
      RefuseBusy(socket);
      // Once a minute at most: a flood must not flood the log too.
      auto now = std::chrono::steady_clock::now();
      if (now - impl_->busyLogged >= std::chrono::minutes(1)) {
        impl_->busyLogged = now;
        global::Log->Warn(fmt::format("http: 连接数已达上限 {}，新连接被拒绝",
                                      impl_->shared->options.MaxConnections));
      }
      continue;
    }
    try {
      std::thread(ServeConnection, impl_->shared, std::move(socket), *slot).detach();
    } catch (const std::system_error& e) {
      impl_->connections.Leave(*slot);
      global::Log->Error(fmt::format("http: cannot start a connection thread: {}", e.what()));
    }
  }
}

void Server::Stop() {
  std::lock_guard lock(impl_->stopMu);
  impl_->stopped.store(true);
  // Wakes the blocked accept without touching the acceptor object it is using.
  if (impl_->listenFd >= 0) ::shutdown(impl_->listenFd, SHUT_RDWR);
}

void Server::Drain() {
  impl_->connections.Drain();
}

bool Server::WaitGone(std::chrono::steady_clock::time_point deadline) {
  return impl_->connections.WaitGone(deadline);
}

void Server::CutAll() {
  impl_->connections.CutAll();
}

utils::Error Serve(const Router& router, const ServerOptions& options) {
  Server server(router, options);
  if (utils::Err err = server.Listen(options.Port)) return std::move(*err);
  server.Run();
  return utils::Error{"http: server stopped"};
}

}  // namespace web
