#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/model/generic.h"
#include "base/utils/byte_stream.h"
#include "devops/apis/vo/machine_file_vo.h"
#include "devops/application/machine_app.h"
#include "devops/domain/entity/machine_file.h"
#include "devops/domain/repository/machine.h"
#include "devops/domain/repository/machine_file.h"

namespace machine {
struct DirEntry;
struct FileAttrs;
class SftpCli;
class SftpFile;
}  // namespace machine

namespace application {

/// The lexical form of a path: runs of "/" become one, "." segments go, ".." removes
/// the segment before it (at the start it is dropped from an absolute path and kept in
/// a relative one), a trailing "/" goes except from "/" itself. A relative path that
/// reduces to nothing is ".".
std::string CleanPath(std::string_view path);

/// The path to act on when `requested` is asked for below the root at `rootPath`: the
/// root's path as stored for an empty request, else the cleaned request when it equals
/// the cleaned root or lies below it (every absolute path lies below "/"); none when it
/// lies outside.
std::optional<std::string> ConfinePath(std::string_view rootPath, std::string_view requested);

/// The name a replacement is written under before it is renamed over `target`: the same
/// directory, "." + its last element + ".devops-" + `tag`.
std::string TempSibling(std::string_view target, std::string_view tag);

/// A mode as `ls -l` shows it: type letter then rwx triplets, with s/S and t/T.
std::string ModeString(std::uint32_t mode);

/// The last element of an uploaded file's name: the text after its last "/" or "\".
std::string_view UploadBaseName(std::string_view filename);

/// A requested path that passed the lexical check of its root, and the host that
/// serves it.
struct ConfinedPath {
  std::string Path;      // cleaned, to act on
  std::string RootPath;  // the root's path as stored
  std::uint64_t MachineId = 0;
};

/// A remote file opened for reading below a root, with its attributes. The handle is
/// closed by the read, or at the latest by the destructor.
class FileReader {
 public:
  FileReader(machine::SftpFile file, const machine::FileAttrs& attrs);
  ~FileReader();
  FileReader(FileReader&&) noexcept;
  FileReader& operator=(FileReader&&) noexcept;

  const machine::FileAttrs& Attrs() const;
  /// The size from the server, or -1 when it sent none.
  std::int64_t Size() const;
  /// Streams the content into sink, never more than Size() bytes (the size the file had
  /// when opened), then closes. The failure that stopped it, if any.
  utils::Err ReadTo(const utils::ByteSink& sink);
  /// The whole content, at most limit bytes; raises "读取文件内容失败".
  std::string ReadAll(std::uint64_t limit);

 private:
  struct Opened;  // the file and its attributes
  std::unique_ptr<Opened> opened_;
};

/// The file root service: the roots themselves, and the file operations below them.
/// Every file operation first confines its path to the root (raising "文件id不能为空",
/// "文件不存在", "文件路径不合法" for a NUL byte, or "无权访问该目录或文件"), then
/// checks again on the host that the path, its links resolved, still lies inside the
/// root's real path, and acts on that real path.
class IMachineFile {
 public:
  virtual ~IMachineFile() = default;

  /// Deletes the root record (nothing on the host); a missing id succeeds. Raises
  /// "删除失败" when the database refuses.
  virtual void Delete(std::uint64_t id) const = 0;

  /// The root with that id; none when absent or unreadable.
  virtual std::optional<entity::MachineFile> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const = 0;

  /// Fills condition from the first matching root; an error when none matches.
  virtual utils::Err GetMachineFile(entity::MachineFile& condition,
                                    std::initializer_list<std::string_view> cols = {}) const = 0;

  /// One page of roots as list rows, newest first unless ordered otherwise.
  virtual model::PageResult<vo::MachineFileVO> GetPageList(
      const entity::MachineFile& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {}) const = 0;

  /// The entries of the directory, without "." and "..", in the server's order. Raises
  /// "读取目录失败: %s".
  virtual std::vector<machine::DirEntry> ReadDir(std::uint64_t fileId,
                                                 const std::string& path) const = 0;

  /// Opens the file for reading. Raises "打开文件失败：%s" or "该文件为目录".
  virtual FileReader ReadFile(std::uint64_t fileId, const std::string& path) const = 0;

