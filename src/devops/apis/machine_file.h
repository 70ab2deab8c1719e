#pragma once

#include <cstdint>
#include <string_view>

#include "base/ctx/req_ctx.h"
#include "devops/application/machine_file_app.h"

namespace apis {

/// The file root id of a path with :fileId, parsed as a decimal integer (a text that
/// is not one counts as 0). Raises BizError "fileId错误" for 0.
std::uint64_t GetMachineFileId(const web::Context& g);

/// The same for a parameter's text.
std::uint64_t ParseMachineFileId(std::string_view text);

/// The file root and remote file endpoints. Only MachineFiles reads :machineId; the
/// file operations take the host from the root.
struct MachineFile {
  const application::IMachineFile* MachineFileApp = nullptr;

  /// GET /machines/:machineId/files: a page of the host's roots, newest first.
  void MachineFiles(ctx::ReqCtx& rc) const;
  /// POST /machines/:machineId/files: inserts or updates a root (the form's MachineId
  /// decides the host); answers null.
  void SaveMachineFiles(ctx::ReqCtx& rc) const;
  /// DELETE /machines/:machineId/files/:fileId: the record only, nothing on the host.
  void DeleteFile(ctx::ReqCtx& rc) const;
  /// GET .../read?path=&type=: the content as text (below 5 MiB), or with type "1" a
  /// download streamed as it is read.
  void ReadFileContent(ctx::ReqCtx& rc) const;
  /// GET .../read-dir?path=: the directory's entries; an empty path lists "/".
  void GetDirEntry(ctx::ReqCtx& rc) const;
  /// POST .../write: replaces a file's content with the body's Content.
  void WriteFileContent(ctx::ReqCtx& rc) const;
  /// POST .../upload: the multipart part "file" into the directory of field "path".
  void UploadFile(ctx::ReqCtx& rc) const;
  /// DELETE .../remove?path=: a file, or an empty directory.
  void RemoveFile(ctx::ReqCtx& rc) const;
  /// POST .../mkdir {path}: one new directory.
  void MakeDir(ctx::ReqCtx& rc) const;
  /// POST .../rename {path, newPath}: both below the root; an existing newPath is kept.
  void RenameFile(ctx::ReqCtx& rc) const;
  /// GET .../stat?path=: size, mode, owner ids and mtime of the entry itself.
  void StatFile(ctx::ReqCtx& rc) const;
};

}  // namespace apis
