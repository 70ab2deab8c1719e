#include "devops/apis/machine_terminal.h"

#include <boost/asio/io_context.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/biz/biz_error.h"
#include "base/ctx/log_handler.h"
#include "base/ctx/req_ctx.h"
#include "base/ctx/token.h"
#include "base/ginx/client_ip.h"
#include "base/ginx/ginx.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/utils/parse.h"
#include "base/web/websocket.h"
#include "devops/apis/machine.h"
#include "devops/application/audit_app.h"
#include "devops/application/terminal_session_app.h"
#include "devops/domain/entity/terminal_session.h"
#include "devops/infrastructure/machine/open_terminals.h"
#include "devops/infrastructure/machine/ws_shell_session.h"

namespace apis {

namespace {

constexpr std::chrono::milliseconds kDefaultPing{30000};

std::chrono::milliseconds ReadPingInterval() {
  const char* text = std::getenv("DEVOPS_TERMINAL_PING_MS");
  if (text == nullptr || *text == '\0') return kDefaultPing;
  const long long ms = utils::ParseInt<long long>(text).value_or(0);
  if (ms <= 0) {
    global::Log->Warn("DEVOPS_TERMINAL_PING_MS is no positive number of milliseconds; using " +
                      std::to_string(kDefaultPing.count()));
    return kDefaultPing;
  }
  return std::chrono::milliseconds(ms);
}

// Read when the service starts, before the first terminal.
const std::chrono::milliseconds kPingInterval = ReadPingInterval();

// The session's row, written before the shell is asked for; none when the host is
// unknown (the client lookup then refuses it) or nothing is kept.
std::optional<entity::TerminalSession> BeginRow(application::TerminalSessions* sessions,
                                                const application::IMachine& machineApp,
                                                std::uint64_t machineId,
                                                const model::LoginAccount& account, web::Context& g,
                                                std::optional<entity::Machine>& host) {
  if (sessions == nullptr) return std::nullopt;
  host = machineApp.GetById(machineId, {"Id", "Name", "Ip", "Username"});
  if (!host) return std::nullopt;
  return sessions->Begin(*host, {account.Id, account.Username, ginx::ClientIp(g)});
}

// The audit entry of the terminal's opening, naming its session row when there is one.
void AuditOpening(const web::Context& g, const model::LoginAccount* account,
                  const std::optional<entity::TerminalSession>& row, std::int64_t code,
                  std::string message, std::chrono::steady_clock::time_point started) {
  application::AuditWriter* writer = application::AuditService();
  if (writer == nullptr) return;
  entity::Audit entry = application::NewAuditEntry(g, account, "打开终端");
  entry.Code = code;
  entry.Message = std::move(message);
  entry.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  if (row) {
    entry.RefKind = std::string(entity::audit_ref::kTerminalSession);
    entry.RefId = static_cast<std::int64_t>(row->Id);
  }
  writer->Submit(std::move(entry));
}

}  // namespace

std::shared_ptr<const model::LoginAccount> UpgradedAccount(web::Context& g, perm::Perm need) {
  ctx::ReqCtx rc = ctx::NewReqCtxWithGin(g);
  rc.Need = need;
  if (utils::Any err = ctx::PermissionHandler(rc); err.HasValue()) {
    if (rc.LogInfo) {
      rc.Err = std::move(err);
      ctx::LogHandler(rc);
    }
    return nullptr;
  }
  return rc.LoginAccount ? rc.LoginAccount : std::make_shared<const model::LoginAccount>();
}

std::chrono::milliseconds TerminalPingInterval() {
  return kPingInterval;
}

namespace {

// A terminal that came up: its bridge, and its session row when one is kept.
struct Opened {
  std::optional<entity::TerminalSession> row;
  std::optional<entity::Machine> host;
  std::shared_ptr<machine::LogicSshWsSession> bridge;
  std::int64_t cols = 0, rows = 0;
  std::shared_ptr<const model::LoginAccount> account;
};

// Checks the account, writes the session row and opens the shell; every outcome is
// audited. False when the browser was refused (told why, the row ended as an error).
bool OpenTerminal(const application::IMachine& machineApp, web::Context& g, web::WebSocket& ws,
                  application::TerminalSessions* sessions,
                  std::chrono::steady_clock::time_point started, Opened& t) {
  // A terminal that never came up still leaves its row, ended as an error.
  auto failed = [&] {
    if (t.row) sessions->End(*t.row, entity::end_reason::kError, std::nullopt, nullptr);
  };
  try {
    t.account = UpgradedAccount(g, perm::TerminalOpen);
    if (!t.account) throw biz::NewBizErr("没有权限");
    t.cols = ginx::QueryInt(g, "cols", 80);
    t.rows = ginx::QueryInt(g, "rows", 40);
    const std::uint64_t machineId = GetMachineId(g);
    t.row = BeginRow(sessions, machineApp, machineId, *t.account, g, t.host);
    std::shared_ptr<machine::Cli> cli = machineApp.GetCli(machineId);
    machine::BridgeOptions options;
    options.PingInterval = kPingInterval;
    auto made = machine::NewLogicSshWsSession(t.cols, t.rows, *cli, ws, options);
    if (!made) {
      // The browser learns only that it failed; the operator needs the host's reason.
      global::Log->Error("连接失败 [machineId: " + std::to_string(machineId) +
                         "]: " + made.Failure().Text);
      throw biz::NewBizErr("连接失败");
    }
    t.bridge = std::move(*made);
  } catch (const biz::BizError& e) {
    failed();
    AuditOpening(g, t.account.get(), t.row, e.Code(), e.Error(), started);
    web::RefuseWebSocket(ws, e.Error());
    return false;
  } catch (const std::exception& e) {
    global::Log->Error(std::string("terminal failed: ") + e.what());
    failed();
    AuditOpening(g, t.account.get(), t.row, 500, "server error", started);
    web::RefuseWebSocket(ws, e.what());
    return false;
  }
  AuditOpening(g, t.account.get(), t.row, 200, "success", started);
  return true;
}

// The recording of a terminal with a session row; none without one.
std::shared_ptr<machine::Recorder> StartRecording(application::TerminalSessions* sessions,
                                                  Opened& t) {
  if (!t.row) return nullptr;
  machine::CastHeader header;
  header.Width = t.cols;
  header.Height = t.rows;
  header.Timestamp = t.row->StartTime ? t.row->StartTime->UnixMicros / 1000000 : 0;
  header.Term = "xterm";
  header.Title = t.host->Username + "@" + t.host->Ip;
  std::shared_ptr<machine::Recorder> recorder = sessions->StartRecording(*t.row, header);
  t.bridge->Record(recorder);
  return recorder;
}

// Runs the terminal on this thread until it is over, then drops the connection.
machine::LogicSshWsSession::Ending RunBridge(
    boost::asio::io_context& ioc, web::WebSocket& ws,
    const std::shared_ptr<machine::LogicSshWsSession>& bridge) {
  machine::QuitChan quitChan;
  bridge->Start(quitChan);
  bridge->Wait(quitChan);
  // Listed while it runs, so a stopping service can end it with a word to the browser.
  std::unique_ptr<machine::OpenTerminals::Handle> listed =
      machine::Terminals().Add(bridge, ioc.get_executor());
  while (!quitChan.TryTake()) {
    if (ioc.run_one() == 0) break;
  }
  machine::LogicSshWsSession::Ending ending = bridge->HowItEnded();
  bridge->Close();
  // The terminal is over (the browser left, or the shell failed): drop the connection
  // now rather than at the browser's next message, so a lost host is seen at once.
  web::DropWebSocket(ws);
  listed.reset();
  ioc.run();
  return ending;
}

}  // namespace

void WsSSH(const application::IMachine& machineApp, web::Context& g) {
  // The terminal's own I/O context: this thread runs it, so every operation on the
  // stream runs here, one at a time.
  const auto started = std::chrono::steady_clock::now();
  boost::asio::io_context ioc(1);
  web::WebSocketUpgrade up = web::AcceptWebSocket(g, ioc);
  if (!up.Stream) return;  // answered already, or the connection is gone
  web::WebSocket& ws = *up.Stream;

  application::TerminalSessions* sessions = application::TerminalSessionService();
  Opened t;
  if (!OpenTerminal(machineApp, g, ws, sessions, started, t)) return;
  std::shared_ptr<machine::Recorder> recorder = StartRecording(sessions, t);
  const machine::LogicSshWsSession::Ending ending = RunBridge(ioc, ws, t.bridge);
  if (t.row) sessions->End(*t.row, ending.Reason, ending.ExitStatus, recorder.get());
}

}  // namespace apis
