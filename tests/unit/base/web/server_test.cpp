/*
 * Talks to the HTTP server over real loopback connections and checks what comes back: static
 * files, ranges, uploads, body limits, streaming, websocket upgrades and shutdown. The ServerTest
 * cases share one Env, whose server starts on the first call of E() and runs in a detached thread,
 * while each test opens its own connection. Env's handlers report what they saw as text, so the
 * client side can check the server's view of a body or form. Tests that shut a server down use
 * Stoppable and Client instead, and call Stop, join the runner, then Drain, before WaitGone or
 * CutAll.
 */
#include "base/web/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/web/http_date.h"
#include "base/web/websocket.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// 1 MiB, or 1048576 bytes, the length the echo test expects at the limit. The upload tests send 9
// MiB multipart forms and expect them to be parsed, so this figure does not bound those.
constexpr std::int64_t kMaxBody = 1 << 20;

// Cycles through the alphabet, so lost or shifted bytes show up in a comparison: 28 bytes are "a"
// to "z" followed by "ab".
std::string Repeat(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// An empty path counts as absent, which is how the upload handler reports a part held in memory.
bool Exists(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

// One server for the whole suite, on a free port, with its own TMPDIR. It is never
// destroyed: connection threads may still be finishing when the suite ends.
struct Env {
  // The temporary directory and the web root both lie inside secretDir, so one step up from the
  // root leads to a file that really exists.
  std::string tmpdir, root, secretDir;
  Router router;
  std::unique_ptr<Server> server;
  int port = 0;
  // Why the last upgrade of "/ws" failed.
  std::mutex wsMu;
  // Written by the "/ws" handler on a server thread and read by the test thread, hence the mutex.
  utils::Err wsError;

  Env() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/server-test-XXXXXX";
    secretDir = mkdtemp(tmpl);
    tmpdir = secretDir + "/tmp";
    root = secretDir + "/www";
    std::filesystem::create_directories(tmpdir);
    std::filesystem::create_directories(root);
    // Changes the whole process, so it is done before the server starts any thread. The clean-up
    // tests rely on spilled bodies landing in this directory.
    setenv("TMPDIR", tmpdir.c_str(), 1);
    std::ofstream(root + "/small.txt") << "0123456789";
    std::ofstream(root + "/big.bin", std::ios::binary) << Repeat(200 * 1024);
    // With a real file outside the root, a 404 for "../secret" shows a refusal and not merely a
    // missing file.
    std::ofstream(secretDir + "/secret") << "secret";

    router.SetDebug(false);
    router.Static("/static", root);
    Group g = router.Root();
    // Reports the body as the handler sees it. The flag prints as 0 or 1.
    g.POST("/echo", [](Context& c) {
      c.Write(200, "text/plain",
              "len=" + std::to_string(c.Body().size()) +
                  " tooLarge=" + std::to_string(c.BodyTooLarge()));
    });
    // Describes the parsed form in one line. "spilled" tells whether the whole body went to a
    // file, "ondisk" whether the part has a file, "inbody" whether that file is the spilled body
    // itself, and "intact" whether the content equals Repeat of its size.
    g.POST("/upload", [](Context& c) {
      const MultipartForm* form = c.Form();
      if (form == nullptr) {
        c.Write(400, "text/plain", c.FormError()->Text);
        return;
      }
      std::string out = "spilled=" + std::to_string(Exists(c.SpilledBody()));
      for (const auto& [k, v] : form->Values) out += " " + k + "=" + v;
      for (const auto& f : form->Files) {
        std::string content = f.Data;
        // Content is either in Data or in a file. In the file it starts at Offset, since the part
        // may lie in the middle of the spilled body with other parts around it.
        if (!f.TempPath.empty()) {
          std::ifstream in(f.TempPath, std::ios::binary);
          in.seekg(f.Offset);
          content.resize(static_cast<std::size_t>(f.Size));
          in.read(content.data(), f.Size);
        }
        out += " " + f.FieldName + ":" + f.Filename + ":" + std::to_string(f.Size) +
               ":ondisk=" + std::to_string(Exists(f.TempPath)) +
               ":inbody=" + std::to_string(!f.TempPath.empty() && f.TempPath == c.SpilledBody()) +
               ":intact=" + std::to_string(content == Repeat(f.Size));
      }
      c.Write(200, "text/plain", out);
    });
    g.GET("/throw", [](Context&) { throw std::runtime_error("boom"); });
    g.GET("/stream", [](Context& c) {
      c.SetHeader("Content-Type", "text/plain");
      // The length -1 declares no size, and the answer goes out chunked. The second piece is
      // written only if the start and the first piece succeeded.
      if (c.StartStream(200, -1) && c.StreamWrite("ab")) c.StreamWrite("cd");
    });
    g.GET("/ws", [this](Context& c) {
      // Declared before the upgrade result so that it is destroyed after it: the stream must not
      // outlive its io_context.
      asio::io_context ioc;
      auto up = AcceptWebSocket(c, ioc);
      // The client gets its 400 without any writing here; the handler just keeps the reason for
      // the test to read.
      if (!up.Stream) {
        std::lock_guard lock(wsMu);
        wsError = up.Error;
        return;
      }
      beast::flat_buffer buf;
      beast::error_code ec;
      // Echoes a single message as text and then closes, which the client sees as a normal close
      // on its next read.
      up.Stream->read(buf, ec);
      if (ec) return;
      up.Stream->text(true);
      up.Stream->write(buf.data(), ec);
      up.Stream->close(beast::websocket::close_code::normal, ec);
    });

    ServerOptions options;
    options.MaxBodyBytes = kMaxBody;
    // "X-Plan: refuse" or "X-Plan: <limit>" steers the body hook.
    options.PlanBody = [](Context& c) {
      // Without the header the plan keeps its defaults. "X-Plan: 10" sets a limit of 10 bytes for
      // this request alone.
      BodyPlan plan;
      std::string p = c.Header("X-Plan").value_or("");
      if (p == "refuse") plan.Refuse = true;
      if (!p.empty() && p != "refuse") plan.Limit = std::stoll(p);
      return plan;
    };
    server = std::make_unique<Server>(router, options);
    // Port 0 asks the system for a free port, so the real number is known only after Listen
    // succeeds.
    if (utils::Err err = server->Listen(0)) throw std::runtime_error(err->Text);
    port = server->Port();
    // Nobody joins this thread. The raw pointer stays valid because the Env is never deleted.
    std::thread([s = server.get()] { s->Run(); }).detach();
  }
};

// The first caller builds the Env, and the language makes that initialisation happen once even
// with several threads. Only the pointer is static, so no destructor runs at exit.
Env& E() {
  static Env* env = new Env();
  return *env;
}

class ServerTest : public ::testing::Test {
 protected:
  // Gives each test a fresh connection; the first test to get here also starts the server.
  void SetUp() override {
    tcp::resolver r(ioc);
    asio::connect(sock, r.resolve("127.0.0.1", std::to_string(E().port)));
  }

  http::response<http::string_body> Send(http::request<http::string_body> req) {
    req.version(11);
    req.set(http::field::host, "localhost");
    // Fills in the length header from the body. It must run after the body is set and before
    // writing.
    if (req.method() != http::verb::get && req.method() != http::verb::head) req.prepare_payload();
    http::write(sock, req);
    // The reader cannot tell from the answer alone that it belongs to a HEAD request, so it is
    // told.
    return Receive(req.method() == http::verb::head);
  }

  http::response<http::string_body> Receive(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(64 << 20);
    // A HEAD answer announces a Content-Length but sends no body. Without this the read would wait
    // for bytes that never come.
    p.skip(head);
    // May read past the end of this message. The surplus stays in the member buffer for the next
    // read, so one connection has to keep using the same buffer.
    http::read(sock, buf, p);
    return p.release();
  }

  http::response<http::string_body> Get(const std::string& target,
                                        std::vector<std::pair<http::field, std::string>> hs = {},
                                        http::verb verb = http::verb::get) {
    http::request<http::string_body> req{verb, target, 11};
    for (auto& [k, v] : hs) req.set(k, v);
    return Send(std::move(req));
  }

  // Everything the server sends until it closes.
  std::string ReadToEnd() {
    // Starts with what an earlier read left over; otherwise those bytes would be missed.
    std::string out(static_cast<const char*>(buf.data().data()), buf.size());
    char block[4096];
    beast::error_code ec;
    for (;;) {
      std::size_t n = sock.read_some(asio::buffer(block), ec);
      // End of stream and a reset both end the loop. It blocks for as long as the server keeps the
      // connection open, so call it only when a close is expected.
      if (ec) break;
      out.append(block, n);
    }
    return out;
  }

  // Comes before the socket, which is built from it and has to be destroyed first.
  asio::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
};

TEST_F(ServerTest, KeepAliveServesTwoRequestsOnOneConnection) {
  auto a = Get("/static/small.txt");
  // The query plays no part in finding the file.
  auto b = Get("/static/small.txt?again=1");
  EXPECT_EQ(a.result_int(), 200);
  EXPECT_EQ(b.result_int(), 200);
  EXPECT_EQ(b.body(), "0123456789");
  EXPECT_TRUE(b.keep_alive());
  EXPECT_EQ(b[http::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(ServerTest, ConnectionCloseHonoured) {
  auto a = Get("/static/small.txt", {{http::field::connection, "close"}});
  EXPECT_EQ(a.result_int(), 200);
  EXPECT_FALSE(a.keep_alive());
  // Proves two things: nothing follows the answer, and the server really closes, as the read would
  // otherwise not return.
  EXPECT_EQ(ReadToEnd(), "");
}

TEST_F(ServerTest, GarbageAndBadTargetsGet400) {
  // In turn: no valid request line, a broken percent escape, and a target without a leading slash.
  // They are written raw, and each uses its own socket because the server closes after such an
  // error.
  for (std::string raw : {"GARBAGE\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET nothing HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    tcp::socket s(ioc);
    tcp::resolver r(ioc);
    asio::connect(s, r.resolve("127.0.0.1", std::to_string(E().port)));
    asio::write(s, asio::buffer(raw));
    std::string out;
    char block[4096];
    beast::error_code ec;
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(block), ec);
      if (ec) break;
      out.append(block, n);
    }
    // The first 24 characters are exactly the status line without its line end.
    EXPECT_EQ(out.substr(0, 24), "HTTP/1.1 400 Bad Request") << raw;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << raw;
  }
}

TEST_F(ServerTest, HeadCarriesHeadersOnly) {
  for (std::string name : {"small.txt", "big.bin"}) {
    auto r = Get("/static/" + name, {}, http::verb::head);
    EXPECT_EQ(r.result_int(), 200) << name;
    // The announced length is that of the whole file, although no body follows.
    EXPECT_EQ(r[http::field::content_length],
              std::to_string(std::filesystem::file_size(E().root + "/" + name)))
        << name;
    EXPECT_EQ(r.body(), "") << name;
  }
  // The next answer on the connection starts where the last headers ended.
  EXPECT_EQ(Get("/static/small.txt").body(), "0123456789");
}

TEST_F(ServerTest, StaticFilesStreamedWholeAndRefusedOutsideRoot) {
  auto big = Get("/static/big.bin");
  EXPECT_EQ(big.result_int(), 200);
  EXPECT_EQ(big.body(), Repeat(200 * 1024));
  EXPECT_EQ(big[http::field::content_type], "application/octet-stream");
  // Dots and slashes are tried plain and percent-encoded, because a check made before decoding
  // would let the encoded forms through. A refused path and a missing file get the same answer.
  for (std::string target : {"/static/../secret", "/static/%2e%2e/secret", "/static/..%2fsecret",
                             "/static/x%2f..%2f..%2fsecret", "/static/missing"}) {
    auto r = Get(target);
    EXPECT_EQ(r.result_int(), 404) << target;
    EXPECT_EQ(r.body(), "404 page not found") << target;
  }
}

TEST_F(ServerTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  // The file has 10 bytes, positions 0 to 9. "-3" means the last three, 7 to 9; "5-100" is cut at
  // 9; "10-" starts past the end and gives 416, as do a reversed range and an unknown unit.
  // Several ranges at once are answered with the whole file and 200.
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"}, {"bytes=8-", 206, "89", "bytes 8-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},  {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},  {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=5-2", 416, "", "bytes */10"},      {"items=1-2", 416, "", "bytes */10"},
  };
  for (const auto& tc : cases) {
    auto r = Get("/static/small.txt", {{http::field::range, tc.range}});
    EXPECT_EQ(r.result_int(), tc.status) << tc.range;
    if (tc.status != 416) {
      EXPECT_EQ(r.body(), tc.body) << tc.range;
    }
    EXPECT_EQ(r[http::field::content_range], tc.contentRange) << tc.range;
  }
  auto r = Get("/static/big.bin", {{http::field::range, "bytes=1000-"}});
  EXPECT_EQ(r.result_int(), 206);
  // 204800 bytes minus the first 1000 leaves 203800. Position 1000 holds "m", since 1000 % 26 is
  // 12, so a wrong start is noticed.
  EXPECT_EQ(r.body(), Repeat(200 * 1024).substr(1000));
}

TEST_F(ServerTest, IfModifiedSince) {
  auto first = Get("/static/small.txt");
  std::string lastModified(first[http::field::last_modified]);
  ASSERT_TRUE(ParseHttpDate(lastModified).has_value()) << lastModified;
  // Sends the server's own date back. HTTP dates have whole seconds, so a fraction in the file's
  // time must not make it count as newer.
  auto same = Get("/static/small.txt", {{http::field::if_modified_since, lastModified}});
  EXPECT_EQ(same.result_int(), 304);
  EXPECT_EQ(same.body(), "");
  auto old =
      Get("/static/small.txt", {{http::field::if_modified_since, "Mon, 01 Jan 1990 00:00:00 GMT"}});
  EXPECT_EQ(old.result_int(), 200);
  EXPECT_EQ(old.body(), "0123456789");
}

// Builds a form with one text field and one file, separated by the boundary XyZ that the tests
// also name in Content-Type. The two must agree or no part is found.
std::string MultipartBody(std::size_t fileSize) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/srv\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         Repeat(fileSize) + "\r\n--XyZ--\r\n";
}

// Polls for up to about two seconds (200 waits of 10 ms), because the server may delete its files
// only after the client has the answer. The directory is shared by the suite, so a file left by an
// earlier test fails this too.
bool TmpDirEmptySoon() {
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::is_empty(E().tmpdir)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ServerTest, LargeMultipartSpillsToDiskAndCleansUp) {
  // 9 MiB, or 9437184 bytes, enough to make the server write the body to disk.
  const std::size_t size = 9 << 20;
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.set(http::field::content_type, "multipart/form-data; boundary=XyZ");
  req.body() = MultipartBody(size);
  auto r = Send(std::move(req));
  EXPECT_EQ(r.result_int(), 200);
  // "inbody=1" means the file part points into the spilled body instead of being copied to a
  // second file.
  EXPECT_EQ(r.body(), "spilled=1 path=/srv file:big.bin:" + std::to_string(size) +
                          ":ondisk=1:inbody=1:intact=1");
  EXPECT_TRUE(TmpDirEmptySoon()) << "temporary files left in " << E().tmpdir;

  // A small form stays in memory and works on the same connection.
  http::request<http::string_body> small{http::verb::post, "/upload", 11};
  small.set(http::field::content_type, "multipart/form-data; boundary=XyZ");
  small.body() = MultipartBody(10);
  EXPECT_EQ(Send(std::move(small)).body(),
            "spilled=0 path=/srv file:big.bin:10:ondisk=0:inbody=0:intact=1");
}

TEST_F(ServerTest, BrokenMultipartReportsAndCleansUp) {
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.set(http::field::content_type, "multipart/form-data; boundary=XyZ");
  std::string body = MultipartBody(9 << 20);
  // The closing boundary with its line ends takes 11 bytes, so only its first "\r" is left and the
  // parser reaches the end while still inside the file part.
  body.resize(body.size() - 10);  // no final boundary
  req.body() = body;
  auto r = Send(std::move(req));
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_EQ(r.body(), "multipart: unexpected end of body, final boundary missing");
  EXPECT_TRUE(TmpDirEmptySoon());
}

TEST_F(ServerTest, BodiesWithinLimitAreRead) {
  http::request<http::string_body> req{http::verb::post, "/echo", 11};
  // Exactly at the limit, which still counts as allowed.
  req.body() = std::string(kMaxBody, 'x');
  EXPECT_EQ(Send(std::move(req)).body(), "len=1048576 tooLarge=0");
}

TEST_F(ServerTest, DeclaredTooLargeBodyIsNotRead) {
  // Announces one byte too many and sends no body at all. The server has to answer from the head
  // alone; waiting for the body would hang the test.
  std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxBody + 1) +
      "\r\n\r\n";
  asio::write(sock, asio::buffer(head));
  auto r = Receive();
  EXPECT_EQ(r.body(), "len=0 tooLarge=1");
  // The connection cannot be reused, because body bytes still to come would be taken for the next
  // request.
  EXPECT_FALSE(r.keep_alive());
}