  /// REMOVE for a file or a link (the link itself, never its target), RMDIR for a
  /// directory (which must be empty). Raises
  /// "打开文件失败: %s" when the path cannot be opened, "删除文件失败: %s" when refused.
  virtual void RemoveFile(std::uint64_t fileId, const std::string& path) const = 0;

  /// Inserts (Id 0) or updates the root. Raises "文件路径不合法" for a path with a NUL
  /// byte, "该机器不存在" when its MachineId names no host; database failures of the
  /// write are logged, not raised.
  virtual void Save(entity::MachineFile& entity) const = 0;

  /// Writes what content yields to the file named by the upload's last element in the
  /// directory path, replacing one of that name. Raises "文件路径不合法" for a name
  /// with a NUL byte, "创建文件失败: %s" when the
  /// target cannot be opened, "写入文件失败: %s" when the content does not arrive whole.
  virtual void UploadFile(std::uint64_t fileId, const std::string& path, std::string_view filename,
                          const utils::ByteSource& content) const = 0;

  /// Replaces the file's content, creating the file when missing. Raises
  /// "打开文件失败: %s", "该路径不是文件" or "写入文件失败: %s".
  virtual void WriteFileContent(std::uint64_t fileId, const std::string& path,
                                std::string_view content) const = 0;

  /// Makes one directory (its parent must exist). Raises "新建目录失败: %s".
  virtual void Mkdir(std::uint64_t fileId, const std::string& path) const = 0;

  /// Renames an entry (a link itself, never its target) to newPath, both below the
  /// root; the root itself is not renamed. Raises "目标已存在" when newPath exists,
  /// "重命名失败: %s" when the server refuses.
  virtual void Rename(std::uint64_t fileId, const std::string& path,
                      const std::string& newPath) const = 0;

  /// The entry's own attributes (a link is not followed). Raises "读取文件信息失败: %s".
  virtual machine::FileAttrs Stat(std::uint64_t fileId, const std::string& path) const = 0;
};

class machineFileApp final : public IMachineFile {
 public:
  constexpr machineFileApp(const repository::MachineFile& fileRepo,
                           const repository::Machine& machineRepo, const IMachine& machineApp)
      : machineFileRepo(fileRepo), machineRepo(machineRepo), machineApp(machineApp) {}

  void Delete(std::uint64_t id) const override;
  std::optional<entity::MachineFile> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const override;
  utils::Err GetMachineFile(entity::MachineFile& condition,
                            std::initializer_list<std::string_view> cols = {}) const override;
  model::PageResult<vo::MachineFileVO> GetPageList(
      const entity::MachineFile& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {}) const override;
  std::vector<machine::DirEntry> ReadDir(std::uint64_t fileId,
                                         const std::string& path) const override;
  FileReader ReadFile(std::uint64_t fileId, const std::string& path) const override;
  void RemoveFile(std::uint64_t fileId, const std::string& path) const override;
  void Save(entity::MachineFile& entity) const override;
  void UploadFile(std::uint64_t fileId, const std::string& path, std::string_view filename,
                  const utils::ByteSource& content) const override;
  void WriteFileContent(std::uint64_t fileId, const std::string& path,
                        std::string_view content) const override;
  void Mkdir(std::uint64_t fileId, const std::string& path) const override;
  void Rename(std::uint64_t fileId, const std::string& path,
              const std::string& newPath) const override;
  machine::FileAttrs Stat(std::uint64_t fileId, const std::string& path) const override;

 private:
  /// The lexically confined path, its root and the root's machine id.
  ConfinedPath checkAndReturnPathMid(std::uint64_t fileId, const std::string& path) const;
  /// The SFTP client of the host; raises "连接ssh失败：…" or "获取sftp client失败：…".
  std::shared_ptr<machine::SftpCli> getSftpCli(std::uint64_t machineId) const;

  const repository::MachineFile& machineFileRepo;
  const repository::Machine& machineRepo;
  const IMachine& machineApp;
};

/// The one instance, over persistence::MachineFileDao, persistence::MachineDao and
/// application::Machine.
extern const machineFileApp MachineFile;

}  // namespace application
