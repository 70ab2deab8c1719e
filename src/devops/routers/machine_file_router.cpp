#include "devops/routers/machine_file_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/machine_file.h"
#include "devops/application/machine_file_app.h"

namespace routers {

void InitMachineFileRouter(web::Group& router) {
  web::Group machines = router.Sub("/machines");
  auto api = std::make_shared<apis::MachineFile>();
  api->MachineFileApp = &application::MachineFile;

  using A = apis::MachineFile;
  machines.GET("/:machineId/files", ctx::Route(&A::MachineFiles, api));
  machines.POST("/:machineId/files", ctx::Route(&A::SaveMachineFiles, api));
  machines.DELETE("/:machineId/files/:fileId", ctx::Route(&A::DeleteFile, api));
  machines.GET("/:machineId/files/:fileId/read",
               ctx::Route(&A::ReadFileContent, api).Log("读取机器文件内容"));
  machines.GET("/:machineId/files/:fileId/read-dir",
               ctx::Route(&A::GetDirEntry, api).Log("读取机器目录"));
  machines.POST("/:machineId/files/:fileId/write",
                ctx::Route(&A::WriteFileContent, api).Log("写入or下载文件内容"));
  machines.POST("/:machineId/files/:fileId/upload",
                ctx::Route(&A::UploadFile, api).Log("文件上传"));
  machines.DELETE("/:machineId/files/:fileId/remove",
                  ctx::Route(&A::RemoveFile, api).Log("删除文件or文件夹"));
  machines.POST("/:machineId/files/:fileId/mkdir", ctx::Route(&A::MakeDir, api).Log("新建目录"));
  machines.POST("/:machineId/files/:fileId/rename",
                ctx::Route(&A::RenameFile, api).Log("重命名文件"));
  machines.GET("/:machineId/files/:fileId/stat", ctx::Route(&A::StatFile, api));
}

}  // namespace routers
