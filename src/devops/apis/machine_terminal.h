#pragma once

#include <chrono>
#include <memory>

#include "base/ctx/perm.h"
#include "base/model/login_account.h"
#include "base/web/context.h"
#include "devops/application/machine_app.h"

namespace apis {

/// GET /machines/:machineId/terminal: upgrades to a WebSocket first, then checks the
/// token (the query parameter "token" serves where a browser cannot set a header) and
/// the query's cols (80) and rows (40), and bridges the socket to a login shell on the
/// host until the bridge ends. After the upgrade a failure is sent as one text message
/// ("没有权限", "query param not int", "machineId错误", "获取客户端错误", "连接失败") and
/// the connection is dropped without a close frame. Holds the calling thread for the
/// terminal's whole life; runs outside the request pipeline.
void WsSSH(const application::IMachine& machineApp, web::Context& g);

/// The permission check of a WebSocket route after its upgrade, on a fresh request
/// context: the token's account, null when refused (a refusal of the account's role goes
/// to the operation log). A target of the path the account was not granted is pointed
/// at no row, as in the request pipeline.
std::shared_ptr<const model::LoginAccount> UpgradedAccount(web::Context& g, perm::Perm need);

/// The keep-alive ping period of terminals and live runs: DEVOPS_TERMINAL_PING_MS
/// (milliseconds) as read once at start, else 30 seconds.
std::chrono::milliseconds TerminalPingInterval();

}  // namespace apis
