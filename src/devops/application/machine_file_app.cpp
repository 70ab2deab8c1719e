/*
 * Manages file roots and carries out file operations below them over SFTP. A request first has its
 * path confined as text against the stored root, which needs no host; then the host's SFTP client
 * is fetched, and RealInside confines the path again after the host has resolved its links.
 * Operations must use the path RealInside returns, since the text check alone cannot see where a
 * link leads. New content goes through ReplaceFile, which swaps in a finished copy, while ReadFile
 * hands the open handle to a FileReader. The path, mode and name helpers work on their arguments
 * alone, without a host or a database.
 */
#include "devops/application/machine_file_app.h"

#include <sodium.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/biz/biz_error.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/model/view_copy.h"
#include "devops/infrastructure/machine/cli.h"
#include "devops/infrastructure/machine/sftp.h"
#include "devops/infrastructure/persistence/machine_file_repo.h"
#include "devops/infrastructure/persistence/machine_repo.h"

namespace application {
namespace {

constexpr std::string_view kNoFileId = "文件id不能为空";
constexpr std::string_view kNoRoot = "文件不存在";
constexpr std::string_view kOutside = "无权访问该目录或文件";
constexpr std::string_view kBadPath = "文件路径不合法";
constexpr std::string_view kNoMachine = "该机器不存在";
constexpr std::string_view kDeleteFailed = "删除失败";
// A text with %s goes to ErrIsNilAppendErr together with the failure; the texts without it go to
// calls that add no cause.
constexpr std::string_view kReadDirFailed = "读取目录失败: %s";
// Reading has a full-width colon; writing and removing an ASCII one and a space.
constexpr std::string_view kOpenReadFailed = "打开文件失败：%s";
constexpr std::string_view kOpenFailed = "打开文件失败: %s";
constexpr std::string_view kIsDir = "该文件为目录";
constexpr std::string_view kNotFile = "该路径不是文件";
constexpr std::string_view kReadFailed = "读取文件内容失败";
constexpr std::string_view kWriteFailed = "写入文件失败: %s";
constexpr std::string_view kCreateFailed = "创建文件失败: %s";
constexpr std::string_view kRemoveFailed = "删除文件失败: %s";
constexpr std::string_view kMkdirFailed = "新建目录失败: %s";
constexpr std::string_view kRenameFailed = "重命名失败: %s";
constexpr std::string_view kExists = "目标已存在";
constexpr std::string_view kStatFailed = "读取文件信息失败: %s";
constexpr std::string_view kSshFailed = "连接ssh失败：%s";
constexpr std::string_view kSftpFailed = "获取sftp client失败：%s";

constexpr std::uint32_t kAttrSize = 0x1;  // the attributes carry a size

// Lets a name be appended directly: "/srv" becomes "/srv/", while "/" stays as it is. An empty
// path becomes "/".
std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// A NUL cannot be in a name on the host, and would end the host's shared SFTP channel.
void NoNul(std::string_view text) {
  biz::IsTrue(text.find('\0') == std::string_view::npos, kBadPath);
}

using Asked = std::vector<std::pair<std::string, machine::FinalLink>>;

// The real paths of `paths` on the host, each checked to lie inside the real path of
// the root: a link cannot lead out. Raises failMsg with the failure of resolving one, or
// "无权访问该目录或文件". One round trip on the open channel.
std::vector<std::string> RealInside(machine::SftpCli& sftp, const std::string& root, Asked paths,
                                    std::string_view failMsg) {
  // Results keep the order of paths, and callers index them by it: UploadFile passes the directory
  // and then the file, and takes the file at 1.
  std::vector<std::string> out;
  // Nothing on the host lies outside "/": nothing to ask.
  if (CleanPath(root) == "/") {
    // The paths go back as they were asked, links unresolved, so the FinalLink choice has no
    // effect under this root.
    for (auto& p : paths) out.push_back(std::move(p.first));
    return out;
  }
  // The root goes in front, so real[0] is its real path and the answers for the caller's paths
  // start at 1. It is followed even when it is itself a link: with /data pointing to /mnt/d, the
  // files below it resolve to /mnt/d/..., which would not match /data.
  paths.insert(paths.begin(), {root, machine::FinalLink::Follow});
  auto real = sftp.Resolve(paths);
  // All results are checked before the loop below dereferences them, the root's included.
  for (const auto& r : real) biz::ErrIsNilAppendErr(r.ErrOrNone(), failMsg);
  for (size_t i = 1; i < real.size(); ++i) {
    // With the root /srv/a, a link /srv/a/x to /etc/passwd passes the text check but arrives here
    // as /etc/passwd and is refused.
    auto inside = ConfinePath(*real[0], *real[i]);
    biz::IsTrue(inside.has_value(), kOutside);
    out.push_back(std::move(*inside));
  }
  return out;
}

// The error of a write and, when that went well, of the CLOSE that flushes it.
utils::Err FirstOf(utils::Err a, utils::Err b) {
  return a ? std::move(a) : std::move(b);
}

// Eight random bytes as 16 hex digits; the 17th place of the buffer holds the NUL that
// sodium_bin2hex writes.
std::string RandomTag() {
  unsigned char raw[8];
  randombytes_buf(raw, sizeof raw);
  char hex[2 * sizeof raw + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

// Fills a file; the failure that stopped it, if any.
using Filler = std::function<utils::Err(machine::SftpFile&)>;

// Writes a new copy of target beside it and renames it over target, so a failure at any
// point leaves target as it was and no copy behind. An existing target keeps its
// permission bits. Raises openMsg when the copy cannot be made, isDirMsg when target is a
// directory, "写入文件失败: %s" when the content or the rename fails.
void ReplaceFile(machine::SftpCli& sftp, const std::string& target, std::string_view openMsg,
                 std::string_view isDirMsg, const Filler& fill) {
  // A failed Stat counts as having no existing target, the normal case for a new file: no mode is
  // carried over, and the Open of the copy shows whether the directory can be written.
  auto current = sftp.Stat(target);
  std::optional<std::uint32_t> mode;
  if (current) {
    if (current->IsDir()) throw biz::NewBizErr(std::string(isDirMsg));
    // Permissions is read only when its flag bit is set; otherwise mode stays empty and the Chmod
    // below is skipped.
    if (current->Flags & 0x4) mode = current->Permissions;
  }
  const std::string temp = TempSibling(target, RandomTag());
  // Exclusive creation refuses a name already in use, so another file is never overwritten. A
  // failure is raised before the cleanup below, which must remove only a copy made here.
  auto file = sftp.Open(temp, machine::kSftpWrite | machine::kSftpCreat | machine::kSftpExcl);
  biz::ErrIsNilAppendErr(file.ErrOrNone(), openMsg);
  utils::Err err;
  // The mode is set before the content arrives, so the text of a file kept at 0600 does not lie
  // under wider default permissions while it is being written.
  if (mode) err = file->Chmod(*mode);
  if (!err) err = fill(*file);
  // Close is evaluated as an argument, so it runs even after a failed fill; the earlier error
  // wins. It must come before the rename, because a failing flush would otherwise put an
  // incomplete copy in place.
  err = FirstOf(std::move(err), file->Close());
  if (!err) err = sftp.Rename(temp, target, true);
  if (err) {
    // A failed cleanup is only logged, so that the error raised remains the one that stopped the
    // write.
    if (utils::Err gone = sftp.Remove(temp)) {
      global::Log->Error("remove temporary " + temp + ": " + gone->Text);
    }
    global::Log->Error("replace " + target + ": " + err->Text);
    biz::ErrIsNilAppendErr(err, kWriteFailed);
  }
}

}  // namespace

// Splits the path at "/" and keeps a stack of segments. "/a/./b/../c//" pushes a and b, pops b,
// pushes c and gives "/a/c"; "a/../../b" gives "../b". The host is not asked, so ".." after a link
// is resolved as text.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  // With <= the empty piece after a trailing slash, or of an empty path, is visited and skipped;
  // pos then becomes size() + 1 and ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A kept ".." cannot be cancelled by another, so "../.." stays whole. In a rooted path
      // nothing is left to remove at the top, and "/../etc" becomes "/etc".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> ConfinePath(std::string_view rootPath, std::string_view requested) {
  if (requested.empty()) return std::string(rootPath);
  // Both sides are cleaned before they are compared: "/srv/app/../x" begins with "/srv/app/" as
  // text, but becomes "/srv/x" and is refused.
  const std::string root = CleanPath(rootPath);
  std::string req = CleanPath(requested);
  // The prefix test below cannot serve "/": it would expect a slash at index 1, where "/etc" has
  // an "e". CleanPath never returns an empty string, so front() is valid.
  if (root == "/") {
    if (req.front() == '/') return req;
    return std::nullopt;
  }
  // The slash after the prefix keeps root "/srv/app" from admitting "/srv/app2", whose index 8
  // holds "2". The size test comes first and keeps that index in range.
  if (req == root || (req.size() > root.size() && req.compare(0, root.size(), root) == 0 &&
                      req[root.size()] == '/')) {
    return req;
  }
  return std::nullopt;
}

// Target "/srv/a.txt" with tag "0f" gives "/srv/.a.txt.devops-0f". Staying in the target's
// directory lets the final rename be a plain change of name there rather than a move to another
// place.
std::string TempSibling(std::string_view target, std::string_view tag) {
  const std::size_t slash = target.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : target.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  return std::string(dir) + "." + std::string(name) + ".devops-" + std::string(tag);
}

// Mode 0100640 gives "-rw-r-----" and 0040755 gives "drwxr-xr-x".
std::string ModeString(std::uint32_t mode) {
  char type = '-';
  // The mask isolates the file type bits; a regular file and an unknown type both keep "-".
  switch (mode & 0170000) {
    case 0040000:
      type = 'd';
      break;
    case 0120000:
      type = 'l';
      break;
    case 0020000:
      type = 'c';
      break;
    case 0060000:
      type = 'b';
      break;
    case 0010000:
      type = 'p';
      break;
    case 0140000:
      type = 's';
      break;
    default:
      break;
  }
  std::string out(1, type);
  const char* const rwx = "rwx";
  // Runs from the owner's read bit, number 8, down to the others' execute bit, number 0, so the
  // letters come out in display order.
  for (int who = 2; who >= 0; --who) {
    for (int bit = 2; bit >= 0; --bit) {
      out += (mode >> (who * 3 + bit)) & 1 ? rwx[2 - bit] : '-';
    }
  }
  // Each special bit shares the place of an execute letter, at index 3, 6 or 9 of the finished
  // string, so this must follow the loop. Lower case means execute is set too: 04755 shows "rws"
  // for the owner, 04644 shows "rwS".
  auto special = [&](std::uint32_t flag, std::size_t at, char set) {
    if (!(mode & flag)) return;
    out[at] = out[at] == '-' ? static_cast<char>(set - 'a' + 'A') : set;
  };
  special(04000, 3, 's');
  special(02000, 6, 's');
  special(01000, 9, 't');
  return out;
}

// Both separators count, because a client may send a Windows path: "C:\docs\a.txt" gives "a.txt".
// A name ending in a separator gives "", which UploadFile refuses. The result is a view into
// filename and lives no longer than its text.
std::string_view UploadBaseName(std::string_view filename) {
  const std::size_t cut = filename.find_last_of("/\\");
  return cut == std::string_view::npos ? filename : filename.substr(cut + 1);
}

// The open file and what the reads do with it.
struct FileReader::Opened {
  machine::SftpFile file_;
  machine::FileAttrs attrs_;

