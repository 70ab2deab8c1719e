#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/biz/biz_error.h"
#include "base/model/page_param.h"
#include "base/utils/any.h"
#include "base/utils/json_bind.h"
#include "base/web/context.h"

namespace ginx {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

/// Writes {"code":200,"msg":"success","data":<data>}. Returns the writer's reason when
/// the data cannot be written as JSON (nothing is sent then).
[[nodiscard]] utils::Err SuccessRes(web::Context& g, const utils::Any& data);
/// The same envelope around a JSON datum given as consecutive pieces of its text (it
/// must be valid JSON), sent without joining or copying them.
void SuccessRes(web::Context& g, std::vector<std::string> dataPieces);

/// Writes the error envelope for a caught failure: a BizError as its code and message
/// (no log line); an error or a text as "server error", its text logged at error level
/// on the general logger; any other value is logged in its default text form and
/// answered "server error" too. An answer already streamed is left alone.
void ErrorRes(web::Context& g, const utils::Any& err);

/// Sets HTTP status 400 and raises BizError(400, text).
[[noreturn]] void BindFailed(web::Context& g, std::string text);

/// Decodes the JSON body into the form `data` (see utils::json::Bind). On failure the
/// status is set to 400 and a BizError (400) with the decoder's text is raised; a body
/// the server refused as too large gives "request body too large".
template <class T>
void BindJsonAndValid(web::Context& g, T& data) {
  if (g.BodyTooLarge()) BindFailed(g, "request body too large");
  if (utils::Err err = utils::json::Bind(g.Body(), data)) BindFailed(g, std::move(err->Text));
}

/// The query parameter qm as an integer (optional sign, digits), or defaultInt when it
/// is absent or empty; anything else raises BizError "query param not int" (logged
/// with the parse failure).
std::int64_t QueryInt(web::Context& g, std::string_view qm, std::int64_t defaultInt);

/// The query parameter qm as an id filter: 0 (no filter) when absent, empty or below 1;
/// raises as QueryInt for a text that is no integer.
std::uint64_t QueryId(web::Context& g, std::string_view qm);

/// "pageNum" (default 1) and "pageSize" (default 10), unbounded.
model::PageParam GetPageParam(web::Context& g);

/// The Content-Disposition of a download named filename: `attachment;
/// filename="<ASCII form>"; filename*=UTF-8''<percent-encoded name>`. Control
/// characters are left out of both; the ASCII form has one '_' per other character and
/// its quotes and backslashes escaped.
std::string AttachmentHeader(std::string_view filename);

/// Answers 200 with the bytes as an application/octet-stream attachment.
void Download(web::Context& g, std::string data, std::string_view filename);

/// Sends the status and headers of an attachment of `size` bytes (negative: unknown,
/// sent chunked) of the given content type; the body follows through g.StreamWrite.
/// False once the peer is gone.
bool StartDownloadStream(web::Context& g, std::string_view filename, std::int64_t size,
                         std::string_view contentType = "application/octet-stream");

/// Sends an attachment of `size` bytes (negative: unknown, sent chunked) as it is
/// produced: `produce` is called with a sink that returns false once the peer is gone,
/// and returns the failure that stopped it, if any. Headers are sent before the first
/// byte, so a later failure can only cut the transfer short.
utils::Err DownloadStream(
    web::Context& g, std::string_view filename, std::int64_t size,
    const std::function<utils::Err(const std::function<bool(std::string_view)>&)>& produce);

}  // namespace ginx
