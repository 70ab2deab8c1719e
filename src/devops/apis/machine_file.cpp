/*
 * Manages the file roots of a host and the files below them: listing, reading, writing, uploading,
 * renaming and removing. Each file handler takes the root's id from the route and the path from
 * the query or the body, then lets MachineFileApp do the remote work. Small files are answered as
 * JSON text, while downloads are streamed, after which errors can no longer be answered as JSON.
 * An upload is read through a pull-style source over a body that has already been received. The
 * handlers store the path in ReqParam for the log, mostly after the call has succeeded.
 */
#include "devops/apis/machine_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/biz/biz_error.h"
#include "base/ginx/ginx.h"
#include "base/utils/struct_utils.h"
#include "base/utils/unique_fd.h"
#include "devops/apis/form/machine_file_form.h"
#include "devops/apis/machine.h"
#include "devops/apis/path_id.h"
#include "devops/apis/vo/machine_file_vo.h"
#include "devops/infrastructure/machine/sftp.h"

namespace apis {
namespace {

constexpr std::string_view kBadFileId = "fileId错误";
constexpr std::string_view kTooLarge = "文件超过5m，请使用下载查看";
constexpr std::string_view kNoFilePart = "读取文件失败: %s";
constexpr std::string_view kReadFailed = "读取文件内容失败";
// Files of this size or more are not shown inline.
constexpr std::uint64_t kInlineLimit = 5 << 20;

std::string Logged(std::string_view path) {
  return "path: " + std::string(path);
}

std::string QueryText(const web::Context& g, std::string_view name) {
  return g.Query(name).value_or(std::string());
}

// The part's content in pieces, from memory or from its range of the file it lies in.
machine::SftpSource PartSource(const web::FormFile& part, const utils::UniqueFd* fd) {
  if (fd == nullptr) {
    // pos lives in the mutable lambda and carries the progress from call to call; a result of 0
    // marks the end. The part is captured by reference and must outlive the source.
    return [&part, pos = std::size_t{0}](char* buf,
                                         std::size_t cap) mutable -> utils::Result<std::size_t> {
      const std::size_t n = std::min(cap, part.Data.size() - pos);
      std::memcpy(buf, part.Data.data() + pos, n);
      pos += n;
      return n;
    };
  }
  return [&part, fd, pos = std::int64_t{0}](char* buf,
                                            std::size_t cap) mutable -> utils::Result<std::size_t> {
    // Bounded by what is left of this part, because other parts of the body may follow it in the
    // same file. A Size of 10 with a cap of 4 gives reads of 4, 4 and 2, then 0.
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(cap), part.Size - pos));
    if (want == 0) return std::size_t{0};
    for (;;) {
      // The offset is absolute within the file: a part at 200 with 4 bytes already read continues
      // at 204.
      const ssize_t n = ::pread(fd->Get(), buf, want, part.Offset + pos);
      if (n > 0) {
        pos += n;
        return static_cast<std::size_t>(n);
      }
      // A short file would upload a cut copy reported as a success.
      if (n == 0) return utils::Error{"read upload: the stored upload ended early"};
      // A read interrupted by a signal has delivered nothing and is simply tried again; other
      // errors end the upload.
      if (errno != EINTR) return utils::Error{std::string("read upload: ") + std::strerror(errno)};
    }
  };
}

}  // namespace

std::uint64_t ParseMachineFileId(std::string_view text) {
  const std::optional<std::int64_t> id = ParsePathId(text);
  biz::IsTrue(id && *id != 0, kBadFileId);
  return static_cast<std::uint64_t>(*id);
}

std::uint64_t GetMachineFileId(const web::Context& g) {
  return ParseMachineFileId(g.Param("fileId"));
}

void MachineFile::MachineFiles(ctx::ReqCtx& rc) const {
  entity::MachineFile condition;
  // The condition carries the host id alone, so the page covers the roots of that host.
  condition.MachineId = GetMachineId(*rc.GinCtx);
  rc.ResData = MachineFileApp->GetPageList(condition, ginx::GetPageParam(*rc.GinCtx));
}