  std::int64_t Size() const;
  utils::Err ReadTo(const utils::ByteSink& sink);
  std::string ReadAll(std::uint64_t limit);
};

FileReader::FileReader(machine::SftpFile file, const machine::FileAttrs& attrs)
    : opened_(std::make_unique<Opened>(Opened{std::move(file), attrs})) {}
// The destructor and moves are defaulted here, where Opened is complete, as unique_ptr needs to
// destroy it. A reader that has been moved from holds no Opened, so its other methods must not be
// called.
FileReader::~FileReader() = default;
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;

const machine::FileAttrs& FileReader::Attrs() const {
  return opened_->attrs_;
}
std::int64_t FileReader::Size() const {
  return opened_->Size();
}
utils::Err FileReader::ReadTo(const utils::ByteSink& sink) {
  return opened_->ReadTo(sink);
}
std::string FileReader::ReadAll(std::uint64_t limit) {
  return opened_->ReadAll(limit);
}

// A size above the int64 maximum also counts as unknown, since the cast could turn it negative.
std::int64_t FileReader::Opened::Size() const {
  if (!(attrs_.Flags & kAttrSize) ||
      attrs_.Size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return -1;
  }
  return static_cast<std::int64_t>(attrs_.Size);
}

utils::Err FileReader::Opened::ReadTo(const utils::ByteSink& sink) {
  // An unknown size sets left to the uint64 maximum, which in effect reads to the end of the file.
  const std::int64_t size = Size();
  std::uint64_t left =
      size >= 0 ? static_cast<std::uint64_t>(size) : std::numeric_limits<std::uint64_t>::max();
  utils::Err err;
  // A file that grew since it was opened is sent as it was then: the length is promised.
  if (left > 0) {
    // With size 10 and two chunks of 8 bytes, the second is cut to 2, left reaches 0 and the read
    // stops.
    err = file_.ReadTo([&](std::string_view data) -> utils::Err {
      if (data.size() > left) data = data.substr(0, static_cast<std::size_t>(left));
      left -= data.size();
      if (utils::Err e = sink(data)) return e;
      if (left == 0) return utils::Stop();
      return {};
    });
    // Stopping at the promised length is success. A Stopped that comes from the sink while bytes
    // are still due is passed on as an error.
    if (utils::Is(err, utils::ErrorKind::Stopped) && left == 0) err.reset();
    // A file that shrank is reported: of 100 promised bytes with 60 received, the error names 40.
    // Without a known size there is nothing to compare.
    if (!err && size >= 0 && left > 0) {
      err = utils::Error{"the file ended " + std::to_string(left) + " bytes before its size"};
    }
  }
  file_.Close();  // the content is had; a failing CLOSE changes nothing of it
  return err;
}

std::string FileReader::Opened::ReadAll(std::uint64_t limit) {
  std::string out;
  // With limit 5 and chunks of 4 bytes, the second has room for 1 and the read stops. The cut is
  // silent: the caller is not told whether more followed. A limit of 0 gives an empty string.
  utils::Err err = file_.ReadTo([&](std::string_view data) -> utils::Err {
    const std::size_t room = static_cast<std::size_t>(limit - out.size());
    out.append(data.substr(0, room));
    if (out.size() >= limit) return utils::Stop();
    return {};
  });
  if (utils::Is(err, utils::ErrorKind::Stopped)) err.reset();
  // Closed before ErrIsNil, which leaves the method by raising when the read failed.
  file_.Close();
  biz::ErrIsNil(err, kReadFailed);
  return out;
}

void machineFileApp::Delete(std::uint64_t id) const {
  biz::ErrIsNil(machineFileRepo.Delete(id), kDeleteFailed);
}

std::optional<entity::MachineFile> machineFileApp::GetById(
    std::uint64_t id, std::initializer_list<std::string_view> cols) const {
  return machineFileRepo.GetById(id, cols);
}

utils::Err machineFileApp::GetMachineFile(entity::MachineFile& condition,
                                          std::initializer_list<std::string_view> cols) const {
  return machineFileRepo.GetMachineFile(condition, cols);
}

model::PageResult<vo::MachineFileVO> machineFileApp::GetPageList(
    const entity::MachineFile& condition, const model::PageParam& page,
    std::initializer_list<model::OrderTerm> orderBy) const {
  return model::PageOf<vo::MachineFileVO>(machineFileRepo.GetPageList(condition, page, orderBy));
}

void machineFileApp::Save(entity::MachineFile& entity) const {
  NoNul(entity.Path);
  // Only the existence of the host matters here, so a single column is asked for.
  biz::IsTrue(machineRepo.GetById(entity.MachineId, {"Name"}).has_value(), kNoMachine);
  if (entity.Id != 0) {
    machineFileRepo.UpdateById(entity);
  } else {
    machineFileRepo.Create(entity);
  }
}

// The host comes from the root's record, not from the request. RootPath is returned as stored
// because RealInside has to resolve it on the host.
ConfinedPath machineFileApp::checkAndReturnPathMid(std::uint64_t fileId,
                                                   const std::string& path) const {
  biz::IsTrue(fileId != 0, kNoFileId);
  NoNul(path);
  auto root = machineFileRepo.GetById(fileId);
  biz::IsTrue(root.has_value(), kNoRoot);
  // The stored path is checked like the request, since RealInside sends both to the host.
  NoNul(root->Path);
  auto confined = ConfinePath(root->Path, path);
  biz::IsTrue(confined.has_value(), kOutside);
  return {std::move(*confined), std::move(root->Path), root->MachineId};
}

std::shared_ptr<machine::SftpCli> machineFileApp::getSftpCli(std::uint64_t machineId) const {
  std::shared_ptr<machine::Cli> cli = machineApp.GetCli(machineId);
  // When this fails, Alive() picks the message: a live connection means that only the SFTP channel
  // failed, a dead one that SSH itself did. The shared pointer returned keeps the client in
  // existence for the whole operation, even if the registry drops it meanwhile.
  auto sftp = cli->GetSftpCli();
  // A client found dead here is dropped by the registry; the next request dials anew.
  if (!sftp) biz::ErrIsNilAppendErr(sftp.ErrOrNone(), cli->Alive() ? kSftpFailed : kSshFailed);
  return std::move(*sftp);
}

std::vector<machine::DirEntry> machineFileApp::ReadDir(std::uint64_t fileId,
                                                       const std::string& path) const {
  auto asked = checkAndReturnPathMid(fileId, path);
  auto sftp = getSftpCli(asked.MachineId);
  // Follow lets a link to a directory be listed, provided its target lies inside the root.
  auto real =
      RealInside(*sftp, asked.RootPath, {{asked.Path, machine::FinalLink::Follow}}, kReadDirFailed);
  auto entries = sftp->ReadDir(WithSlash(std::move(real[0])));
  biz::ErrIsNilAppendErr(entries.ErrOrNone(), kReadDirFailed);
  return std::move(*entries);
}

FileReader machineFileApp::ReadFile(std::uint64_t fileId, const std::string& path) const {
  auto asked = checkAndReturnPathMid(fileId, path);
  auto sftp = getSftpCli(asked.MachineId);
  auto real = RealInside(*sftp, asked.RootPath, {{asked.Path, machine::FinalLink::Follow}},
                         kOpenReadFailed);
  auto file = sftp->Open(real[0], machine::kSftpRead);
  biz::ErrIsNilAppendErr(file.ErrOrNone(), kOpenReadFailed);
  // Asking the handle rather than the path describes the very file that was opened, even if the
  // name has been given to another since. This size later bounds FileReader::ReadTo.
  auto attrs = file->Fstat();
  if (!attrs) {
    file->Close();
    biz::ErrIsNilAppendErr(attrs.ErrOrNone(), kOpenReadFailed);
  }
  // A server may open a directory for reading without complaint, so a successful Open does not
  // prove that this is a file.
  if (attrs->IsDir()) {
    file->Close();
    throw biz::NewBizErr(std::string(kIsDir));
  }
  return FileReader(std::move(*file), *attrs);
}

void machineFileApp::WriteFileContent(std::uint64_t fileId, const std::string& path,
                                      std::string_view content) const {
  auto asked = checkAndReturnPathMid(fileId, path);
  auto sftp = getSftpCli(asked.MachineId);
  // The link is followed before the replacement, so the file it points at gets the new content and
  // the link itself stays.
  auto real =
      RealInside(*sftp, asked.RootPath, {{asked.Path, machine::FinalLink::Follow}}, kOpenFailed);
  ReplaceFile(*sftp, real[0], kOpenFailed, kNotFile,
              [content](machine::SftpFile& f) { return f.Write(content); });
}

void machineFileApp::UploadFile(std::uint64_t fileId, const std::string& path,
                                std::string_view filename, const utils::ByteSource& content) const {
  NoNul(filename);
  auto asked = checkAndReturnPathMid(fileId, path);
  // Only the last element of the client's name: the file stays in the checked directory.
  const std::string base(UploadBaseName(filename));
  // "", "." and ".." name the directory itself, which cannot be replaced by a file.
  const bool plainName = !base.empty() && base != "." && base != "..";
  Asked paths = {{asked.Path, machine::FinalLink::Follow}};
  // The file needs its own check besides the directory: an existing entry of that name may be a
  // link that leads out of the root.
  if (plainName) paths.push_back({WithSlash(asked.Path) + base, machine::FinalLink::Follow});
  auto sftp = getSftpCli(asked.MachineId);
  auto real = RealInside(*sftp, asked.RootPath, std::move(paths), kCreateFailed);
  // Refused only after the directory has been checked, so a directory problem is reported first.
  // Only one path was resolved in this case, so real[1] below must not be reached.
  if (!plainName) {
    biz::ErrIsNilAppendErr(utils::Error{"sftp: \"" + base + "\" is not a file name"},
                           kCreateFailed);
  }
  ReplaceFile(*sftp, real[1], kCreateFailed, "创建文件失败: 同名目录已存在",
              [&content](machine::SftpFile& f) { return f.WriteFrom(content); });
}

void machineFileApp::RemoveFile(std::uint64_t fileId, const std::string& path) const {
  auto asked = checkAndReturnPathMid(fileId, path);
  auto sftp = getSftpCli(asked.MachineId);
  // The entry itself goes, so only its directory is resolved.
  auto real =
      RealInside(*sftp, asked.RootPath, {{asked.Path, machine::FinalLink::Keep}}, kOpenFailed);
  const std::string& target = real[0];
  // Lstat sees the link itself. The Open further down would follow it, describing the target
  // instead, or failing when the target is gone.
  auto own = sftp->Lstat(target);
  biz::ErrIsNilAppendErr(own.ErrOrNone(), kOpenFailed);
  if (own->IsSymlink()) {
    biz::ErrIsNilAppendErr(sftp->Remove(target), kRemoveFailed);
    return;
  }
  auto file = sftp->Open(target, machine::kSftpRead);
  biz::ErrIsNilAppendErr(file.ErrOrNone(), kOpenFailed);
  auto attrs = file->Fstat();
  // Closed before the result of Fstat is checked, so the handle is released on failure too and is
  // not open during the removal.
  file->Close();
  biz::ErrIsNilAppendErr(attrs.ErrOrNone(), kOpenFailed);
  // A directory is not emptied first: the server refuses one that has entries.
  utils::Err err = attrs->IsDir() ? sftp->Rmdir(target) : sftp->Remove(target);
  biz::ErrIsNilAppendErr(err, kRemoveFailed);
}

void machineFileApp::Mkdir(std::uint64_t fileId, const std::string& path) const {
  auto asked = checkAndReturnPathMid(fileId, path);
  auto sftp = getSftpCli(asked.MachineId);
  // The new directory does not exist yet, so its own name is kept and the part before it is
  // resolved.
  auto real =
      RealInside(*sftp, asked.RootPath, {{asked.Path, machine::FinalLink::Keep}}, kMkdirFailed);
  biz::ErrIsNilAppendErr(sftp->Mkdir(real[0]), kMkdirFailed);
}

void machineFileApp::Rename(std::uint64_t fileId, const std::string& path,
                            const std::string& newPath) const {
  auto from = checkAndReturnPathMid(fileId, path);
  NoNul(newPath);
  // ConfinePath reads an empty request as the root itself, so an empty new name is refused before
  // it gets there.
  biz::IsTrue(!newPath.empty(), kOutside);
  auto to = ConfinePath(from.RootPath, newPath);
  biz::IsTrue(to.has_value(), kOutside);
  // Moving the root away would leave the record pointing at nothing.
  biz::IsTrue(from.Path != CleanPath(from.RootPath) && *to != CleanPath(from.RootPath), kOutside);
  auto sftp = getSftpCli(from.MachineId);
  // Both entries themselves: a link is renamed, not the file it points at.
  auto real = RealInside(*sftp, from.RootPath,
                         {{from.Path, machine::FinalLink::Keep}, {*to, machine::FinalLink::Keep}},
                         kRenameFailed);
  // Checked before the comparison below, so renaming a missing entry to its own name still fails.
  auto source = sftp->Lstat(real[0]);
  biz::ErrIsNilAppendErr(source.ErrOrNone(), kRenameFailed);
  // Without this return the source would be found as its own obstacle and raise kExists.
  if (real[0] == real[1]) return;
  // Never replace what is there: the operator asked for a name, not a deletion.
  auto taken = sftp->Lstat(real[1]);
  biz::IsTrue(!taken, kExists);
  // NotFound is the one failure that shows the name is free. Another, such as a denied lookup,
  // leaves that open and is raised.
  if (!taken.Failed(utils::ErrorKind::NotFound)) {
    biz::ErrIsNilAppendErr(taken.ErrOrNone(), kRenameFailed);
  }
  biz::ErrIsNilAppendErr(sftp->Rename(real[0], real[1], false), kRenameFailed);
}

machine::FileAttrs machineFileApp::Stat(std::uint64_t fileId, const std::string& path) const {
  auto asked = checkAndReturnPathMid(fileId, path);
  auto sftp = getSftpCli(asked.MachineId);
  // Keep and Lstat belong together: following the link in either step would describe its target.
  auto real =
      RealInside(*sftp, asked.RootPath, {{asked.Path, machine::FinalLink::Keep}}, kStatFailed);
  auto attrs = sftp->Lstat(real[0]);
  biz::ErrIsNilAppendErr(attrs.ErrOrNone(), kStatFailed);
  return *attrs;
}

// The constructor just binds references and calls nothing on them, so it does not depend on the
// other objects having been built first.
const machineFileApp MachineFile(persistence::MachineFileDao, persistence::MachineDao,
                                 application::Machine);

}  // namespace application
