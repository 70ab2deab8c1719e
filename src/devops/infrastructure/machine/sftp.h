#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utils/byte_stream.h"
#include "base/utils/error.h"
#include "devops/infrastructure/machine/sftp_codec.h"
#include "devops/infrastructure/machine/ssh_loop.h"

namespace machine {

/// OPEN flags.
enum SftpOpen : uint32_t {
  kSftpRead = 0x01,
  kSftpWrite = 0x02,
  kSftpAppend = 0x04,
  kSftpCreat = 0x08,
  kSftpTrunc = 0x10,
  kSftpExcl = 0x20,
};

/// Receives file content in order; an error stops the transfer and is returned.
using SftpSink = utils::ByteSink;
/// Fills up to `cap` bytes at `buf`; 0 ends the content.
using SftpSource = utils::ByteSource;

class SftpCli;

/// Whether Resolve follows a path's last element when it is a symbolic link.
enum class FinalLink { Follow, Keep };

/// An open remote file. Closed by Close or, without waiting, by the destructor.
class SftpFile {
 public:
  SftpFile(std::shared_ptr<SftpCli> cli, std::string handle);
  SftpFile(SftpFile&&) noexcept;
  SftpFile& operator=(SftpFile&&) noexcept;
  ~SftpFile();

  utils::Result<FileAttrs> Fstat();
  /// FSETSTAT of the permission bits (type bits are ignored).
  utils::Err Chmod(uint32_t mode);
  /// Streams the content from `offset` to the end of the file into `sink`. A failure of
  /// sink ends the read and is returned as it is (utils::Stop() when it has had enough).
  utils::Err ReadTo(const SftpSink& sink, uint64_t offset = 0);
  /// The whole content from `offset`.
  utils::Result<std::string> ReadAll(uint64_t offset = 0);
  /// Writes what `source` yields, from `offset` on.
  utils::Err WriteFrom(const SftpSource& source, uint64_t offset = 0);
  utils::Err Write(std::string_view data, uint64_t offset = 0);
  utils::Err Close();

 private:
  std::shared_ptr<SftpCli> cli_;
  std::string handle_;
  bool open_ = false;
};

struct SftpCore;

/// An SFTP version 3 client over one channel of a connection's I/O loop, shared by any
/// number of threads. Reads and writes move 32768-byte packets with several requests in
/// flight, so large files need bounded memory. Failures come back as values whose texts
/// are those of SftpStatusText (Kind NotFound for a missing path), or the transport's own
/// text. A path with a NUL byte is
/// refused here, never sent: the server would drop the whole channel.
class SftpCli : public std::enable_shared_from_this<SftpCli> {
 public:
  static constexpr size_t kPacket = 32768;
  static constexpr size_t kInFlight = 64;

  /// Speaks INIT/VERSION on an open "sftp" subsystem channel whose handler is `core`.
  static utils::Result<std::shared_ptr<SftpCli>> Start(std::shared_ptr<Conn> conn, ChannelId id,
                                                       std::shared_ptr<SftpCore> core);
  /// The handler a channel for a future client must be opened with.
  static std::shared_ptr<SftpCore> NewCore();
  static std::shared_ptr<ChannelHandler> AsHandler(std::shared_ptr<SftpCore> core);
  ~SftpCli();

  /// False once the channel or its connection is gone.
  bool Alive() const;

  utils::Result<SftpFile> Open(const std::string& path, uint32_t flags);
  /// Entries of a directory in the server's order, without "." and "..".
  utils::Result<std::vector<DirEntry>> ReadDir(const std::string& path);
  utils::Result<FileAttrs> Stat(const std::string& path);
  utils::Result<FileAttrs> Lstat(const std::string& path);
  utils::Err Remove(const std::string& path);
  utils::Err Rmdir(const std::string& path);
  utils::Err Mkdir(const std::string& path);
  /// SETSTAT of the permission bits.
  utils::Err Chmod(const std::string& path, uint32_t mode);
  /// Renames; with replace an existing target is replaced in one step where the server
  /// offers posix-rename@openssh.com, else removed first. Without replace the server's
  /// RENAME decides (OpenSSH refuses an existing target).
  utils::Err Rename(const std::string& from, const std::string& to, bool replace);
  /// Whether the server offered the extension in its VERSION reply.
  bool HasExtension(std::string_view name) const;
  utils::Result<std::string> RealPath(const std::string& path);
  /// Where each path really leads on the host, all asked at once (one round trip, two
  /// when a last element is missing). Follow: REALPATH of the path; a last element that
  /// does not exist at all (not even as a link) gives its directory's real path plus its
  /// name, so a file about to be made can be checked. Keep: the real path of its
  /// directory plus its last element, which is not followed (to act on a link itself).
  std::vector<utils::Result<std::string>> Resolve(
      const std::vector<std::pair<std::string, FinalLink>>& paths);

  /// Whole-file helpers over Open.
  utils::Result<std::string> ReadFile(const std::string& path);
  utils::Err WriteFile(const std::string& path, std::string_view data);

  using Reply = sftp::Reply;
  /// Sends packets built by the callers of this class (id already inside) and returns
  /// one future per packet.
  std::vector<std::future<Reply>> Send(std::vector<std::pair<uint32_t, std::string>> packets);
  uint32_t NextId() { return nextId_++; }

 private:
  SftpCli(std::shared_ptr<Conn> conn, ChannelId id, std::shared_ptr<SftpCore> core);
  friend class SftpFile;

  std::shared_ptr<Conn> conn_;
  ChannelId id_;
  std::shared_ptr<SftpCore> core_;
  std::atomic<uint32_t> nextId_{1};
  std::vector<std::string> extensions_;
};

}  // namespace machine