TEST_F(ServerTest, ChunkedBodyOverLimitIsMarkedTooLarge) {
  http::request<http::string_body> req{http::verb::post, "/echo", 11};
  req.set(http::field::host, "x");
  req.chunked(true);
  // A chunked body declares no length, so the excess is found only while reading. The handler then
  // sees an empty body and the flag, not the part read so far.
  req.body() = std::string(kMaxBody + 10, 'y');
  http::write(sock, req);
  auto r = Receive();
  EXPECT_EQ(r.body(), "len=0 tooLarge=1");
  EXPECT_FALSE(r.keep_alive());
}

// The hook sees the head before any of the body is read.
TEST_F(ServerTest, BodyHookRefusesOrLimitsBeforeReading) {
  struct Case {
    std::string plan, declared, sent;
    std::string body;
    bool keepAlive;
  };
  // A refusal is not reported as too large, and it closes the connection even when the whole
  // 3-byte body was sent. With a limit of 10, a declared 11 is too large while 10 is read and
  // keeps the connection open.
  const Case cases[] = {
      {"refuse", "1000000", "abc", "len=0 tooLarge=0", false},
      {"refuse", "3", "abc", "len=0 tooLarge=0", false},
      {"10", "11", "abc", "len=0 tooLarge=1", false},
      {"10", "10", "0123456789", "len=10 tooLarge=0", true},
      {"", "3", "abc", "len=3 tooLarge=0", true},
  };
  for (const auto& tc : cases) {
    tcp::socket s(ioc);
    tcp::resolver r(ioc);
    asio::connect(s, r.resolve("127.0.0.1", std::to_string(E().port)));
    // The declared length may exceed what is sent, as with 1000000 against "abc". An answer then
    // proves that the server did not wait for the rest.
    std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\nX-Plan: " + tc.plan +
                      "\r\nContent-Length: " + tc.declared + "\r\n\r\n" + tc.sent;
    asio::write(s, asio::buffer(req));
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    EXPECT_EQ(res.body(), tc.body) << tc.plan << " " << tc.declared;
    EXPECT_EQ(res.keep_alive(), tc.keepAlive) << tc.plan << " " << tc.declared;
  }
}

