/*
 * Exposes files on a machine below /api/machines/:machineId/files. Three permissions split the
 * work: perm::Admin for maintaining the file entries, perm::FileRead for looking, perm::FileWrite
 * for changing what lies behind an entry. A single handler object answers all of it.
 */
#include "devops/routers/machine_file_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/machine_file.h"
#include "devops/application/machine_file_app.h"

namespace routers {

void InitMachineFileRouter(web::Group& router) {
  // The machine and script routers open this prefix too, so paths below it have to be unique
  // across the three.
  web::Group machines = router.Sub("/machines");
  auto api = std::make_shared<apis::MachineFile>();
  api->MachineFileApp = &application::MachineFile;

  using A = apis::MachineFile;
  machines.GET("/:machineId/files", ctx::Route(&A::MachineFiles, api).Need(perm::FileRead));
  machines.POST("/:machineId/files", ctx::Route(&A::SaveMachineFiles, api).Need(perm::Admin));
  // Not to be confused with /remove below: DELETE on the id calls DeleteFile and needs Admin,
  // while DELETE on its /remove calls RemoveFile, logged as deleting a file or folder, and needs
  // only FileWrite.
  machines.DELETE("/:machineId/files/:fileId", ctx::Route(&A::DeleteFile, api).Need(perm::Admin));
  machines.GET("/:machineId/files/:fileId/read",
               ctx::Route(&A::ReadFileContent, api).Need(perm::FileRead).Log("读取机器文件内容"));
  machines.GET("/:machineId/files/:fileId/read-dir",
               ctx::Route(&A::GetDirEntry, api).Need(perm::FileRead).Log("读取机器目录"));
  machines.POST(
      "/:machineId/files/:fileId/write",
      ctx::Route(&A::WriteFileContent, api).Need(perm::FileWrite).Log("写入or下载文件内容"));
  machines.POST("/:machineId/files/:fileId/upload",
                ctx::Route(&A::UploadFile, api).Need(perm::FileWrite).Log("文件上传"));
  machines.DELETE("/:machineId/files/:fileId/remove",
                  ctx::Route(&A::RemoveFile, api).Need(perm::FileWrite).Log("删除文件or文件夹"));
  machines.POST("/:machineId/files/:fileId/mkdir",
                ctx::Route(&A::MakeDir, api).Need(perm::FileWrite).Log("新建目录"));
  machines.POST("/:machineId/files/:fileId/rename",
                ctx::Route(&A::RenameFile, api).Need(perm::FileWrite).Log("重命名文件"));
  // Like the listing of entries, this lookup leaves no text for the operation log, whereas reading
  // a file or directory does.
  machines.GET("/:machineId/files/:fileId/stat",
               ctx::Route(&A::StatFile, api).Need(perm::FileRead));
}

}  // namespace routers
