/*
 * Turns handler results into HTTP answers and query text into typed values. JSON envelopes go out
 * under the status already set on the context, while downloads always use 200. Bad input is raised
 * as a BizError instead of being returned, and ErrorRes turns the caught value into the answer.
 * Streamed downloads send their headers first and then pass the body on piece by piece.
 */
#include "base/ginx/ginx.h"

#include <charconv>

#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/model/result.h"
#include "base/utils/parse.h"

namespace ginx {
namespace {

// Keeps the context's current status, which is how the 400 set by BindFailed reaches the client
// through ErrorRes.
void WriteJson(web::Context& g, std::string body) {
  g.Write(g.StatusCode(), std::string(kJsonContentType), std::move(body));
}

// Parses an optional sign followed by decimal digits, as strconv.Atoi does.
utils::Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] {
    return utils::Error{"strconv.Atoi: parsing " + utils::Quote(s) + ": invalid syntax"};
  };
  if (digits.empty()) return syntax();
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  const auto mag = utils::ParseInt<std::uint64_t>(digits);
  // The negative range reaches one further than the positive: "-9223372036854775808" is accepted,
  // the same digits without the sign are out of range.
  const std::uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (!mag || *mag > limit) {
    return utils::Error{"strconv.Atoi: parsing " + utils::Quote(s) + ": value out of range"};
  }
  // Negating while still unsigned avoids signed overflow: for the magnitude 9223372036854775808, 0
  // - *mag wraps to the same bits, which convert to the smallest int64.
  return neg ? static_cast<std::int64_t>(0 - *mag) : static_cast<std::int64_t>(*mag);
}

// What a parameter value may carry unencoded: ALPHA, DIGIT and !#$&+-.^_`|~.
bool IsAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The single quote and the percent sign are absent because they have a meaning of their own in
  // the filename* form: one delimits the charset, the other starts an escape.
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

utils::Err SuccessRes(web::Context& g, const utils::Any& data) {
  auto body = model::Success(data).Marshal();
  if (!body) return body.Failure();
  WriteJson(g, std::move(body.Value()));
  return {};
}

void SuccessRes(web::Context& g, std::vector<std::string> dataPieces) {
  // The envelope's text on either side of its datum, as the generic writer puts it.
  static const std::pair<std::string, std::string> around = [] {
    // The "@" only marks the place of the datum. Cutting the envelope there gives the text before
    // and after it, computed once and reused by later calls.
    const std::string whole = model::Success(utils::json::RawJson{"@"}).ToJson();
    const auto at = whole.rfind('@');
    return std::pair{whole.substr(0, at), whole.substr(at + 1)};
  }();
  dataPieces.insert(dataPieces.begin(), around.first);
  dataPieces.push_back(around.second);
  g.WritePieces(g.StatusCode(), std::string(kJsonContentType), std::move(dataPieces));
}

void ErrorRes(web::Context& g, const utils::Any& err) {
  // The body is built and the failure logged before the check for a streamed answer, so an
  // unexpected error in the middle of a download still reaches the log.
  std::string body;
  if (const auto* be = err.Get<biz::BizError>()) {
    body = model::Error(be->Code(), be->Error()).ToJson();
  } else {
    switch (err.kind()) {
      case utils::Any::Kind::Error:
      case utils::Any::Kind::Text:
        global::Log->Error(std::string(err.Text()));
        break;
      default:
        global::Log->Error(err.String());
        break;
    }
    body = model::ServerError().ToJson();
  }
  // Bytes already on the wire cannot be taken back.
  if (g.Streamed() || g.Hijacked()) return;
  WriteJson(g, std::move(body));
}

void BindFailed(web::Context& g, std::string text) {
  // Must come before the throw, as nothing after it runs and ErrorRes does not choose a status
  // itself.
  g.Status(400);
  throw biz::NewBizErr(std::move(text));
}

std::int64_t QueryInt(web::Context& g, std::string_view qm, std::int64_t defaultInt) {
  const auto v = g.Query(qm);
  if (!v || v->empty()) return defaultInt;
  auto n = ParseInt(*v);
  // Raises when parsing failed, so Value() is read only when there is a number.
  biz::ErrIsNil(n.ErrOrNone(), "query param not int");
  return n.Value();
}

std::uint64_t QueryId(web::Context& g, std::string_view qm) {
  const std::int64_t v = QueryInt(g, qm, 0);
  // Negative values are caught before the cast, which would turn -1 into 18446744073709551615.
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

model::PageParam GetPageParam(web::Context& g) {
  model::PageParam p;
  p.PageNum = QueryInt(g, "pageNum", 1);
  p.PageSize = QueryInt(g, "pageSize", 10);
  return p;
}

std::string AttachmentHeader(std::string_view filename) {
  // Old clients read the quoted ASCII form, current ones the UTF-8 form after it.
  std::string ascii, encoded;
  // Builds both forms in one pass over the bytes. The two UTF-8 bytes C3 A9 of "é" add one '_' to
  // the ASCII form and "%C3%A9" to the encoded one; a double quote becomes \" in the first and
  // "%22" in the second.
  for (char c : filename) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;  // never a line break in a header
    if (u >= 0x80) {
      // One '_' per character: continuation bytes add nothing.
      if ((u & 0xC0) != 0x80) ascii += '_';
    } else {
      if (c == '"' || c == '\\') ascii += '\\';
      ascii += c;
    }
    if (IsAttrChar(u)) {
      encoded += c;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[u >> 4];
      encoded += kHex[u & 0xF];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

void Download(web::Context& g, std::string data, std::string_view filename) {
  g.SetHeader("Content-Disposition", AttachmentHeader(filename));
  g.Write(200, "application/octet-stream", std::move(data));
}

bool StartDownloadStream(web::Context& g, std::string_view filename, std::int64_t size,
                         std::string_view contentType) {
  // Both headers have to be set before StartStream, which sends them.
  g.SetHeader("Content-Type", std::string(contentType));
  g.SetHeader("Content-Disposition", AttachmentHeader(filename));
  return g.StartStream(200, size);
}

utils::Err DownloadStream(
    web::Context& g, std::string_view filename, std::int64_t size,
    const std::function<utils::Err(const std::function<bool(std::string_view)>&)>& produce) {
  // When the peer is already gone, produce is never called, so its work is not started.
  if (!StartDownloadStream(g, filename, size)) return utils::Error{"connection closed"};
  // The sink refers to g and is a temporary of this call, so produce must not keep a reference to
  // it after returning.
  return produce([&g](std::string_view bytes) { return g.StreamWrite(bytes); });
}

}  // namespace ginx