TEST_F(ServerTest, StreamedAnswerIsChunked) {
  auto r = Get("/stream");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "abcd");
  EXPECT_TRUE(r.chunked());
  // Works only if the stream was properly ended with its last chunk, leaving the connection ready
  // for another request.
  EXPECT_EQ(Get("/static/small.txt").body(), "0123456789");
}

TEST_F(ServerTest, HandlerFailureEndsConnectionAndIsReported) {
  // Must start before the request, since the entry is written from a server thread.
  testing::internal::CaptureStderr();
  http::request<http::string_body> req{http::verb::get, "/throw", 11};
  req.set(http::field::host, "x");
  http::write(sock, req);
  // Returns when the server closes, so the entry has to be logged before the close for the check
  // below to find it.
  std::string got = ReadToEnd();
  std::string err = testing::internal::GetCapturedStderr();
  // No status line and no partial answer are sent when a handler throws.
  EXPECT_EQ(got, "");
  // A log entry of the general logger, not a bare line.
  EXPECT_NE(err.find(" [ERROR] ["), std::string::npos) << err;
  EXPECT_NE(err.find("] : http: panic serving 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(": boom\n"), std::string::npos) << err;
}

TEST_F(ServerTest, WebSocketUpgradeHandsTheSocketOver) {
  // Takes the socket out of the fixture, so the fixture's Get and Send cannot be used in the rest
  // of this test.
  beast::websocket::stream<tcp::socket> ws(std::move(sock));
  ws.handshake("localhost", "/ws");
  ws.write(asio::buffer(std::string("hello")));
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "hello");
  beast::error_code ec;
  // The handler closes after its echo, so this second read must end with the close and not with
  // data.
  ws.read(b, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
}

TEST_F(ServerTest, BadWebSocketHandshakeGets400) {
  // Lacks both the version and the key.
  auto r = Get("/ws", {{http::field::connection, "Upgrade"}, {http::field::upgrade, "websocket"}});
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_EQ(r.body(), "Bad Request");
  // The refusal tells the client which version is accepted. The connection remains usable, as the
  // next request shows.
  EXPECT_EQ(r[http::field::sec_websocket_version], "13");
  EXPECT_EQ(Get("/static/small.txt").body(), "0123456789");
}

TEST_F(ServerTest, BadWebSocketHandshakesSayWhy) {
  using F = http::field;
  const std::string notWs = "websocket: the client is not using the websocket protocol: ";
  // Each case passes the checks of the one before and fails at the next: Connection, Upgrade,
  // version, then key. "keep-alive, Upgrade" also shows that Connection is read as a list of
  // tokens.
  const struct {
    std::vector<std::pair<http::field, std::string>> headers;
    std::string why;
  } cases[] = {
      {{}, notWs + "'upgrade' token not found in 'Connection' header"},
      {{{F::connection, "Upgrade"}}, notWs + "'websocket' token not found in 'Upgrade' header"},
      {{{F::connection, "keep-alive, Upgrade"}, {F::upgrade, "websocket"}},
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {{{F::connection, "Upgrade"},
        {F::upgrade, "websocket"},
        {F::sec_websocket_version, "13"},
        {F::sec_websocket_key, "short=="}},
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
       "encoded value of 16-byte length"},
  };
  for (const auto& c : cases) {
    {
      // Clears the last reason so it cannot satisfy this case. The block ends before the request
      // because the handler takes the same mutex; holding it across Get would block both sides.
      std::lock_guard lock(E().wsMu);
      E().wsError.reset();
    }
    auto r = Get("/ws", c.headers);
    EXPECT_EQ(r.result_int(), 400) << c.why;
    // The client gets only the general text, while the detailed reason stays on the server side.
    EXPECT_EQ(r.body(), "Bad Request");
    std::lock_guard lock(E().wsMu);
    ASSERT_TRUE(E().wsError) << c.why;
    EXPECT_EQ(E().wsError->Text, c.why);
    EXPECT_EQ(E().wsError->Kind, utils::ErrorKind::Invalid) << c.why;
  }
}

// The version header is missing too, yet the error names the connection, so that is checked before
// the version. The kind is Failed, not Invalid, because the client's request is not to blame.
TEST(WebSocketUpgrade, NeedsAConnectionToTakeOver) {
  Context c(nullptr, "GET", "/ws");
  c.SetHeaders({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  asio::io_context ioc;
  auto up = AcceptWebSocket(c, ioc);
  EXPECT_FALSE(up.Stream);
  ASSERT_TRUE(up.Error);
  EXPECT_EQ(up.Error->Text, "websocket: the request has no connection to take over");
  EXPECT_EQ(up.Error->Kind, utils::ErrorKind::Failed);
  EXPECT_EQ(c.StatusCode(), 400);
  EXPECT_EQ(c.ResponseBody(), "Bad Request");
}

TEST(ServerListen, ReportsAPortInUseAndInvalidPorts) {
  Router router;
  // Stays listening for the whole test, which keeps its port taken when b tries it.
  Server a(router, {});
  ASSERT_FALSE(a.Listen(0));
  int port = a.Port();
  ASSERT_GT(port, 0);
  Server b(router, {});
  // The port is 64 bits wide so that out-of-range values arrive unchanged; cut to 16 bits, 70000
  // would turn into 4464 and look valid. The same server b is used for all cases, so a failed
  // Listen must leave it able to try again.
  const struct {
    std::int64_t port;
    std::string text;
    utils::ErrorKind kind;
  } cases[] = {
      {port, "listen tcp :" + std::to_string(port) + ": bind: address already in use",
       utils::ErrorKind::Failed},
      {70000, "listen tcp: address 70000: invalid port", utils::ErrorKind::Invalid},
      {-1, "listen tcp: address -1: invalid port", utils::ErrorKind::Invalid},
  };
  for (const auto& c : cases) {
    const utils::Err err = b.Listen(c.port);
    ASSERT_TRUE(err) << c.port;
    EXPECT_EQ(err->Text, c.text);
    EXPECT_EQ(err->Kind, c.kind) << c.port;
  }
}

TEST(ServerListen, StopEndsRun) {
  Router router;
  Server s(router, {});
  ASSERT_FALSE(s.Listen(0));
  std::thread t([&] { s.Run(); });
  // May happen before the new thread has entered Run. Run must end in that case too, or the join
  // would hang.
  s.Stop();
  t.join();
}

// A server of its own that a test may stop: never destroyed, as connection threads may
// still be finishing. "/slow" answers after `slow`; "/fast" at once.
struct Stoppable {
  explicit Stoppable(std::chrono::milliseconds slow) {
    router.SetDebug(false);
    router.Add("GET", "/fast", [](Context& c) { c.Write(200, "text/plain", "fast"); });
    // Copies the delay, because the handler outlives the constructor's parameter.
    router.Add("GET", "/slow", [slow](Context& c) {
      std::this_thread::sleep_for(slow);
      c.Write(200, "text/plain", "slow");
    });
    server = new Server(router, {});
    if (server->Listen(0)) throw std::runtime_error("listen");
    port = server->Port();
    // Kept joinable, unlike the Env's thread, so a test can wait until Run has returned before
    // draining.
    runner = std::thread([s = server] { s->Run(); });
  }
  Router router;
  Server* server = nullptr;
  int port = 0;
  std::thread runner;
};

// Stopped servers stay reachable to the end of the run, so the leak checker does not
// count them.
Stoppable* Kept(Stoppable* s) {
  static std::vector<Stoppable*> kept;
  kept.push_back(s);
  return s;
}

// A blocking client for any port, where ServerTest is tied to the shared server. The constructor
// throws when the connection is refused, which the drain test uses.
struct Client {
  explicit Client(int port) {
    tcp::resolver r(ioc);
    asio::connect(sock, r.resolve("127.0.0.1", std::to_string(port)));
  }
  void Send(const std::string& target) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "localhost");
    http::write(sock, req);
  }
  // The answer; nullopt when the connection ended first.
  std::optional<http::response<http::string_body>> Receive() {
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(sock, buf, res, ec);
    if (ec) return std::nullopt;
    return res;
  }
  asio::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
};

TEST(ServerDrain, InFlightAnswerClosesIdleConnectionsEndAndNewOnesAreRefused) {
  auto* s = Kept(new Stoppable(std::chrono::milliseconds(400)));
  Client idle(s->port);
  idle.Send("/fast");
  // Once this answer has been read, the connection is open with no request under way, which makes
  // it the idle one.
  ASSERT_TRUE(idle.Receive().has_value());
  Client busy(s->port);
  busy.Send("/slow");
  // Gives the server time to enter the 400 ms handler, so that the request is in progress when the
  // stop comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Stop ends the accept loop, the join waits for Run to return, and Drain then deals with the
  // connections that are left.
  s->server->Stop();
  s->runner.join();
  s->server->Drain();
  EXPECT_FALSE(idle.Receive().has_value());
  auto answer = busy.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "slow");
  // The client did not ask for a close; draining turns the running answer into the last one on its
  // connection.
  EXPECT_FALSE(answer->keep_alive());
  // The argument is a point in time, not a duration. True means that no connection was left before
  // it passed.
  EXPECT_TRUE(s->server->WaitGone(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_THROW(Client late(s->port), boost::system::system_error);
}

TEST(ServerDrain, WaitGoneTimesOutAndCutAllEndsWhatIsLeft) {
  // Far longer than the 100 ms pause and the 200 ms wait together, so the handler is still
  // sleeping when WaitGone gives up.
  auto* s = Kept(new Stoppable(std::chrono::milliseconds(1500)));
  Client busy(s->port);
  busy.Send("/slow");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s->server->Stop();
  s->runner.join();
  s->server->Drain();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->server->WaitGone(began + std::chrono::milliseconds(200)));
  // Checks that the false came from waiting out the full time and not from an early return.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
  s->server->CutAll();
  // The connection is cut while its handler still sleeps, so the client gets no answer at all.
  EXPECT_FALSE(busy.Receive().has_value());
}

}  // namespace
}  // namespace web
