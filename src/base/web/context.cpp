/*
 * Splits a request's target into path and query, looks up its headers and parameters, and carries
 * the answer out by one of two ways. Write leaves status and body in members for the server to
 * send later, while StartStream passes the status to the connection at once and StreamWrite or
 * StreamFile send the body after it. streamed_ links these calls: until StartStream has set it,
 * the later ones do nothing or return false. Response headers therefore have to be set before
 * streaming starts.
 */
#include "base/web/context.h"

#include "base/web/connection.h"
#include "base/web/url.h"

namespace web {

Context::Context(Connection* conn, std::string method, std::string target)
    : conn_(conn), method_(std::move(method)), target_(std::move(target)) {
  // Views the member, because the parameter was already moved from in the initializer list.
  std::string_view t = target_;
  auto q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
  // A fragment never reaches a server, but a hand-written target may carry one.
  auto hash = rawQuery_.find('#');
  if (hash != std::string::npos) rawQuery_.resize(hash);
  // Decoded only after the split, so an escaped "?" (%3F) stays in the path: "/a%3Fb?x=1#top"
  // gives the path "/a?b" and the raw query "x=1".
  path_ = PercentDecode(rawPath, false);
  query_ = ParseQuery(rawQuery_);
}

Context::~Context() = default;

std::optional<std::string> Context::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (EqualsNoCase(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Context::Query(std::string_view name) const {
  for (const auto& [k, v] : query_)
    if (k == name) return v;
  return std::nullopt;
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

void Context::ReplaceParam(std::string_view name, std::string value) {
  for (auto& [k, v] : params_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
}

// A missing Content-Type is passed as empty and ends in FormError(). FormBody keeps its first
// answer, so a body set after this call is not parsed.
const MultipartForm* Context::Form() {
  return form_.Parse(Header("Content-Type").value_or(""), body_);
}

void Context::SetHeader(std::string name, std::string value) {
  // Only the first match is replaced; further ones added by AddHeader stay.
  for (auto& [k, v] : respHeaders_) {
    if (EqualsNoCase(k, name)) {
      v = std::move(value);
      return;
    }
  }
  respHeaders_.emplace_back(std::move(name), std::move(value));
}

void Context::AddHeader(std::string name, std::string value) {
  respHeaders_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Context::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : respHeaders_)
    if (EqualsNoCase(k, name)) return v;
  return std::nullopt;
}

void Context::Write(int status, std::string contentType, std::string body) {
  status_ = status;
  // An empty contentType keeps a Content-Type set earlier.
  if (!contentType.empty()) SetHeader("Content-Type", std::move(contentType));
  respBody_ = std::move(body);
  written_ = true;
}

bool Context::WritePieces(int status, std::string contentType, std::vector<std::string> pieces) {
  if (!contentType.empty()) SetHeader("Content-Type", std::move(contentType));
  // The sum is announced as the content length, so it must be known before the first piece goes
  // out.
  std::size_t size = 0;
  for (const std::string& p : pieces) size += p.size();
  if (conn_ == nullptr) {
    status_ = status;
    respBody_.clear();
    respBody_.reserve(size);
    for (const std::string& p : pieces) respBody_ += p;
    written_ = true;
    return true;
  }
  if (!StartStream(status, static_cast<std::int64_t>(size))) return false;
  for (std::string& p : pieces) {
    if (p.empty()) continue;
    if (!StreamWrite(p)) return false;
    // What has gone out is not held any longer.
    std::string().swap(p);
  }
  return true;
}

bool Context::StartStream(int status, std::int64_t contentLength) {
  if (conn_ == nullptr || streamed_ || hijacked_) return false;
  // The flags are set before the connection is called, so a failed start still counts as written
  // and cannot be tried again.
  status_ = status;
  written_ = true;
  streamed_ = true;
  return conn_->StartStream(*this, status, contentLength);
}

bool Context::StreamWrite(std::string_view bytes) {
  if (conn_ == nullptr || !streamed_) return false;
  return conn_->StreamWrite(bytes);
}

void Context::AbortStream() {
  if (conn_ != nullptr && streamed_) conn_->AbortStream();
}

bool Context::StreamFile(int fd, std::int64_t offset, std::int64_t count) {
  if (conn_ == nullptr || !streamed_) return false;
  return conn_->StreamFile(fd, offset, count);
}

std::string Context::RemoteAddress() const {
  return conn_ == nullptr ? std::string() : conn_->RemoteAddress();
}

}  // namespace web