void MachineFile::SaveMachineFiles(ctx::ReqCtx& rc) const {
  form::MachineFileForm fileForm;
  ginx::BindJsonAndValid(*rc.GinCtx, fileForm);
  entity::MachineFile entity;
  biz::ErrIsNil(utils::Copy(&entity, fileForm), "字段拷贝失败");
  entity.SetBaseInfo(rc.LoginAccount.get());
  MachineFileApp->Save(entity);
}

void MachineFile::DeleteFile(ctx::ReqCtx& rc) const {
  MachineFileApp->Delete(GetMachineFileId(*rc.GinCtx));
}

void MachineFile::ReadFileContent(ctx::ReqCtx& rc) const {
  web::Context& g = *rc.GinCtx;
  const std::uint64_t fileId = GetMachineFileId(g);
  const std::string path = QueryText(g, "path");
  const std::string type = QueryText(g, "type");
  application::FileReader reader = MachineFileApp->ReadFile(fileId, path);

  // Any type but "1", a missing one included, asks for the text inline.
  if (type != "1") {
    // Refused by the size the server reports, before any byte is read.
    biz::IsTrue(reader.Size() < static_cast<std::int64_t>(kInlineLimit), kTooLarge);
    // The size reported earlier may not match what is actually read, so the read is capped and its
    // length checked again. The limit is 5242880 bytes, and a file of exactly that size is
    // refused.
    std::string content = reader.ReadAll(kInlineLimit);
    biz::IsTrue(content.size() < kInlineLimit, kTooLarge);
    rc.ReqParam = Logged(path);
    rc.ResData = std::move(content);
    return;
  }

  rc.ReqParam = Logged(path);
  rc.noRes = true;
  // The download is named after the last path segment: /var/log/a.txt gives a.txt, and a path
  // without a slash is used whole. The view points into path, which must stay unchanged until the
  // stream ends.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  utils::Err err = ginx::DownloadStream(
      g, name, reader.Size(), [&](const std::function<bool(std::string_view)>& write) {
        return reader.ReadTo([&](std::string_view data) -> utils::Err {
          // A refused write becomes an error, which stops ReadTo from fetching the rest of the
          // file for a client that has left.
          if (!write(data)) return utils::Error{"the client closed the connection"};
          return {};
        });
      });
  // The header is out: a short body, and the closed connection, tell the client.
  biz::ErrIsNil(err, kReadFailed);
}

void MachineFile::GetDirEntry(ctx::ReqCtx& rc) const {
  web::Context& g = *rc.GinCtx;
  const std::uint64_t fileId = GetMachineFileId(g);
  std::string listed = QueryText(g, "path");
  // The trailing slash lets entry names be appended directly: /etc becomes /etc/ and yields
  // /etc/hosts. An empty path lists the root directory /.
  if (listed.empty() || listed.back() != '/') listed += '/';
  const std::vector<machine::DirEntry> entries = MachineFileApp->ReadDir(fileId, listed);

  std::vector<vo::MachineFileInfo> infos;
  infos.reserve(entries.size());
  for (const machine::DirEntry& e : entries) {
    infos.push_back({e.Name, listed + e.Name, static_cast<std::int64_t>(e.Attrs.Size),
                     e.Attrs.IsDir() ? "d" : "-"});
  }
  rc.ResData = std::move(infos);
  rc.ReqParam = Logged(listed);
}

void MachineFile::WriteFileContent(ctx::ReqCtx& rc) const {
  const std::uint64_t fileId = GetMachineFileId(*rc.GinCtx);
  form::MachineFileUpdateForm updateForm;
  ginx::BindJsonAndValid(*rc.GinCtx, updateForm);
  MachineFileApp->WriteFileContent(fileId, updateForm.Path, updateForm.Content);
  // Reached only when the write succeeded, and it holds the path alone, so the file's content
  // stays out of the log.
  rc.ReqParam = Logged(updateForm.Path);
}

