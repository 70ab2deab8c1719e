/*
 * Turns SFTP requests into wire bytes and the server's replies into values or errors. Builder
 * appends big-endian fields behind a reserved length that Done fills in; Reader takes the same
 * kinds of field off the front of a view. The decoders of a Reply check for a transport failure
 * and the packet type first, then parse a body that no longer holds the type byte and request id.
 */
#include "devops/infrastructure/machine/sftp_codec.h"

#include "base/utils/sprintf.h"

namespace machine {

namespace {

constexpr uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPerm = 0x4, kAttrTime = 0x8,
                   kAttrExt = 0x80000000;

const char* StatusName(uint32_t code) {
  static const char* const names[] = {"SSH_FX_OK",
                                      "SSH_FX_EOF",
                                      "SSH_FX_NO_SUCH_FILE",
                                      "SSH_FX_PERMISSION_DENIED",
                                      "SSH_FX_FAILURE",
                                      "SSH_FX_BAD_MESSAGE",
                                      "SSH_FX_NO_CONNECTION",
                                      "SSH_FX_CONNECTION_LOST",
                                      "SSH_FX_OP_UNSUPPORTED"};
  // The code is the index, so 9 and above have no name and give null.
  return code < std::size(names) ? names[code] : nullptr;
}

}  // namespace

std::string SftpStatusText(uint32_t code, std::string_view message) {
  if (code == kFxNoSuchFile) return "file does not exist";
  const char* name = StatusName(code);
  std::string status = name ? name : "SSH_FX_UNKNOWN(" + std::to_string(code) + ")";
  return "sftp: " + utils::Quote(message) + " (" + status + ")";
}

namespace sftp {

Builder::Builder(uint8_t type) {
  buf_.assign(4, '\0');
  U8(type);
}

Builder& Builder::U8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

Builder& Builder::U32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<char>((v >> s) & 0xff));
  return *this;
}

Builder& Builder::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  return U32(static_cast<uint32_t>(v));
}

Builder& Builder::Str(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  buf_.append(s);
  return *this;
}

Builder& Builder::Permissions(uint32_t mode) {
  // An attribute block with the permission field alone; the flag tells the server that no other
  // field follows.
  return U32(kAttrPerm).U32(mode);
}

std::string Builder::Done() {
  // The length does not count its own 4 bytes: INIT with its version is 9 bytes here and gets 5.
  // The buffer is moved out, so a builder is finished after one call.
  auto n = static_cast<uint32_t>(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return std::move(buf_);
}

bool Reader::U32(uint32_t& v) {
  if (s_.size() < 4) return false;
  v = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended where char is signed.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s_[i]);
  s_.remove_prefix(4);
  return true;
}

bool Reader::U64(uint64_t& v) {
  uint32_t hi, lo;
  if (!U32(hi) || !U32(lo)) return false;
  v = (uint64_t{hi} << 32) | lo;
  return true;
}

// `v` is a view, valid as long as the bytes under the reader. After a false result the length may
// be consumed already, so callers stop reading there.
bool Reader::Str(std::string_view& v) {
  uint32_t n;
  if (!U32(n) || s_.size() < n) return false;
  v = s_.substr(0, n);
  s_.remove_prefix(n);
  return true;
}

bool Reader::Attrs(FileAttrs& a) {
  // Fields come in this fixed order and just where their flag is set; the others keep what `a`
  // held.
  if (!U32(a.Flags)) return false;
  if ((a.Flags & kAttrSize) && !U64(a.Size)) return false;
  if ((a.Flags & kAttrUidGid) && (!U32(a.Uid) || !U32(a.Gid))) return false;
  if ((a.Flags & kAttrPerm) && !U32(a.Permissions)) return false;
  if ((a.Flags & kAttrTime) && (!U32(a.Atime) || !U32(a.Mtime))) return false;
  // The pairs are not kept but have to be passed over, as in a NAME reply the next entry starts
  // behind them.
  if (a.Flags & kAttrExt) {
    uint32_t n;
    if (!U32(n)) return false;
    // Each pair takes at least 8 bytes, so a huge count runs out of packet at once.
    for (uint32_t i = 0; i < n; ++i) {
      std::string_view k, v;
      if (!Str(k) || !Str(v)) return false;
    }
  }
  return true;
}

