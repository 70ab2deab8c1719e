#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/web/form_body.h"

namespace web {

class Connection;  // the server's per-connection state (Beast lives behind it)

/// Why the server did not read (all of) a request's body.
enum class BodyRefusal {
  kNone,
  kTooLarge,        // a non-multipart body over its limit
  kUploadTooLarge,  // a multipart body over the upload cap
  kNoDiskSpace,     // spilling the body would have left too little free disk space
};

/// The router's request context: the request as read, its path parameters, and the
/// response being built; the multipart side of the body is a FormBody. Used by one
/// thread only.
class Context {
 public:
  Context(Connection* conn, std::string method, std::string target);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- request ---
  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  /// The URL path, percent-decoded, without the query string.
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return rawQuery_; }
  /// First value of a header (case-insensitive name); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  /// First value of a query parameter; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  /// All values of query parameters, in order.
  const std::vector<std::pair<std::string, std::string>>& QueryAll() const { return query_; }
  /// The pattern of the route that matched ("/api/machines/:machineId/top"); empty
  /// before routing or when none did.
  const std::string& RoutePattern() const { return routePattern_; }
  void SetRoutePattern(std::string pattern) { routePattern_ = std::move(pattern); }
  /// A path parameter (":name" or "*name" of the route); empty when absent.
  std::string Param(std::string_view name) const;
  /// Replaces the value of a path parameter the route has; nothing when it has none.
  void ReplaceParam(std::string_view name, std::string value);
  /// The path parameters, in the route's order.
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }
  /// The body of a non-multipart request.
  const std::string& Body() const { return body_; }
  /// True when the body was larger than the server's limit and was not read.
  bool BodyTooLarge() const { return refusal_ == BodyRefusal::kTooLarge; }
  /// Why the body was not (fully) read; kNone when it was, or when there was none.
  BodyRefusal Refusal() const { return refusal_; }
  /// The multipart form, parsed on first use; nullptr when the request holds none
  /// or it cannot be parsed (then FormError() says why).
  const MultipartForm* Form();
  const utils::Err& FormError() const { return form_.Error(); }

  // --- response ---
  void Status(int status) { status_ = status; }
  int StatusCode() const { return status_; }
  /// Sets a response header, replacing one of the same name (case-insensitive).
  void SetHeader(std::string name, std::string value);
  /// Adds a response header beside any of the same name.
  void AddHeader(std::string name, std::string value);
  std::optional<std::string> ResponseHeader(std::string_view name) const;
  /// Buffers a whole answer; the server sends it after the handler returns.
  void Write(int status, std::string contentType, std::string body);
  /// Sends a whole answer whose body is the concatenation of pieces, at once and
  /// without joining them, so a large body is held once. Without a connection the
  /// pieces are joined into the buffered body. False once the peer is gone.
  bool WritePieces(int status, std::string contentType, std::vector<std::string> pieces);
  /// Sends status and headers at once, then the body in pieces as they come. With a
  /// negative length the body is sent chunked. False once the peer is gone.
  bool StartStream(int status, std::int64_t contentLength);
  bool StreamWrite(std::string_view bytes);
  /// Ends a streamed answer as cut short (see Connection::AbortStream).
  void AbortStream();
  /// Streams count bytes of the open file fd from offset (sendfile where it can).
  bool StreamFile(int fd, std::int64_t offset, std::int64_t count);
  /// True once an answer was written or streamed.
  bool Written() const { return written_; }

  /// The connection, for the WebSocket upgrade; see websocket.h.
  Connection* Conn() const { return conn_; }
  /// "ip:port" of the peer; empty without a connection.
  std::string RemoteAddress() const;
  /// Set by the WebSocket upgrade: the server writes nothing more on this connection.
  void MarkHijacked() {
    hijacked_ = true;
    written_ = true;
  }
  bool Hijacked() const { return hijacked_; }
  /// What a check of the request's head left for its handler (the layer that made the
  /// check gives it its type); empty when none ran.
  std::any& HeadState() { return headState_; }

  // --- filled by the server and router ---
  void SetHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    headers_ = std::move(headers);
  }
  void SetBody(std::string body, bool tooLarge) {
    body_ = std::move(body);
    refusal_ = tooLarge ? BodyRefusal::kTooLarge : BodyRefusal::kNone;
  }
  void RefuseBody(BodyRefusal why) {
    body_.clear();
    refusal_ = why;
  }
  void SetSpilledBody(std::string tempPath) { form_.SetSpilled(std::move(tempPath)); }
  /// Parts of a multipart form larger than this go to temporary files.
  void SetMultipartMemory(std::int64_t bytes) { form_.SetMemoryLimit(bytes); }
  /// The directory of those files; empty: TMPDIR.
  void SetTempDir(std::string dir) { form_.SetTempDir(std::move(dir)); }
  const std::string& SpilledBody() const { return form_.Spilled(); }
  void SetParams(std::vector<std::pair<std::string, std::string>> params) {
    params_ = std::move(params);
  }
  const std::vector<std::pair<std::string, std::string>>& RequestHeaders() const {
    return headers_;
  }
  const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const {
    return respHeaders_;
  }
  const std::string& ResponseBody() const { return respBody_; }
  bool Streamed() const { return streamed_; }

 private:
  Connection* conn_;
  std::string method_, target_, path_, rawQuery_, routePattern_;
  std::vector<std::pair<std::string, std::string>> headers_, query_, params_;
  std::string body_;
  BodyRefusal refusal_ = BodyRefusal::kNone;
  FormBody form_;

  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> respHeaders_;
  std::string respBody_;
  bool written_ = false;
  bool streamed_ = false;
  bool hijacked_ = false;
  std::any headState_;
};

using Handler = std::function<void(Context&)>;
/// A router layer: returns false to end the request there.
using Layer = std::function<bool(Context&)>;

}  // namespace web
