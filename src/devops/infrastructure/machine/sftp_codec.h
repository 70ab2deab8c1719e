#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utils/error.h"

namespace machine {

/// File attributes as an SFTP version 3 server reports them; absent ones stay 0.
struct FileAttrs {
  uint32_t Flags = 0;
  uint64_t Size = 0;
  uint32_t Uid = 0, Gid = 0;
  uint32_t Permissions = 0;  // type bits included
  uint32_t Atime = 0, Mtime = 0;

  bool IsDir() const { return (Permissions & 0170000) == 0040000; }
  bool IsRegular() const { return (Permissions & 0170000) == 0100000; }
  bool IsSymlink() const { return (Permissions & 0170000) == 0120000; }
};

/// One directory entry: its last path element, the server's `ls -l` line, attributes.
struct DirEntry {
  std::string Name;
  std::string LongName;
  FileAttrs Attrs;
};

/// Status codes of the protocol.
enum SftpStatus : uint32_t {
  kFxOk = 0,
  kFxEof = 1,
  kFxNoSuchFile = 2,
  kFxPermissionDenied = 3,
  kFxFailure = 4,
  kFxBadMessage = 5,
  kFxNoConnection = 6,
  kFxConnectionLost = 7,
  kFxOpUnsupported = 8,
};

/// The operator-facing text of a failure status: "file does not exist" for a missing
/// path, otherwise `sftp: "<server message>" (SSH_FX_...)`. A decoded status failure
/// carries this text, with Kind NotFound for a missing path.
std::string SftpStatusText(uint32_t code, std::string_view message);

namespace sftp {

/// Packet types of protocol version 3.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kExtended = 200,
  kStatusPkt = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
};

/// One packet as it goes out: length, type, then fields in network order.
class Builder {
 public:
  explicit Builder(uint8_t type);
  Builder& U8(uint8_t v);
  Builder& U32(uint32_t v);
  Builder& U64(uint64_t v);
  Builder& Str(std::string_view s);
  /// An ATTRS block that sets only the permission bits.
  Builder& Permissions(uint32_t mode);
  std::string Done();

 private:
  std::string buf_;
};

/// Reads fields from the front of a packet; false once the packet is too short.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool U32(uint32_t& v);
  bool U64(uint64_t& v);
  bool Str(std::string_view& v);
  bool Attrs(FileAttrs& a);

 private:
  std::string_view s_;
};

/// A server's answer to one request: its type and what follows the request id, or the
/// transport failure that stands in for it.
struct Reply {
  uint8_t Type = 0;
  std::string Body;
  utils::Err Transport;
};

/// The status code of a STATUS reply; kFxFailure for anything else.
uint32_t StatusCode(const Reply& r);
/// A reply that must be a success status.
utils::Err DecodeStatus(const Reply& r);
utils::Result<std::string> DecodeHandle(const Reply& r);
utils::Result<FileAttrs> DecodeAttrs(const Reply& r);
/// A DATA reply; the view points into `r`.
utils::Result<std::string_view> DecodeData(const Reply& r);
/// A NAME reply of READDIR: its entries, "." and ".." left out, appended to `out`.
utils::Err DecodeNames(const Reply& r, std::vector<DirEntry>& out);
/// A NAME reply of REALPATH: its first name.
utils::Result<std::string> DecodeRealPath(const Reply& r);

/// The extension names a VERSION reply (the body after the version) offers.
std::vector<std::string> DecodeExtensions(std::string_view versionBody);

/// The name of OpenSSH's rename that replaces an existing target atomically.
inline constexpr std::string_view kPosixRename = "posix-rename@openssh.com";

}  // namespace sftp
}  // namespace machine