namespace {

utils::Error BadReply() {
  return utils::Error{"sftp: malformed reply from the server"};
}

utils::Error UnexpectedType(uint8_t type) {
  return utils::Error{"sftp: unexpected reply type " + std::to_string(type)};
}

utils::Err StatusErr(const Reply& r) {
  Reader rd(r.Body);
  uint32_t code;
  std::string_view msg;
  if (!rd.U32(code)) return BadReply();
  if (!rd.Str(msg)) msg = {};
  if (code == kFxOk) return {};
  if (code == kFxNoSuchFile) return utils::NotFound(SftpStatusText(code, msg));
  return utils::Error{SftpStatusText(code, msg)};
}

// The failure a reply stands for when it is not of type `want`; none when it is.
utils::Err Unexpected(const Reply& r, uint8_t want) {
  if (r.Transport) return r.Transport;
  if (r.Type == want) return {};
  if (r.Type == kStatusPkt) {
    // An OK status yields no error from StatusErr, yet the caller has no value to read, so it
    // becomes a failure of its own.
    if (auto e = StatusErr(r)) return e;
    return utils::Error{"sftp: unexpected success status"};
  }
  return UnexpectedType(r.Type);
}

}  // namespace

// Whatever is no readable status counts as kFxFailure, so a caller's test for end of file or a
// missing path cannot match a data packet or a lost connection.
uint32_t StatusCode(const Reply& r) {
  Reader rd(r.Body);
  uint32_t code = kFxFailure;
  if (r.Transport || r.Type != kStatusPkt || !rd.U32(code)) return kFxFailure;
  return code;
}

utils::Err DecodeStatus(const Reply& r) {
  if (r.Transport) return r.Transport;
  if (r.Type != kStatusPkt) return UnexpectedType(r.Type);
  return StatusErr(r);
}

utils::Result<std::string> DecodeHandle(const Reply& r) {
  if (auto e = Unexpected(r, kHandle)) return *e;
  Reader rd(r.Body);
  std::string_view h;
  if (!rd.Str(h)) return BadReply();
  return std::string(h);
}

utils::Result<FileAttrs> DecodeAttrs(const Reply& r) {
  if (auto e = Unexpected(r, kAttrs)) return *e;
  Reader rd(r.Body);
  FileAttrs a;
  if (!rd.Attrs(a)) return BadReply();
  return a;
}

// The view points into `r.Body`, so the reply must outlive it; ReadTo keeps the reply in a local
// for that.
utils::Result<std::string_view> DecodeData(const Reply& r) {
  if (auto e = Unexpected(r, kData)) return *e;
  Reader rd(r.Body);
  std::string_view data;
  if (!rd.Str(data)) return BadReply();
  return data;
}

utils::Err DecodeNames(const Reply& r, std::vector<DirEntry>& out) {
  if (auto e = Unexpected(r, kName)) return e;
  Reader rd(r.Body);
  uint32_t n;
  if (!rd.U32(n)) return BadReply();
  // Collected apart so a malformed entry leaves `out` as it was. Nothing is reserved from `n`, as
  // a huge count just ends in a failed read.
  std::vector<DirEntry> got;
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view name, longName;
    DirEntry e;
    if (!rd.Str(name) || !rd.Str(longName) || !rd.Attrs(e.Attrs)) return BadReply();
    if (name == "." || name == "..") continue;
    e.Name = name;
    e.LongName = longName;
    got.push_back(std::move(e));
  }
  out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  return {};
}

utils::Result<std::string> DecodeRealPath(const Reply& r) {
  if (auto e = Unexpected(r, kName)) return *e;
  Reader rd(r.Body);
  uint32_t n;
  std::string_view name;
  if (!rd.U32(n) || n < 1 || !rd.Str(name)) return BadReply();
  return std::string(name);
}

std::vector<std::string> DecodeExtensions(std::string_view versionBody) {
  Reader rd(versionBody);
  uint32_t version;
  std::vector<std::string> out;
  // The version number comes first; name and data pairs follow until the bytes run out.
  if (!rd.U32(version)) return out;
  std::string_view name, data;
  while (rd.Str(name) && rd.Str(data)) out.emplace_back(name);
  return out;
}

}  // namespace sftp
}  // namespace machine