void MachineFile::UploadFile(ctx::ReqCtx& rc) const {
  web::Context& g = *rc.GinCtx;
  // The server stopped reading the body; nothing of it reaches the host.
  if (g.Refusal() == web::BodyRefusal::kUploadTooLarge) throw biz::NewBizErr("上传文件过大");
  if (g.Refusal() == web::BodyRefusal::kNoDiskSpace) throw biz::NewBizErr("磁盘空间不足");
  const std::uint64_t fileId = GetMachineFileId(g);
  // The whole body is in (memory or its spill file) before the host is asked anything.
  const web::MultipartForm* form = g.Form();
  // form is dereferenced below, which relies on FormError holding an error whenever Form returns
  // null.
  if (form == nullptr) biz::ErrIsNilAppendErr(g.FormError(), kNoFilePart);
  const web::FormFile* part = nullptr;
  // The first part named "file" is taken; further ones are ignored.
  for (const web::FormFile& f : form->Files) {
    if (f.FieldName == "file") {
      part = &f;
      break;
    }
  }
  if (part == nullptr) biz::ErrIsNilAppendErr(utils::Error{"http: no such file"}, kNoFilePart);
  std::string path;
  // A missing path field leaves path empty and is passed on as such.
  if (auto it = form->Values.find("path"); it != form->Values.end()) path = it->second;

  // Stays empty for a part held in memory, which makes PartSource copy from Data. For a spilled
  // part it keeps the descriptor open until UploadFile has returned, since the source only borrows
  // it.
  std::optional<utils::UniqueFd> fd;
  if (!part->TempPath.empty()) {
    fd.emplace(::open(part->TempPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd->Get() < 0) {
      biz::ErrIsNilAppendErr(utils::Error{std::string("open upload: ") + std::strerror(errno)},
                             kNoFilePart);
    }
  }
  MachineFileApp->UploadFile(fileId, path, part->Filename, PartSource(*part, fd ? &*fd : nullptr));
  rc.ReqParam = Logged(path);
}

void MachineFile::RemoveFile(ctx::ReqCtx& rc) const {
  web::Context& g = *rc.GinCtx;
  const std::uint64_t fileId = GetMachineFileId(g);
  const std::string path = QueryText(g, "path");
  MachineFileApp->RemoveFile(fileId, path);
  rc.ReqParam = Logged(path);
}

void MachineFile::MakeDir(ctx::ReqCtx& rc) const {
  const std::uint64_t fileId = GetMachineFileId(*rc.GinCtx);
  form::MachineFilePathForm pathForm;
  ginx::BindJsonAndValid(*rc.GinCtx, pathForm);
  MachineFileApp->Mkdir(fileId, pathForm.Path);
  rc.ReqParam = Logged(pathForm.Path);
}

void MachineFile::RenameFile(ctx::ReqCtx& rc) const {
  const std::uint64_t fileId = GetMachineFileId(*rc.GinCtx);
  form::MachineFilePathForm pathForm;
  ginx::BindJsonAndValid(*rc.GinCtx, pathForm);
  MachineFileApp->Rename(fileId, pathForm.Path, pathForm.NewPath);
  // Logs both names, as in path: /a -> /b.
  rc.ReqParam = Logged(pathForm.Path) + " -> " + pathForm.NewPath;
}

void MachineFile::StatFile(ctx::ReqCtx& rc) const {
  web::Context& g = *rc.GinCtx;
  const std::uint64_t fileId = GetMachineFileId(g);
  const std::string path = QueryText(g, "path");
  const machine::FileAttrs attrs = MachineFileApp->Stat(fileId, path);
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // With trailing slashes gone, /var/log/ gives log. Without any slash rfind returns npos, and
  // npos + 1 wraps to 0, so nothing is erased.
  name.erase(0, name.rfind('/') + 1);
  vo::MachineFileStat info{std::move(name),
                           path,
                           static_cast<std::int64_t>(attrs.Size),
                           application::ModeString(attrs.Permissions),
                           attrs.Uid,
                           attrs.Gid,
                           {}};
  // Seconds to microseconds, widened to 64 bits before the multiplication because the product
  // exceeds 32 bits for present-day times.
  info.Mtime.UnixMicros = std::int64_t{attrs.Mtime} * 1000000;
  info.Mtime.OffsetSeconds = utils::DateTime::Now(true).OffsetSeconds;
  rc.ResData = std::move(info);
}

}  // namespace apis
